#pragma once
// User accounts and their key material: the operations on the `users` table.
//
// Each user owns an X25519 key pair; the public key is stored in clear, the secret only wrapped
// (AES-256-GCM) under the user key, an Argon2id derivation of the password with the user's salt
// that is never stored. Passwords are used byte for byte (their minimum length counts UTF-8 bytes);
// user names are trimmed of Unicode White_Space once, at creation, and compared exactly afterwards.
//
// Every operation takes the connection pool, holds no AppState lock, and returns AppError: database
// failures are Internal with the database's text. Argon2id derivations (19 MiB each) run on the
// CPU pool (rt::run_cpu_bound), never on the calling I/O thread. Reference arguments must stay alive until
// the awaitable completes.
// User keys and decrypted private keys are zeroed on every path once they exist.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "storage/rows.hpp"
#include "users/authenticated_user.hpp"

namespace qm::db {
class Pool;
}

namespace qm::users {

inline constexpr std::string_view kLogTarget = "quillmere::users";
inline constexpr std::size_t kMinPasswordBytes = 8;

// The validation refusals (BadRequest texts shown on the forms).
inline constexpr std::string_view kUsernameRequired = "username is required";
inline constexpr std::string_view kPasswordTooShort = "password must be at least 8 characters";
inline constexpr std::string_view kUsernameTaken = "username already exists";
inline constexpr std::string_view kCurrentPasswordIncorrect = "current password is incorrect";
inline constexpr std::string_view kNewPasswordTooShort = "new password must be at least 8 characters";

// Creates an active user and returns its id. In order, the first failure ending it with nothing
// written: trimmed name empty -> BadRequest kUsernameRequired; password under 8 bytes ->
// BadRequest kPasswordTooShort; name taken -> BadRequest kUsernameTaken; derivation failure ->
// Internal "argon2 derivation failed"; encryption failure -> Internal with its text; insert failure
// (a concurrent creation of the same name included) -> Internal. Logs "user created" at INFO.
boost::asio::awaitable<AppResult<std::string>> create_user(db::Pool& pool, std::string_view username,
                                                           std::string_view password, bool is_master);

// The first-run set-up's creation of the master account, atomic against a concurrent one: the
// name and password checks and key material of create_user(…, true), then the test that `users`
// is empty and the insert in one write transaction. nullopt (nothing written) when a user exists
// by then, whatever its name; otherwise the new id. Errors as create_user, without kUsernameTaken.
boost::asio::awaitable<AppResult<std::optional<std::string>>> create_first_master(db::Pool& pool,
                                                                                  std::string_view username,
                                                                                  std::string_view password);

// The row with exactly this name (no trimming, case-sensitive), or nullopt.
boost::asio::awaitable<AppResult<std::optional<storage::UserRow>>> find_user_by_username(
    db::Pool& pool, std::string_view username);

// The row with this id, or nullopt.
boost::asio::awaitable<AppResult<std::optional<storage::UserRow>>> find_user_by_id(db::Pool& pool,
                                                                                   std::string_view user_id);

// Every user ordered by username (byte order), disabled ones included.
boost::asio::awaitable<AppResult<std::vector<storage::UserSummary>>> list_users(db::Pool& pool);

// The number of users, disabled ones included.
boost::asio::awaitable<AppResult<std::int64_t>> count_users(db::Pool& pool);

// Sets `active` and updated_at. An id without a row changes nothing and is no error. Logs
// "user active state changed" at INFO when the statement succeeds.
boost::asio::awaitable<AppResult<void>> set_user_active(db::Pool& pool, std::string_view user_id,
                                                        bool active);

// The signed-in form of a user whose name (exactly as passed) and password match an active
// account; nullopt for no such name, a disabled account or a wrong password (not told apart, not
// logged). Errors, only after the password verified: Internal "argon2 derivation failed",
// "corrupt private-key nonce", "failed to decrypt private key", "corrupt private key",
// "corrupt public key"; database failures.
boost::asio::awaitable<AppResult<std::optional<AuthenticatedUser>>> authenticate_user(
    db::Pool& pool, std::string_view username, std::string_view password);

// Replaces the user's salt, password hash and wrapped private key (the key pair stays the same).
// In order: no row -> NotFound; wrong current password -> BadRequest kCurrentPasswordIncorrect;
// new password under 8 bytes -> BadRequest kNewPasswordTooShort; then Internal for derivation,
// corrupt or undecryptable stored key material, encryption or update failures. Nothing is written
// on any failure. Logs "user password changed" at INFO.
boost::asio::awaitable<AppResult<void>> change_password(db::Pool& pool, std::string_view user_id,
                                                        std::string_view current,
                                                        std::string_view new_password);

}  // namespace qm::users
