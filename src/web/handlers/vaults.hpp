#pragma once
// GUI handlers of the dashboard, vault creation, the vault and settings pages, membership and key
// rotation. Each answers a whole page (web/pages/vault_pages.hpp), a 303 redirect, or the AppError
// answer (error_into_response). Vault-scoped handlers apply vault_gui_guard (vault/vaults.hpp) first.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "platform/http/message.hpp"
#include "platform/net/ip_address.hpp"
#include "users/authenticated_user.hpp"
#include "web/forms.hpp"

namespace qm {
struct AppState;
}

namespace qm::web {

// GET /gui and /gui/: 303 to "/gui/unseal" when uninitialised or sealed, to "/gui/setup" without
// users, to "/gui/login" without a live session (an expired one is removed, map and table);
// otherwise the dashboard with the caller's vaults (all of them for the master).
boost::asio::awaitable<http::Response> gui_dashboard(std::shared_ptr<AppState> state,
                                                     std::vector<http::Header> headers);

// GET /gui/vaults/new (master only): the new-vault form; sealed page while sealed.
boost::asio::awaitable<http::Response> gui_new_vault_form(std::shared_ptr<AppState> state,
                                                          std::vector<http::Header> headers);

// POST /gui/vaults (master only): creates the vault and answers 303 to "/gui/vaults/{id}"; refused
// input re-renders the form with the message, 400.
boost::asio::awaitable<http::Response> gui_create_vault(std::shared_ptr<AppState> state,
                                                        std::vector<http::Header> headers, VaultForm form);

// GET /gui/vaults/{id}: the vault page (members see its secret paths; the master only manages).
boost::asio::awaitable<http::Response> gui_show_vault(std::shared_ptr<AppState> state, std::string id,
                                                      std::vector<http::Header> headers);

// GET /gui/vaults/{id}/settings (admin or master): the members page.
boost::asio::awaitable<http::Response> gui_vault_settings(std::shared_ptr<AppState> state, std::string id,
                                                          std::vector<http::Header> headers);

// POST /gui/vaults/{id}/assign (admin or master): grants or changes a role, audits GRANT and answers
// 303 to "/gui/vaults/{id}/settings"; input errors re-render the settings page with the message.
boost::asio::awaitable<http::Response> gui_assign_member(std::shared_ptr<AppState> state,
                                                         net::SocketAddress peer, std::string id,
                                                         std::vector<http::Header> headers, AssignForm form);

// POST /gui/vaults/{id}/revoke (admin or master): deletes the membership, rotates the key, audits
// REVOKE and answers 303 to "/gui/vaults/{id}/settings".
boost::asio::awaitable<http::Response> gui_revoke_member(std::shared_ptr<AppState> state,
                                                         net::SocketAddress peer, std::string id,
                                                         std::vector<http::Header> headers, RevokeForm form);

// POST /gui/vaults/{id}/rotate (admin or master): rotates the vault key, audits ROTATE and answers
// the settings page with "Vault key rotated." (200).
boost::asio::awaitable<http::Response> gui_rotate_vault_key(std::shared_ptr<AppState> state,
                                                            net::SocketAddress peer, std::string id,
                                                            std::vector<http::Header> headers);

// The settings page of `vault_id` for `user`, with an optional notice: the 404 page without a vault
// row, the 403 page unless admin or master, else the members page (200). Database failures are the
// error (callers answer it with error_into_response).
boost::asio::awaitable<AppResult<http::Response>> render_vault_settings(
    AppState& state, const AuthenticatedUser& user, std::string_view vault_id,
    std::optional<std::string_view> notice);

}  // namespace qm::web
