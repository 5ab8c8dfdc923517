/*
 * Shows the audit log to the master user and lets that user set how long rows are kept or prune
 * them at once. Viewing needs the master key, because each row is verified as it is turned into a
 * view for the page. The two changing handlers touch only the database, so they work without the
 * key, and both finish by redirecting to the log page.
 */
#include "web/handlers/audit.hpp"

#include <cstddef>
#include <optional>
#include <utility>

#include "audit/audit_log.hpp"
#include "audit/retention.hpp"
#include "auth/guards.hpp"
#include "error/app_error.hpp"
#include "platform/core/unicode.hpp"
#include "state/app_state.hpp"
#include "web/handlers/refusal.hpp"
#include "web/pages/instance_pages.hpp"
#include "web/pages/layout.hpp"
#include "web/request_helpers.hpp"

namespace qm::web {
namespace {

http::Response redirect_to_audit() { return web::see_other("/gui/audit"); }

// Consumes the row: its strings are moved into the view, so the caller must not read them
// afterwards.
AuditRowView to_view(audit::PageAuditRow& row, const Key& master_key) {
  AuditRowView view;
  // A row that did not decode cannot be checked: it is shown as failing.
  view.verified = row.decoded && verify_audit_row(master_key, row.event);
  // The moves must follow the verification above, which reads the same event. Moved first, the
  // strings would be left unspecified and intact rows could fail the check.
  view.timestamp = std::move(row.event.timestamp);
  view.operation = std::move(row.event.operation);
  view.vault_id = std::move(row.event.vault_id);
  view.path = std::move(row.event.path);
  view.actor_hash = std::move(row.event.actor_hash);
  view.source_ip = std::move(row.event.source_ip);
  view.response_code = row.event.response_code;
  return view;
}

}  // namespace

std::int64_t retention_days_from_form(std::string_view days) {
  // Trimming comes first so that padded input such as " 30 " reaches the parser as "30".
  return audit::parse_retention_days(trim_white_space(days));
}

boost::asio::awaitable<http::Response> gui_audit_log(std::shared_ptr<AppState> state,
                                                     std::vector<http::Header> headers) {
  auto user = co_await auth::require_master_user(*state, headers);
  if (!user) co_return refusal_response(user.error());
  // Fetched after the user check, so an unauthorised request is refused the same way whether or
  // not the instance is sealed.
  auto key = co_await auth::require_master_key(*state);  // Key zeroes itself on every return
  if (!key) co_return error_into_response(std::move(key.error()));

  auto rows = co_await audit::read_audit_page_rows(*state->db);
  if (!rows) co_return error_into_response(std::move(rows.error()));
  auto total = co_await count_audit_rows(*state->db);
  // This count returns a raw database error, unlike the reads around it, so it is converted to an
  // AppError before it can be answered.
  if (!total) co_return error_into_response(db_error_to_internal(total.error()));
  auto days = co_await audit::read_audit_retention_days(*state->db);
  if (!days) co_return error_into_response(std::move(days.error()));

  std::vector<AuditRowView> views;
  views.reserve(rows->size());
  for (auto& row : *rows) views.push_back(to_view(row, *key));
  co_return html_response(audit_page(user->username, views, *total, *days));
}

boost::asio::awaitable<http::Response> gui_set_audit_retention(std::shared_ptr<AppState> state,
                                                               std::vector<http::Header> headers,
                                                               RetentionForm form) {
  auto user = co_await auth::require_master_user(*state, headers);
  if (!user) co_return refusal_response(user.error());
  std::int64_t days = retention_days_from_form(form.days);
  // Storing comes before pruning because the prune call receives no day count; the new value can
  // reach it only through the database.
  if (auto stored = co_await audit::store_audit_retention_days(*state->db, days); !stored)
    co_return error_into_response(std::move(stored.error()));
  if (auto pruned = co_await audit::prune_audit_log(*state->db); !pruned)
    co_return error_into_response(std::move(pruned.error()));
  co_return redirect_to_audit();
}

boost::asio::awaitable<http::Response> gui_prune_audit(std::shared_ptr<AppState> state,
                                                       std::vector<http::Header> headers) {
  auto user = co_await auth::require_master_user(*state, headers);
  if (!user) co_return refusal_response(user.error());
  // Applies the retention already stored; nothing in the request can alter it.
  if (auto pruned = co_await audit::prune_audit_log(*state->db); !pruned)
    co_return error_into_response(std::move(pruned.error()));
  co_return redirect_to_audit();
}

}  // namespace qm::web
