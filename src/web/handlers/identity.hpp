#pragma once
// GUI handlers of sign-in, sign-out, first-run set-up, user administration and the password change.
// Each answers a whole page (web/pages/instance_pages.hpp), a 303 redirect, or the AppError answer.
// None looks at the seal state; only the audit rows (LOGIN, USER_ENABLE, USER_DISABLE,
// PASSWORD_CHANGE) depend on it, and record_gui_audit skips them while sealed.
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

// GET /gui/login: the sign-in form, 200. Reads nothing.
boost::asio::awaitable<http::Response> gui_login_form();

// POST /gui/login: lock-out check (429 page before any password work), authenticate_user with the
// trimmed name, 401 page and a counted failure for a refusal; on success the failures are cleared,
// LOGIN is audited, a session is created and the answer is 303 to "/gui/" with the session cookie.
boost::asio::awaitable<http::Response> gui_login(std::shared_ptr<AppState> state, net::SocketAddress peer,
                                                 std::vector<http::Header> headers, Credentials form);

// POST /gui/logout: drops the first cookie header's session, if any; always 303 to "/gui/login"
// with the clearing cookie.
boost::asio::awaitable<http::Response> gui_logout(std::shared_ptr<AppState> state,
                                                  std::vector<http::Header> headers);

// GET /gui/setup: the set-up form while no user exists, else 303 to "/gui/login".
boost::asio::awaitable<http::Response> gui_setup_form(std::shared_ptr<AppState> state);

// POST /gui/setup: creates the master account (atomic against a concurrent set-up: a late one gets
// 303 to "/gui/login"), signs it in and answers 303 to "/gui/" with the session cookie. Refused
// input: the set-up page with the refusal, 400.
boost::asio::awaitable<http::Response> gui_setup(std::shared_ptr<AppState> state, net::SocketAddress peer,
                                                 std::vector<http::Header> headers, Credentials form);

// GET /gui/users (master only): the user list.
boost::asio::awaitable<http::Response> gui_users(std::shared_ptr<AppState> state,
                                                 std::vector<http::Header> headers);

// POST /gui/users (master only): creates a standard user; 303 to "/gui/users", or the list with the
// refusal, 400.
boost::asio::awaitable<http::Response> gui_create_user(std::shared_ptr<AppState> state,
                                                       std::vector<http::Header> headers, Credentials form);

// POST /gui/users/{id}/disable (master only): refuses one's own account (400 page); otherwise
// disables, drops every session of that user (map and table), audits USER_DISABLE, 303 to
// "/gui/users".
boost::asio::awaitable<http::Response> gui_disable_user(std::shared_ptr<AppState> state,
                                                        net::SocketAddress peer, std::string id,
                                                        std::vector<http::Header> headers);

// POST /gui/users/{id}/enable (master only): enables, audits USER_ENABLE, 303 to "/gui/users".
boost::asio::awaitable<http::Response> gui_enable_user(std::shared_ptr<AppState> state,
                                                       net::SocketAddress peer, std::string id,
                                                       std::vector<http::Header> headers);

// GET /gui/account/password (any signed-in user): the password form.
boost::asio::awaitable<http::Response> gui_password_form(std::shared_ptr<AppState> state,
                                                         std::vector<http::Header> headers);

// POST /gui/account/password (any signed-in user): changes the password; the page with
// "Password changed." (200) or the refusal (400). Audits PASSWORD_CHANGE on success.
boost::asio::awaitable<http::Response> gui_change_password(std::shared_ptr<AppState> state,
                                                           net::SocketAddress peer,
                                                           std::vector<http::Header> headers,
                                                           PasswordForm form);

}  // namespace qm::web
