#pragma once
// GUI sessions and the guards GUI handlers call before they act.
//
// A session lives in AppState::sessions (keyed by sha256_hex of the cookie token) and as a
// gui_sessions row that nothing reads back; sessions do not survive a restart.
//
// Locking: each function holds the sessions lock only for one lookup, insertion or removal, never
// across a database call and never together with another AppState lock. Every function may be
// called from any request task at once. Reference arguments must stay alive until the returned
// awaitable completes (passing them straight into `co_await f(...)` is always fine).
//
// One-line use in a master-only handler:
//
//   auto user = co_await qm::auth::require_master_user(*state, headers);
//   if (!user) co_return web::refusal_response(user.error());   // 303 to /gui/login, or the 403 page
//   ... user->user_id, user->username ...
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "platform/core/secure.hpp"
#include "platform/http/message.hpp"
#include "users/authenticated_user.hpp"
#include "vault/member_role.hpp"

namespace qm {
struct AppState;
}

namespace qm::auth {

// Creates a session for `user` while the account is still active: a fresh 43-character token, its
// gui_sessions row (id, user id, sha256_hex of the token, expiry = now + session_ttl_hours as stored
// UTC text, `client_ip` or NULL) inserted in the same statement that finds the user active, then the
// map entry (row first, so a request can only find a session whose row exists). The map insert is
// ordered against drop_user_sessions: either the drop removes the entry, or the insert follows the
// drop and reads the user again first. An expiry past the last representable instant is clamped to
// it. Returns the token for the cookie (web::session_cookie_value), or nullopt when the account is
// disabled (or gone) by then and no session exists. Errors: Internal when a statement fails; the
// map is then untouched.
boost::asio::awaitable<AppResult<std::optional<std::string>>> create_gui_session(
    AppState& state, const AuthenticatedUser& user, std::optional<std::string> client_ip);

// The request's session as a copy, or nullopt. Reads only the FIRST `cookie` header; a value with a
// byte outside 0x20..0x7E other than tab, no qm_session token, an unknown token or a session whose
// expiry is at or before now all give nullopt (an expired entry is left in the map). Never fails;
// touches no database.
boost::asio::awaitable<std::optional<AuthenticatedUser>> current_gui_session(
    AppState& state, std::span<const http::Header> headers);

// The sha256_hex of the first cookie header's session token, under the same rules as
// current_gui_session (no lookup): what sign-out passes to delete_gui_session.
std::optional<std::string> session_hash_from_headers(std::span<const http::Header> headers);

// Removes the session with this hash from the map (if present; its key is zeroed), then runs
// "DELETE FROM gui_sessions WHERE session_hash = ?". The outcome of the delete is ignored. Never fails.
boost::asio::awaitable<void> delete_gui_session(AppState& state, std::string session_hash);

// Removes every map entry of `user_id` (under one write lock, which also counts the drop in
// AppState::session_drops for create_gui_session), then deletes that user's
// gui_sessions rows. The outcome of the delete is ignored. Never fails.
boost::asio::awaitable<void> drop_user_sessions(AppState& state, std::string user_id);

// Why a session guard refused; the GUI answers it (web::refusal_response).
struct GuardRefusal {
  enum class Kind {
    SignIn,      // no session: 303 See Other to "/gui/login"
    MasterOnly,  // a session that is not the master's: the "Access denied" page, status 403
  };
  Kind kind = Kind::SignIn;
  std::string username;  // MasterOnly: the signed-in user, for the page's header
};

// The guard of every master-only GUI handler. The session as a copy, or the refusal: no session ->
// SignIn; a non-master session -> MasterOnly with its user name.
boost::asio::awaitable<std::expected<AuthenticatedUser, GuardRefusal>> require_master_user(
    AppState& state, std::span<const http::Header> headers);

// The guard of GUI handlers that need any signed-in user: the session, or SignIn.
boost::asio::awaitable<std::expected<AuthenticatedUser, GuardRefusal>> require_gui_session(
    AppState& state, std::span<const http::Header> headers);

// A copy of the master key, or AppError Sealed. A GUI handler answers Sealed through
// error_into_response (503 JSON), not with a page.
boost::asio::awaitable<AppResult<Key>> require_master_key(AppState& state);

// The caller's standing in one vault; callers decide what it allows.
struct VaultAccess {
  bool is_master = false;                // the session's master flag
  std::optional<vault::VaultRole> role;  // none: not a member
};

// (user.is_master, member_role(vault_id, user.user_id)). The role query's Internal is passed on.
boost::asio::awaitable<AppResult<VaultAccess>> vault_access(AppState& state, const AuthenticatedUser& user,
                                                            std::string_view vault_id);

}  // namespace qm::auth
