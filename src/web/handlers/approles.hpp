#pragma once
// GUI handlers of a vault's AppRoles. Each applies the vault guard (session, seal, vault, then the
// editor-or-admin rule; the master user is refused like a non-member) and answers a whole page, a
// 303 redirect, or the AppError answer for a database failure. None writes an audit row.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/message.hpp"
#include "web/forms.hpp"

namespace qm {
struct AppState;
}

namespace qm::web {

// GET /gui/vaults/{id}/approles: the AppRoles page, 200.
boost::asio::awaitable<http::Response> gui_approles(std::shared_ptr<AppState> state, std::string id,
                                                    std::vector<http::Header> headers);

// POST /gui/vaults/{id}/approles: creates a role from the form; 303 to "/gui/vaults/{id}/approles",
// or the AppRoles page with the refusal ("role name is required", "a role with that name already
// exists"), 400.
boost::asio::awaitable<http::Response> gui_create_approle(std::shared_ptr<AppState> state, std::string id,
                                                          std::vector<http::Header> headers,
                                                          ApproleForm form);

// POST /gui/vaults/{id}/approles/{rid}/secret-id: issues a secret id and shows it once, 200; the
// vault-not-found page (404) when the vault holds no AppRole `rid`.
boost::asio::awaitable<http::Response> gui_issue_secret_id(std::shared_ptr<AppState> state,
                                                           std::pair<std::string, std::string> ids,
                                                           std::vector<http::Header> headers);

// POST /gui/vaults/{id}/approles/{rid}/delete: deletes the role and its secret ids (nothing when it
// is not the vault's); 303 to "/gui/vaults/{id}/approles". The vault is not looked up, so an unknown
// vault gives the 403 page.
boost::asio::awaitable<http::Response> gui_delete_approle(std::shared_ptr<AppState> state,
                                                          std::pair<std::string, std::string> ids,
                                                          std::vector<http::Header> headers);

}  // namespace qm::web
