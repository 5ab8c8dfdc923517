#pragma once
// Vaults: their records, the three ways a vault key is held wrapped, membership, and the access rule
// of every vault-scoped GUI action.
//
// Key material: every Key returned here is the caller's and zeroes itself when released. Working
// copies (X25519 secrets, shared secrets, decrypted buffers) are zeroed inside, on every path.
//
// Concurrency: nothing here holds an AppState lock or keeps state. Reference arguments must stay
// alive until the returned awaitable completes (passing them straight into `co_await f(...)` is
// always fine). Every operation may run concurrently with any other, for the same vault too; the
// database is the only serialisation.
//
// ---- The vault-scoped GUI guard -----------------------------------------------------------------
// Every GUI handler that acts on one vault starts with vault_gui_guard (declared at the bottom; it is
// compiled into qm_handlers, so only GUI handlers call it):
//
//   boost::asio::awaitable<http::Response> gui_tokens(std::shared_ptr<AppState> state, std::string id,
//                                                     std::vector<http::Header> headers) {
//     auto ctx = co_await web::vault_gui_guard(*state, headers, id, vault::VaultRule::EditorOrAdmin,
//                                              vault::VaultLookup::MustExist);
//     if (!ctx) co_return std::move(ctx.error());  // 303 to /gui/login, sealed page, 404 or 403 page
//     ... ctx->session.user_id, ctx->session.username, ctx->session.private_key, ctx->vault_name ...
//   }
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "platform/core/secure.hpp"
#include "platform/http/message.hpp"
#include "storage/key_source.hpp"
#include "storage/rows.hpp"
#include "users/authenticated_user.hpp"
#include "vault/member_role.hpp"

namespace qm {
struct AppState;
}
namespace qm::db {
class Pool;
class Connection;
}  // namespace qm::db

namespace qm::vault {

// The log target of vault events (creation, rotation, membership changes).
inline constexpr std::string_view kLogTarget = "quillmere::vault";

// ---- Access rule --------------------------------------------------------------------------------

// Which callers pass a vault-scoped GUI action.
enum class VaultRule {
  AnyRoleOrMaster,  // vault page
  AdminOrMaster,    // settings, rotation, assign, revoke
  AnyRole,          // view a secret (the master is refused)
  EditorOrAdmin,    // secret writes and deletion, tokens, AppRoles (the master is refused)
};

// Whether the action's rule lets (is_master, role) through. Pure; cannot fail.
bool access_allows(VaultRule rule, bool is_master, std::optional<VaultRole> role);

// Whether the action first looks the vault up (404 page when it has no row).
enum class VaultLookup { MustExist, Skip };

// ---- Vault records ------------------------------------------------------------------------------

// "SELECT id, name, description, locked, created_by FROM vaults WHERE id = ?": the name and
// description, or nullopt when no such vault. Database or decoding failure: Internal.
boost::asio::awaitable<AppResult<std::optional<storage::VaultNameRow>>> get_vault(db::Pool& pool,
                                                                                  std::string_view vault_id);

// Every vault (is_master, ordered by name) or the vaults in which `user_id` has a membership row,
// whatever its role text. Database failure: Internal.
boost::asio::awaitable<AppResult<std::vector<storage::VaultSummaryRow>>> list_vaults_for_user(
    db::Pool& pool, std::string_view user_id, bool is_master);

// Creates a vault: trims `name` and `description` (Unicode White_Space), refuses an empty name
// (BadRequest "vault name is required") and a taken one (BadRequest "a vault with that name already
// exists"), draws a fresh vault key, escrows it under `master_key` and inserts the row (description
// NULL when empty). Returns the new vault id (UUID v4 text). Encryption failure: Internal "AES-GCM
// encryption failed"; database failure (a concurrent creation of the same name included): Internal.
// Logs "vault created (master-escrowed)" at INFO.
boost::asio::awaitable<AppResult<std::string>> create_vault(db::Pool& pool, const Key& master_key,
                                                            std::string_view name,
                                                            std::string_view description,
                                                            std::string_view created_by);

// The members of a vault ordered by user name: user id, user name, stored role text, granted_at.
// Database failure: Internal.
boost::asio::awaitable<AppResult<std::vector<storage::VaultMemberRow>>> list_vault_members(
    db::Pool& pool, std::string_view vault_id);

// ---- Vault-key access ---------------------------------------------------------------------------

// The three stored columns of a member wrap.
struct MemberWrap {
  std::vector<std::uint8_t> vault_key_enc;       // 48 bytes: ciphertext + tag
  std::vector<std::uint8_t> vault_key_nonce;     // 12 bytes
  std::vector<std::uint8_t> granter_public_key;  // 32 bytes: the fresh ephemeral public key
};

// Decrypts a wrapped vault key. Any decryption failure: Internal "failed to unwrap vault key"; a
// plaintext that is not 32 bytes: Internal "corrupt vault key"; a nonce that is not 12 bytes:
// Internal "failed to unwrap vault key". The decrypted buffer is zeroed on every path.
AppResult<Key> unwrap_vault_key(const Key& wrapping_key, std::span<const std::uint8_t> nonce,
                                std::span<const std::uint8_t> wrapped);

// Wraps `vault_key` for a user: a fresh X25519 pair per call, the raw shared secret with the user's
// public key as AES-256-GCM key. `public_key` not 32 bytes: Internal `corrupt_key_text` ("corrupt
// target public key" when granting, "corrupt member public key" when rotating); encryption failure:
// Internal "AES-GCM encryption failed".
AppResult<MemberWrap> wrap_vault_key_for_user(const Key& vault_key, std::span<const std::uint8_t> public_key,
                                              std::string_view corrupt_key_text);

// Opens the member wrap of (`vault_id`, `user_id`) with that user's X25519 private key (from the
// request's session copy). No membership row: PermissionDenied; nonce not 12 or granter key not 32
// bytes: Internal "corrupt vault key material"; database failure: Internal; a wrap that does not open
// (e.g. another user's key): Internal "failed to unwrap vault key". Ignores `active` and `role`.
boost::asio::awaitable<AppResult<Key>> unwrap_member_vault_key(db::Pool& pool, std::string_view vault_id,
                                                               std::string_view user_id,
                                                               const Key& private_key);

// Opens the master escrow of `vault_id`. No vault row: NotFound; either escrow column NULL: Internal
// "vault has no master escrow"; nonce not 12 bytes: Internal "corrupt escrow nonce"; database
// failure: Internal; otherwise as unwrap_vault_key.
boost::asio::awaitable<AppResult<Key>> unwrap_escrow_vault_key(db::Pool& pool, std::string_view vault_id,
                                                               const Key& master_key);

// The same two steps on `conn`, for use inside a transaction that then stores or reads under the
// key (call them only from a function passed to db::Pool). Same errors as above.
AppResult<Key> open_member_wrap(db::Connection& conn, std::string_view vault_id, std::string_view user_id,
                                const Key& private_key);
AppResult<Key> open_escrow(db::Connection& conn, std::string_view vault_id, const Key& master_key);

// Opening a vault key from a caller's credential, inside the transaction that uses it: every store,
// mint or grant takes one of these and runs it on its own transaction's connection, so a rotation
// can never commit between opening the key and using it. The arguments are copied into the source
// (the keys zero themselves with it). Only the cheap steps run inside: the member's private key was
// derived from the password at sign-in, and opening the wrap is one X25519 agreement and one
// AES-GCM decryption; the escrow is one AES-GCM decryption.
using VaultKeySource = storage::VaultKeySource;
// The member wrap, with the private key of the member's session (open_member_wrap).
VaultKeySource member_key_source(std::string vault_id, std::string user_id, const Key& private_key);
// The master escrow (open_escrow).
VaultKeySource escrow_key_source(std::string vault_id, const Key& master_key);

// ---- Membership ---------------------------------------------------------------------------------

// Makes the user named `username` (exact, already trimmed) a member with `role`, or changes the role
// of a member (even to the same role; wrap, key_version, granted_by and granted_at kept). A new grant
// wraps the escrowed vault key for the user's stored public key; the escrow is opened inside the
// INSERT's write transaction, so a concurrent rotation can never leave the member a replaced key. BadRequest
// "no such user" and BadRequest "the master user cannot be a vault member" are input errors; the escrow's
// errors pass unchanged (NotFound without a vault row); public key not 32 bytes: Internal "corrupt target
// public key"; database failure: Internal (a concurrent grant of the same user included). The user's `active`
// flag is not examined. Logs "vault role updated" or "vault access assigned".
boost::asio::awaitable<AppResult<void>> assign_vault_member(db::Pool& pool, std::string_view vault_id,
                                                            std::string_view username, VaultRole role,
                                                            std::string_view granted_by,
                                                            const Key& master_key);

// Deletes the membership of `user_id` (whether or not one existed) and commits, then rotates the vault
// key in a transaction of its own (rotate_vault_key). A failed delete is Internal and nothing else
// happens. A failed rotation is returned as it is (NotFound without a vault row): the membership then
// stays deleted and the vault keeps its key. Logs "vault key rotated" and "vault access revoked + key
// rotated" after a successful rotation only.
boost::asio::awaitable<AppResult<void>> revoke_vault_member(db::Pool& pool, std::string_view vault_id,
                                                            std::string_view user_id, const Key& master_key);

}  // namespace qm::vault

namespace qm::web {

// What a vault-scoped GUI handler receives once the guard passed.
struct VaultContext {
  AuthenticatedUser session;             // copy of the request's session (private key included)
  bool is_master = false;                // session.is_master
  std::optional<vault::VaultRole> role;  // the caller's role in the vault, none when not a member
  std::string vault_name;                // empty with VaultLookup::Skip
  std::string vault_description;         // empty when NULL, and with VaultLookup::Skip
};

// The guard order of every vault-scoped GUI action, stopping at the first that fails:
//   1. current_gui_session; none -> 303 See Other to "/gui/login";
//   2. is_sealed -> the "Instance sealed" message page, status 200;
//   3. with VaultLookup::MustExist: get_vault; none -> vault_not_found_page (404);
//   4. vault_access, then `rule`; refused -> access_denied_page (403).
// A database failure in 3 or 4 is the error_into_response answer (500). Returns the context, or the
// complete response to send. Takes each AppState lock only for its one lookup.
// Defined in src/web/handlers/vaults.cpp (qm_handlers).
boost::asio::awaitable<std::expected<VaultContext, http::Response>> vault_gui_guard(
    AppState& state, std::span<const http::Header> headers, std::string_view vault_id, vault::VaultRule rule,
    vault::VaultLookup lookup);

// The "Instance sealed" message page (status 200) every vault-scoped handler answers while sealed.
http::Response vault_sealed_page(std::string_view username);

}  // namespace qm::web
