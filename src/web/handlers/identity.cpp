/*
 * Handles sign-in, sign-out, first-time set-up, user administration and password changes for the
 * HTML interface. Sign-in and set-up both end in a shared step that creates the session and builds
 * the redirect carrying its cookie. User administration demands a master session, while changing a
 * password needs only a session and acts on its own user. Input refusals are shown again on the
 * page they came from, and other errors take the general AppError route. Audit rows are written
 * only after the action they describe has succeeded.
 */
#include "web/handlers/identity.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "audit/audit_log.hpp"
#include "auth/guards.hpp"
#include "auth/lockout.hpp"
#include "error/app_error.hpp"
#include "platform/sqlite/pool.hpp"
#include "state/app_state.hpp"
#include "users/names.hpp"
#include "users/users.hpp"
#include "web/handlers/refusal.hpp"
#include "web/pages/instance_pages.hpp"
#include "web/pages/layout.hpp"
#include "web/request_helpers.hpp"

namespace qm::web {

namespace {

// The Set-Cookie value of a new session (Secure under TLS). Max-Age is ttl * 3600 seconds; a ttl whose
// product would not fit in 64 bits is capped, matching the clamped session expiry.
std::string new_session_cookie(const AppState& state, std::string_view token) {
  // The cap is the largest hour count whose seconds fit: 5124095576030431 * 3600 =
  // 18446744073709551600, only 15 below the 64-bit maximum, so one more hour would wrap round to a
  // short lifetime. An ordinary ttl of 8 passes unchanged and gives 28800 seconds.
  constexpr std::uint64_t kMaxHours = std::numeric_limits<std::uint64_t>::max() / 3600;
  const std::uint64_t hours = std::min(state.config.security.session_ttl_hours, kMaxHours);
  return session_cookie_value(token, hours, state.config.server.tls);
}

// The entry is filled by position, so this order must follow the declaration of UserListEntry; the
// two adjacent flags are the easiest to swap unnoticed.
std::vector<UserListEntry> list_entries(const std::vector<storage::UserSummary>& rows) {
  std::vector<UserListEntry> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back({r.id, r.username, r.is_master, r.active});
  return out;
}

// The users page with the current list and an optional error line.
boost::asio::awaitable<http::Response> render_users(AppState& state, const AuthenticatedUser& user,
                                                    std::optional<std::string_view> error, int status) {
  // The list is read after any refused change, so the page shows the stored state. If the read
  // fails, that error replaces both the caller's message and its status.
  auto rows = co_await users::list_users(*state.db);
  if (!rows) co_return error_into_response(std::move(rows.error()));
  auto entries = list_entries(*rows);
  co_return html_response(users_page(user.username, user.user_id, entries, error), status);
}

// Signs `user` in: a new session bound to the client address, answered as 303 to "/gui/" with
// the session cookie. nullopt when the account was disabled before the session could be made.
boost::asio::awaitable<AppResult<std::optional<http::Response>>> start_session(
    AppState& state, const net::SocketAddress& peer, const std::vector<http::Header>& headers,
    const AuthenticatedUser& user) {
  // The client address comes from the peer, the headers and the configured proxies together, since
  // behind a proxy the peer is the proxy rather than the browser.
  std::string address = request::forwarded_client_ip(peer, headers, state.config.security.trusted_proxies);
  auto token = co_await auth::create_gui_session(state, user, std::move(address));
  if (!token) co_return std::unexpected(std::move(token.error()));
  // Keeps three outcomes apart for the callers: an error for a failed operation, an empty optional
  // for a disabled account, and a response when the session exists.
  if (!*token) co_return std::optional<http::Response>{};
  co_return redirect_with_cookie("/gui/", new_session_cookie(state, **token));
}

// Both failing branches of the sign-in use this one answer, so an account disabled midway looks
// the same to the client as a failed password check.
http::Response invalid_credentials() {
  return html_response(login_page("Invalid username or password."), 401);
}

}  // namespace

boost::asio::awaitable<http::Response> gui_login_form() {
  co_return html_response(login_page(std::nullopt));
}

// Runs in a fixed order: take the turn for this name, check the lock, check the password, create
// the session, then count the outcome. `turn` is a named local so that it lasts until the
// coroutine ends; an unnamed result would be destroyed at the end of its own statement, and
// parallel guesses could all pass the lock check before any was counted.
boost::asio::awaitable<http::Response> gui_login(std::shared_ptr<AppState> state, net::SocketAddress peer,
                                                 std::vector<http::Header> headers, Credentials form) {
  // The key is derived from the submitted name, not from a stored account, so failures are counted
  // before it is known whether such an account exists.
  const LockoutDigest key = auth::lockout_digest(users::lockout_key(form.username));
  // From the lock check to the counting of the outcome, the attempts under this key go one at a time.
  auto turn = co_await auth::sign_in_turn(*state, key);
  // Checked before the password, so even the right password is refused with 429 while the lock
  // lasts.
  if (auto minutes = co_await auth::sign_in_locked(*state, key)) {
    co_return html_response(login_page("Too many failed attempts. Try again in about " +
                                       std::to_string(*minutes) + " minute(s)."),
                            429);
  }

  const std::string name = users::trim_white_space(form.username);
  auto user = co_await users::authenticate_user(*state->db, name, form.password);
  // A failed operation is not a wrong password: it is answered as an error and leaves the failure
  // count untouched.
  if (!user) co_return error_into_response(std::move(user.error()));
  if (!*user) {
    co_await auth::record_sign_in_failure(*state, key);
    co_return invalid_credentials();
  }

  // The session first: an account disabled during the password check gets none, and the attempt
  // fails as for a disabled account.
  auto started = co_await start_session(*state, peer, headers, **user);
  if (!started) co_return error_into_response(std::move(started.error()));
  if (!*started) {
    co_await auth::record_sign_in_failure(*state, key);
    co_return invalid_credentials();
  }
  // Cleared only once the session exists. Clearing straight after the password check would wipe
  // the count for an account that then turns out to be disabled.
  co_await auth::clear_sign_in_failures(*state, key);
  co_await record_gui_audit(*state, peer, headers, "LOGIN", (*user)->user_id, std::nullopt, std::nullopt,
                            200);
  co_return std::move(**started);
}

boost::asio::awaitable<http::Response> gui_logout(std::shared_ptr<AppState> state,
                                                  std::vector<http::Header> headers) {
  // A request without a session cookie is not an error: there is nothing to delete, and the
  // browser still gets the clearing cookie and the redirect. The tls setting is passed as it was
  // when the cookie was set, so both carry matching attributes.
  if (auto hash = auth::session_hash_from_headers(headers))
    co_await auth::delete_gui_session(*state, std::move(*hash));
  co_return redirect_with_cookie("/gui/login", clear_session_cookie(state->config.server.tls));
}

boost::asio::awaitable<http::Response> gui_setup_form(std::shared_ptr<AppState> state) {
  auto count = co_await users::count_users(*state->db);
  if (!count) co_return error_into_response(std::move(count.error()));
  // Once a user exists, set-up is closed and the visitor is sent to sign in.
  if (*count > 0) co_return see_other("/gui/login");
  co_return html_response(setup_page(std::nullopt));
}

boost::asio::awaitable<http::Response> gui_setup(std::shared_ptr<AppState> state, net::SocketAddress peer,
                                                 std::vector<http::Header> headers, Credentials form) {
  // Repeated from the form handler because a POST can arrive without the form, or long after it
  // was loaded. This is only an early exit: two requests may both see zero users, and the result
  // of create_first_master decides between them.
  auto count = co_await users::count_users(*state->db);
  if (!count) co_return error_into_response(std::move(count.error()));
  if (*count > 0) co_return see_other("/gui/login");

  auto created = co_await users::create_first_master(*state->db, form.username, form.password);
  if (!created) {
    if (created.error().kind == AppError::Kind::BadRequest)
      co_return html_response(setup_page(created.error().text), 400);
    co_return error_into_response(std::move(created.error()));
  }
  // Another set-up created the master account first.
  if (!*created) co_return see_other("/gui/login");

  const std::string name = users::trim_white_space(form.username);
  auto user = co_await users::authenticate_user(*state->db, name, form.password);
  if (!user) co_return error_into_response(std::move(user.error()));
  // The account was created a moment ago with these same credentials, so failing to authenticate
  // is an internal error here, not a 401 for the user to correct.
  if (!*user) co_return error_into_response(AppError::internal("post-setup authentication failed"));
  auto started = co_await start_session(*state, peer, headers, **user);
  if (!started) co_return error_into_response(std::move(started.error()));
  if (!*started) co_return error_into_response(AppError::internal("post-setup authentication failed"));
  co_return std::move(**started);
}

boost::asio::awaitable<http::Response> gui_users(std::shared_ptr<AppState> state,
                                                 std::vector<http::Header> headers) {
  auto user = co_await auth::require_master_user(*state, headers);
  if (!user) co_return refusal_response(user.error());
  co_return co_await render_users(*state, *user, std::nullopt, 200);
}

boost::asio::awaitable<http::Response> gui_create_user(std::shared_ptr<AppState> state,
                                                       std::vector<http::Header> headers, Credentials form) {
  auto user = co_await auth::require_master_user(*state, headers);
  if (!user) co_return refusal_response(user.error());
  auto created = co_await users::create_user(*state->db, form.username, form.password, false);
  if (created) co_return see_other("/gui/users");
  // Only a BadRequest carries a message meant for the page; the list is rendered again around it
  // with status 400.
  if (created.error().kind == AppError::Kind::BadRequest)
    co_return co_await render_users(*state, *user, created.error().text, 400);
  co_return error_into_response(std::move(created.error()));
}

boost::asio::awaitable<http::Response> gui_disable_user(std::shared_ptr<AppState> state,
                                                        net::SocketAddress peer, std::string id,
                                                        std::vector<http::Header> headers) {
  auto user = co_await auth::require_master_user(*state, headers);
  if (!user) co_return refusal_response(user.error());
  // Compared before anything is written, so a master cannot end their own access by mistake. The
  // other handlers of this group need no such check.
  if (id == user->user_id)
    co_return co_await render_users(*state, *user, "You cannot disable your own account.", 400);
  auto done = co_await users::set_user_active(*state->db, id, false);
  if (!done) co_return error_into_response(std::move(done.error()));
  // The account is made inactive first and its sessions are dropped second. In the reverse order
  // the user could sign in again between the two steps and keep a fresh session.
  co_await auth::drop_user_sessions(*state, id);
  // The user id recorded is that of the acting master, not of the disabled account.
  co_await record_gui_audit(*state, peer, headers, "USER_DISABLE", user->user_id, std::nullopt, std::nullopt,
                            200);
  co_return see_other("/gui/users");
}

boost::asio::awaitable<http::Response> gui_enable_user(std::shared_ptr<AppState> state,
                                                       net::SocketAddress peer, std::string id,
                                                       std::vector<http::Header> headers) {
  auto user = co_await auth::require_master_user(*state, headers);
  if (!user) co_return refusal_response(user.error());
  // Only the active flag is restored. Sessions dropped when the account was disabled do not come
  // back, so the user has to sign in again.
  auto done = co_await users::set_user_active(*state->db, id, true);
  if (!done) co_return error_into_response(std::move(done.error()));
  co_await record_gui_audit(*state, peer, headers, "USER_ENABLE", user->user_id, std::nullopt, std::nullopt,
                            200);
  co_return see_other("/gui/users");
}

boost::asio::awaitable<http::Response> gui_password_form(std::shared_ptr<AppState> state,
                                                         std::vector<http::Header> headers) {
  // Any signed-in user passes, master or not, unlike the user administration above.
  auto user = co_await auth::require_gui_session(*state, headers);
  if (!user) co_return refusal_response(user.error());
  co_return html_response(change_password_page(user->username, std::nullopt, std::nullopt));
}

boost::asio::awaitable<http::Response> gui_change_password(std::shared_ptr<AppState> state,
                                                           net::SocketAddress peer,
                                                           std::vector<http::Header> headers,
                                                           PasswordForm form) {
  auto user = co_await auth::require_gui_session(*state, headers);
  if (!user) co_return refusal_response(user.error());
  // The account is taken from the session and never from the form, so a request can change only
  // its own user's password. The current password is handed over as well, so holding a session is
  // not enough by itself.
  auto changed = co_await users::change_password(*state->db, user->user_id, form.current, form.new_password);
  if (!changed) {
    // The page takes an error text and a success text as separate arguments; a refusal fills the
    // first, and the success answer below fills the second.
    if (changed.error().kind == AppError::Kind::BadRequest)
      co_return html_response(change_password_page(user->username, changed.error().text, std::nullopt), 400);
    co_return error_into_response(std::move(changed.error()));
  }
  // Reached only after the change was stored, so a refused attempt leaves no PASSWORD_CHANGE row.
  co_await record_gui_audit(*state, peer, headers, "PASSWORD_CHANGE", user->user_id, std::nullopt,
                            std::nullopt, 200);
  co_return html_response(change_password_page(user->username, std::nullopt, "Password changed."));
}

}  // namespace qm::web
