#pragma once
// AppRoles: a vault's machine credentials. A role has a public `role_id`, any number of secret ids
// (stored only as sha256_hex of their text) and a fixed policy (paths, addresses, token lifetime,
// write permission) that every token minted at login receives.
//
// Every operation runs its statements one at a time on the pool (no transaction spans them) and
// turns a database error into Internal through db_error_to_internal. None writes an audit row.
// All may be called from any request task at once; reference arguments must stay alive until the
// returned awaitable completes (passing them straight into `co_await f(...)` is always fine).
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "platform/core/secure.hpp"
#include "storage/rows.hpp"

namespace qm::db {
class Pool;
}

namespace qm::approle {

// Log target of the AppRole events ("AppRole created", "AppRole login").
inline constexpr std::string_view kLogTarget = "quillmere::approle";

// ---- Form values ------------------------------------------------------------------------------

// The lifetime of a "ttl_hours" form value, in seconds: the trimmed text parsed as a decimal integer
// with an optional leading '+' or '-'. Empty, unparsable (letters, a decimal point, out of the
// signed 64-bit range), zero or negative gives nullopt; so does hours * 3600 beyond the signed
// 64-bit range. Pure.
std::optional<std::int64_t> ttl_seconds_from_hours(std::string_view ttl_hours);

// Whether an "access" form value makes a writable role: false only for exactly "ro" after trimming.
bool writable_from_access(std::string_view access);

// The compact JSON array of strings stored for a path or address list: ["a","b"], [] when empty.
std::string json_string_list(std::span<const std::string> entries);

// A stored list read back: the strings of a JSON array whose every element is a string, or nullopt
// when the text is not such an array.
std::optional<std::vector<std::string>> parse_string_list(std::string_view stored);

// ---- GUI operations ---------------------------------------------------------------------------

// The vault's AppRoles, newest created_at first (rows of the same second in no defined order).
boost::asio::awaitable<AppResult<std::vector<storage::ApproleSummaryRow>>> list_vault_approles(
    db::Pool& pool, std::string vault_id);

struct NewApprole {
  std::string vault_id;
  std::string name;                        // trimmed of Unicode white space here
  std::vector<std::string> allowed_paths;  // empty: stored as ["*"]
  std::vector<std::string> allowed_ips;    // empty: any address
  std::optional<std::int64_t> token_ttl;   // seconds; none: minted tokens never expire
  bool writable = true;
  std::string created_by;  // the signed-in user's id
};

// Creates an AppRole with a fresh `id` and an independent fresh `role_id` (UUID v4 text), and logs
// INFO "AppRole created" (vault_id, name). Errors: BadRequest "role name is required" (empty after
// trimming), BadRequest "a role with that name already exists" (exact match over all vaults);
// Internal for a database error, a unique-constraint refusal of a concurrent creation included.
boost::asio::awaitable<AppResult<void>> create_approle(db::Pool& pool, NewApprole role);

struct IssuedSecretId {
  std::string role_id;    // the role's public id
  std::string secret_id;  // the new secret id text (43 URL-safe Base64 characters); stored nowhere
};

// Issues a new secret id for AppRole `approle_id` of vault `vault_id`: stores its sha256_hex in a
// new approle_secrets row. nullopt when the vault holds no AppRole with that id (nothing inserted).
// Errors: Internal (a foreign-key refusal of a role deleted meanwhile included).
boost::asio::awaitable<AppResult<std::optional<IssuedSecretId>>> issue_secret_id(db::Pool& pool,
                                                                                 std::string vault_id,
                                                                                 std::string approle_id);

// Deletes AppRole `approle_id` of vault `vault_id` with its secret ids (by cascade). Succeeds also
// when nothing matched. Tokens minted through the role stay valid. Errors: Internal.
boost::asio::awaitable<AppResult<void>> delete_approle(db::Pool& pool, std::string vault_id,
                                                       std::string approle_id);

// ---- Login ------------------------------------------------------------------------------------

struct LoginResult {
  std::string client_token;               // the new API token's text; shown once, never stored
  std::vector<std::string> policies;      // the role's path list as read (["*"] when unreadable)
  std::optional<std::int64_t> token_ttl;  // the role's lifetime in seconds
};

// Exchanges a role id and a secret id (both already trimmed; compared exactly) for a new API token
// of the role's vault, minted with the role's policy and owned by the role's creator: check_approle
// then mint_approle_token. Errors: those of the two steps.
boost::asio::awaitable<AppResult<LoginResult>> approle_login(db::Pool& pool, const Key& master_key,
                                                             std::string role_id, std::string secret_id);

// A role whose secret id was accepted: what the login mints from. It holds no key material.
struct ApproleGrant {
  storage::ApproleRow role;
  std::vector<std::string> allowed_paths;
  std::vector<std::string> allowed_ips;
};

// The login's checks: the role by its role id, the secret id among the role's, last_used_at of the
// matched secret id (its outcome ignored), the role's two lists. Errors: PermissionDenied for an
// unknown role id or a secret id that is not one of the role's; Internal for database errors and
// "corrupt approle access list" for a stored list that is not a JSON array of strings.
boost::asio::awaitable<AppResult<ApproleGrant>> check_approle(db::Pool& pool, const std::string& role_id,
                                                              const std::string& secret_id);

// Mints the login's token for `grant`: the vault key is opened from the master escrow inside the
// minting transaction (tokens::create_api_token with vault::escrow_key_source), so a rotation
// committed at any time before is seen and one committed after re-wraps the token. Logs INFO
// "AppRole login" (role = the role's name). Errors: NotFound when the role's vault row is missing;
// Internal for an escrow that is empty, malformed or does not open; the minting's own errors
// (BadRequest for a lifetime past the last representable expiry, Internal for a failed encryption
// or insert) pass through. `master_key` is only read.
boost::asio::awaitable<AppResult<LoginResult>> mint_approle_token(db::Pool& pool, const Key& master_key,
                                                                  ApproleGrant grant);

}  // namespace qm::approle
