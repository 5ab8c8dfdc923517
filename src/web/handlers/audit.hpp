#pragma once
// GUI handlers of the audit log: the page with each shown row's integrity, the retention setting
// and on-demand pruning. All three are master-only: no session answers 303 to "/gui/login", a
// non-master session the 403 "Access denied" page. None writes an audit row.
//
// Route entries (see routes/router.hpp):
//   GET  /gui/audit            handler<State, Headers>(&gui_audit_log)
//   POST /gui/audit/retention  handler<State, Headers, Form<web::RetentionForm>>(&gui_set_audit_retention)
//   POST /gui/audit/prune      handler<State, Headers>(&gui_prune_audit)
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/http/message.hpp"
#include "web/forms.hpp"

namespace qm {
struct AppState;
}

namespace qm::web {

// The days text of the retention form with Unicode white space removed at both ends, then read by
// audit::parse_retention_days (empty, not a number or negative: 0).
std::int64_t retention_days_from_form(std::string_view days);

// GET /gui/audit: guard, then the master key (sealed: 503 JSON error, not a page), then the 200
// newest rows newest first, each verified with the key (a row that cannot be decoded is shown as
// failing), the total count and the retention. Database failures answer 500 through AppError. The
// key copy is zeroed on every path.
boost::asio::awaitable<http::Response> gui_audit_log(std::shared_ptr<AppState> state,
                                                     std::vector<http::Header> headers);

// POST /gui/audit/retention: guard, store the trimmed and parsed days, prune at once, 303 to
// "/gui/audit". Works while sealed. A failed store or prune answers 500 (a stored value stays).
boost::asio::awaitable<http::Response> gui_set_audit_retention(std::shared_ptr<AppState> state,
                                                               std::vector<http::Header> headers,
                                                               RetentionForm form);

// POST /gui/audit/prune: guard, prune, 303 to "/gui/audit". Works while sealed; reads no body.
boost::asio::awaitable<http::Response> gui_prune_audit(std::shared_ptr<AppState> state,
                                                       std::vector<http::Header> headers);

}  // namespace qm::web
