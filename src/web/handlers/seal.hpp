#pragma once
// The GUI handlers of initialisation, unsealing and sealing. Pages are whole HTML documents; form
// posts that succeed answer 303 redirects; failures not turned into a page are AppError answers.
// Neither unseal nor initialisation needs a session; sealing needs the signed-in master user.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "platform/http/message.hpp"
#include "platform/net/ip_address.hpp"
#include "web/forms.hpp"

namespace qm {
struct AppState;
}

namespace qm::web {

// GET /gui/unseal: the init page when not initialised, the unseal page (progress / threshold) when
// sealed, else 303 to "/gui/".
boost::asio::awaitable<http::Response> gui_unseal_form(std::shared_ptr<AppState> state);

// POST /gui/unseal: 303 to "/gui/unseal" when not initialised and to "/gui/" when already unsealed;
// otherwise submits the share: 200 unseal page while still sealed, 303 to "/gui/" once unsealed,
// 400 unseal page with the message for a refused share.
boost::asio::awaitable<http::Response> gui_unseal(std::shared_ptr<AppState> state, ShareForm form);

// POST /gui/unseal/init: 303 to "/gui/unseal" when already initialised; otherwise initialises with
// the form's counts (unreadable fields fall back on the `init` defaults) and answers the one-time
// share page, or 400 with the init page and the message.
boost::asio::awaitable<http::Response> gui_init(std::shared_ptr<AppState> state, InitForm form);

// POST /gui/seal: the master user only (303 to "/gui/login" without a session, 403 page for another
// user); seals and answers 303 to "/gui/unseal".
boost::asio::awaitable<http::Response> gui_seal(std::shared_ptr<AppState> state, net::SocketAddress peer,
                                                std::vector<http::Header> headers);

}  // namespace qm::web
