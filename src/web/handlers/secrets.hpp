#pragma once
// The GUI handlers of one vault's secrets: the add-secret form, the view of a secret, the write and
// the delete. Each starts with the vault-scoped guard (session, seal, vault existence except for the
// delete, then the role: any role for the view, editor or admin for the rest; the master user is
// refused like any non-member), then answers a page, a 303 redirect, or the AppError answer.
//
// Audit rows (record_gui_audit, skipped while sealed): READ 200 or 404 for a view whose peek ran,
// WRITE 200 for a stored version, DELETE 200 for a delete statement that ran.
// The vault key opened through the member's own wrap lives only for the request and zeroes itself.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/message.hpp"
#include "platform/net/ip_address.hpp"
#include "web/forms.hpp"

namespace qm {
struct AppState;
}

namespace qm::web {

// GET /gui/vaults/{id}/secret/new?path=: the add-secret form, `path` prefilled exactly as received,
// empty data. Editor or admin.
boost::asio::awaitable<http::Response> gui_new_secret_form(std::shared_ptr<AppState> state, std::string id,
                                                           std::vector<http::Header> headers,
                                                           PathParam query);

// GET /gui/vaults/{id}/secret?path=: the current version of `path` (looked up exactly as received),
// pretty-printed, with its versions and the API reads left; viewing counts no read. No live version:
// the "Secret not found" page, 404. A member without a key wrap: the 403 page. Any role.
boost::asio::awaitable<http::Response> gui_show_secret(std::shared_ptr<AppState> state,
                                                       net::SocketAddress peer, std::string id,
                                                       std::vector<http::Header> headers, PathParam query);

// POST /gui/vaults/{id}/secret: stores a new version from the form (data any JSON value, max_reads
// blank or a whole number of at least 1, both trimmed) and answers 303 to the secret's view. A
// refused form re-renders the add-secret form with the message, path and data as submitted, 400;
// the checks of data and max reads run before the vault key is opened. Editor or admin.
boost::asio::awaitable<http::Response> gui_write_secret(std::shared_ptr<AppState> state,
                                                        net::SocketAddress peer, std::string id,
                                                        std::vector<http::Header> headers, SecretForm form);

// POST /gui/vaults/{id}/secret/delete: soft-deletes every live version of the submitted path (not
// trimmed) and answers 303 to the vault page, also when nothing changed. The vault is not looked up,
// so an unknown vault gives the 403 page. Editor or admin.
boost::asio::awaitable<http::Response> gui_delete_secret(std::shared_ptr<AppState> state,
                                                         net::SocketAddress peer, std::string id,
                                                         std::vector<http::Header> headers, PathParam form);

}  // namespace qm::web
