#pragma once
// The GUI handlers of a vault's API tokens: the list, minting and revocation. Each starts with the
// vault-scoped guard (session, seal, vault existence for the list and minting, then the editor or
// admin role; the master user is refused like any non-member). None writes an audit row.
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

// GET /gui/vaults/{id}/tokens: the tokens page with every token of the vault, newest first.
boost::asio::awaitable<http::Response> gui_tokens(std::shared_ptr<AppState> state, std::string id,
                                                  std::vector<http::Header> headers);

// POST /gui/vaults/{id}/tokens: mints a token from the form (paths and addresses one per line,
// `ttl_hours` empty for no lifetime or a whole number of at least 1, `access` "ro" for read-only)
// with the vault key opened through the signed-in member's own wrap, and answers the page that shows
// the token text once (200). A refused TTL re-renders the tokens page with the message and 400; a
// missing membership row gives the 403 page; other failures are AppError answers.
boost::asio::awaitable<http::Response> gui_create_token(std::shared_ptr<AppState> state, std::string id,
                                                        std::vector<http::Header> headers, TokenForm form);

// POST /gui/vaults/{id}/tokens/{tid}/revoke: revokes token `tid` of vault `id` (nothing changes when
// it names no token of this vault) and answers 303 to the vault's token list.
boost::asio::awaitable<http::Response> gui_revoke_token(std::shared_ptr<AppState> state,
                                                        std::pair<std::string, std::string> ids,
                                                        std::vector<http::Header> headers);

}  // namespace qm::web
