#pragma once
// API tokens: the credential of a program, bound to one vault.
//
// A token text is "qm." followed by 43 characters of unpadded URL-safe Base64 (32 random bytes). It is
// handed out once and never stored: the api_tokens row keeps its sha256_hex, the token's settings and
// two key wraps: the vault key under a per-token key (vault_key_enc / vault_key_nonce) and that token
// key under the instance master key (token_key_enc / token_key_nonce). Rows are never deleted.
//
// Stored expiry (`expires_at`): UtcTime::stored_form(), e.g. "2026-12-16T06:42:00.123+00:00" (fraction
// only when not a whole second, 3/6/9 digits; offset always "+00:00"). `created_at` and `last_used_at`
// are SQLite's CURRENT_TIMESTAMP text.
//
// Lifetimes are signed 64-bit seconds. The expiry now + lifetime must not fall after the last instant
// of year 9999; a lifetime past that, however large, is BadRequest (kLifetimeOutOfRange). Nothing
// here aborts or overflows on any input.
//
// Key material: every Key passed in stays the caller's; token keys and decrypted buffers made here
// are zeroed on every path. Nothing here writes an audit row, and no token text, hash or id is logged.
//
// Concurrency: no locks, no state. Reference arguments must stay alive until the returned awaitable
// completes (passing them straight into `co_await f(...)` is always fine). Every operation may run
// concurrently with any other on the same token; the database is the only serialisation.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/app_error.hpp"
#include "platform/core/secure.hpp"
#include "platform/core/utc_time.hpp"
#include "platform/http/message.hpp"
#include "storage/key_source.hpp"
#include "storage/rows.hpp"

namespace qm::db {
class Pool;
class Connection;
}  // namespace qm::db

namespace qm::tokens {

// The prefix of every API token text.
inline constexpr std::string_view API_TOKEN_PREFIX = "qm.";

// The log target of token events ("API token created").
inline constexpr std::string_view kLogTarget = "quillmere::tokens";

// The BadRequest message of a lifetime whose expiry would fall after year 9999.
inline constexpr std::string_view kLifetimeOutOfRange =
    "token lifetime out of range: the expiry must not fall after the year 9999";

// The BadRequest message of a lifetime below 1 second (a token that would be born expired).
inline constexpr std::string_view kLifetimeTooShort = "token lifetime must be at least 1 second";

// The Internal detail of a token whose stored allowed_paths or allowed_ips is not a JSON array of
// strings. Only minting writes those lists, so such text has been damaged, and a damaged list must
// not widen access: every reader refuses the token with it.
inline constexpr std::string_view kCorruptAccessList = "corrupt token access list";

using VaultKeySource = storage::VaultKeySource;

// The arguments of minting. The vault key is not among them: minting opens it itself, inside the
// transaction that stores the token (see create_api_token).
struct NewApiToken {
  std::string vault_id;                     // the caller makes sure the vault exists
  std::string display_name;                 // as entered; trimmed, stored NULL when empty
  std::vector<std::string> allowed_paths;   // in order, unchanged; empty means ["*"]
  std::vector<std::string> allowed_ips;     // in order, unchanged; empty allows every address
  std::optional<std::int64_t> ttl_seconds;  // absent: never expires, not renewable
  bool writable = true;                     // may write and delete secrets
  std::optional<std::string> created_by;    // the user the token acts for (the GUI always gives one)
};

// A live token (not revoked, not expired when it was read), as find_token_by_hash returns it.
struct TokenInfo {
  std::string id;
  std::string vault_id;
  std::optional<std::string> display_name;
  std::vector<std::string> allowed_paths;  // as stored (a damaged list is refused, see kCorruptAccessList)
  std::vector<std::string> allowed_ips;
  std::optional<UtcTime> expires_at;
  bool renewable = false;
  std::string created_at;  // as stored
};

// Mints and stores one token; returns its text, to be shown once.
// Steps: token key and token text from the secure random source, both wraps, then one INSERT of every
// column except revoked, created_at and last_used_at. With ttl_seconds: expires_at = now + ttl,
// renewable 1, renew_period ttl; without: NULL, 0, NULL. Logs INFO "API token created" (vault_id).
// The token key is sealed under `master_key` before the transaction. One write transaction then
// opens the vault key through `open_vault_key`, compares it with the vault's master escrow (when
// the escrow opens under `master_key`; a different key is BadRequest kVaultKeyChanged, a guard
// that a rotation can no longer trip), seals it under the token key and inserts the row; a
// rotation thus commits either before (the token wraps the new key) or after (it re-wraps the
// token), and no token ever wraps a replaced key.
// Errors: ttl below 1: BadRequest kLifetimeTooShort; an expiry past year 9999: BadRequest
// kLifetimeOutOfRange; the source's errors; an encryption failure: Internal "AES-GCM encryption
// failed"; the INSERT failing (a vault_id or created_by that references nothing included): Internal
// with the database text. Nothing is stored on any failure.
boost::asio::awaitable<AppResult<std::string>> create_api_token(db::Pool& pool, const Key& master_key,
                                                                NewApiToken token,
                                                                const VaultKeySource& open_vault_key);

// The same operation under the name the AppRole login uses.
inline boost::asio::awaitable<AppResult<std::string>> mint_api_token(db::Pool& pool, const Key& master_key,
                                                                     NewApiToken token,
                                                                     const VaultKeySource& open_vault_key) {
  return create_api_token(pool, master_key, std::move(token), open_vault_key);
}

// A VaultKeySource that opens the vault-key wrap of the token `token_id` with its `token_key` (the
// key the API-token check opened under the master key; it never changes). The wrap is read inside
// the caller's transaction, so it is the one the latest committed rotation wrote:
// "SELECT vault_key_enc, vault_key_nonce, revoked FROM api_tokens WHERE id = ?". No row, or a token
// revoked since its check (rotation no longer re-wraps it): PermissionDenied; otherwise as
// unwrap_token_key. Both arguments are copied into the source.
VaultKeySource token_vault_key_source(std::string token_id, const Key& token_key);

// The BadRequest message of create_api_token's escrow guard.
inline constexpr std::string_view kVaultKeyChanged =
    "the vault key changed while the token was being created; please try again";

// Opens a 32-byte key sealed with AES-256-GCM (the token key under the master key, or the vault key
// under the token key). Nonce not 12 bytes: Internal "corrupt token nonce" (nothing decrypted); any
// decryption failure: PermissionDenied; plaintext not 32 bytes: Internal "corrupt token key".
AppResult<Key> unwrap_token_key(const Key& key, std::span<const std::uint8_t> nonce,
                                std::span<const std::uint8_t> sealed);

// The live token whose text is `token_text` (hashed as given, untrimmed).
// Errors: no row, revoked, or expired (now at or after expires_at): PermissionDenied; a database
// failure or a row that does not decode (expires_at that is not a date-time): Internal; a stored
// allowed_paths or allowed_ips that is not a JSON array of strings: Internal kCorruptAccessList, as
// the API-token check answers it.
boost::asio::awaitable<AppResult<TokenInfo>> find_token_by_hash(db::Pool& pool, std::string_view token_text);

// The token text of a request: the first `x-vault-token` header (name compared without case), whose
// value must hold only bytes 0x20..0x7E and tab, trimmed of spaces and tabs. A missing header, another
// byte, or an empty result: PermissionDenied.
AppResult<std::string> token_from_header(std::span<const http::Header> headers);

// `now` plus `seconds`, keeping the fraction. A result after year 9999 (or before year 1), however
// large `seconds` is: BadRequest kLifetimeOutOfRange. Reads and writes nothing.
AppResult<UtcTime> token_expiry_after(UtcTime now, std::int64_t seconds);

// Whole seconds from `now` until `expires_at`, truncated toward zero, never below 0.
std::int64_t seconds_until(UtcTime now, UtcTime expires_at);

// The token rows the page reads in one step: each step is one short read transaction of its own,
// and between steps a waiting commit takes the file. Measured on a vault of 15,000 tokens (one core):
// a step of 256 rows takes 0.4-0.6 ms, and the whole page takes no longer than one read of it.
inline constexpr std::size_t kTokenPageStep = 256;

// The vault's tokens, newest created_at first (revoked and expired included; rows of one created_at
// in rowid order, those without created_at last), as TokenSummaryRow. Read through
// the vault's created_at index, `step` rows per step (0 counts as 1), with no sort. Database
// or decoding failure: Internal.
boost::asio::awaitable<AppResult<std::vector<storage::TokenSummaryRow>>> list_vault_tokens(
    db::Pool& pool, std::string_view vault_id, std::size_t step = kTokenPageStep);

// "UPDATE api_tokens SET revoked = 1 WHERE id = ? AND vault_id = ?". Success whether or not a row
// changed. Database failure: Internal.
boost::asio::awaitable<AppResult<void>> revoke_token(db::Pool& pool, std::string_view vault_id,
                                                     std::string_view token_id);

// Revokes the unrevoked row (live or expired) with this token hash. True when a row changed, false
// when none matched or it was already revoked. Database failure: Internal.
boost::asio::awaitable<AppResult<bool>> revoke_token_by_hash(db::Pool& pool, std::string_view token_hash);

// Renews the token with this hash: no row, revoked, or expired: PermissionDenied; renewable 0:
// BadRequest "token is not renewable"; the increment (given, else renew_period, else 0) at most 0:
// BadRequest "nothing to renew"; an expiry past year 9999: BadRequest kLifetimeOutOfRange (nothing
// written). Otherwise sets expires_at = now + increment (from now, not from the old expiry).
// Database failure or a row that does not decode: Internal.
boost::asio::awaitable<AppResult<void>> renew_token(db::Pool& pool, std::string_view token_hash,
                                                    std::optional<std::int64_t> increment);

// ---- Vault-key rotation -------------------------------------------------------------------------

// Re-wraps `new_vault_key` for every unrevoked token of `vault_id` (expired ones included), inside
// the caller's open write transaction on `conn` (call it from within Pool::write). For each row of
// "SELECT id, token_key_enc, token_key_nonce FROM api_tokens WHERE vault_id = ? AND revoked = 0"
// (all fetched first): the token key is opened under `master_key`, the new key is sealed under it and
// "UPDATE api_tokens SET vault_key_enc = ?, vault_key_nonce = ? WHERE id = ?" is run. Revoked tokens
// keep their old wrap. Returns the number of tokens re-wrapped.
// Errors (the caller then rolls back): token nonce not 12 bytes: Internal "corrupt nonce"; a token key
// that does not decrypt: Internal "rotation decrypt failed"; one that is not 32 bytes: Internal
// "corrupt token key"; encryption failure: Internal "AES-GCM encryption failed"; a statement failure:
// Internal with the database text. Runs on the calling (blocking-pool) thread; takes no lock.
AppResult<std::size_t> rewrap_vault_tokens(db::Connection& conn, const Key& master_key,
                                           std::string_view vault_id, const Key& new_vault_key);

}  // namespace qm::tokens
