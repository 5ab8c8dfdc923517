#pragma once
// The API-token check shared by every key/value route, and the two audit writers of those routes.
//
// A key/value handler calls authenticate_api_token before anything else. The check turns the
// `x-vault-token` header into a TokenAuth: the token's identity, its vault and its opened token key,
// its policy (allowed paths and client addresses, write permission), the request's client
// address and a copy of the master key that keys the request's audit rows. A refusal comes back as
// the finished answer to send; its audit row, when one is due, has already been written.
//
// Nothing is cached between requests: revocation, expiry, policy changes and key rotation take
// effect on the next request. Threading: every function may run on any request task at once; the
// master-key read lock is held only while the key is copied, never across a database call.
// Reference parameters of the coroutines must stay alive until the call has been awaited.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/secure.hpp"
#include "platform/http/message.hpp"
#include "platform/net/ip_address.hpp"
#include "platform/sqlite/db_error.hpp"
#include "tokens/tokens.hpp"

namespace qm {
struct AppState;
}

namespace qm::db {
class Connection;
}

namespace qm::api {

// Operation names of the key/value routes, as handed to the check and written to audit rows.
inline constexpr std::string_view kReadOperation = "READ";
inline constexpr std::string_view kWriteOperation = "WRITE";
inline constexpr std::string_view kDeleteOperation = "DELETE";
inline constexpr std::string_view kListOperation = "LIST";

// The result of a successful check; lives for one request. Both keys zero themselves when the
// TokenAuth is released, however the request ends. It holds the token key, not the vault key: the
// vault key is opened from the token's wrap inside each store transaction (vault_key_source), so a
// rotation that commits after the check is always seen.
struct TokenAuth {
  std::string id;                          // api_tokens.id; the actor of the request's audit rows
  std::string vault_id;                    // the one vault the token opens
  std::vector<std::string> allowed_paths;  // path patterns (see token_path_allowed)
  std::vector<std::string> allowed_ips;    // addresses and CIDR networks; empty allows all
  std::optional<std::string> created_by;   // the user the token acts for; absent when NULL
  Key token_key;                           // opened under the master key; never changes
  bool writable = false;                   // may write and delete secrets
  std::string source_ip;                   // the client address as text (RFC 5952 for IPv6)
  Key audit_key;                           // copy of the master key taken at the start of the check

  // Opens the vault key through the token's current wrap (tokens::token_vault_key_source).
  tokens::VaultKeySource vault_key_source() const;
};

// Checks the request's API token, in this order: sealed (503, no audit row); the client address
// (client_ip behind the configured trusted proxies); the first `x-vault-token` header (every byte
// 0x20..0x7E or tab, non-empty once trimmed); the api_tokens row by the SHA-256 hex of the trimmed
// text; revoked; expired (now at or after expires_at); both key wraps opened (token key under the
// master key, vault key under the token key; the vault key only to prove the wrap opens); the two
// lists read (a damaged one: 500 kCorruptAccessList, audit row with the token's vault and id); last_used_at
// recorded (its outcome ignored); the path against allowed_paths; the client address against allowed_ips.
// `path` is used exactly as given ("" for the root listing), in the audit rows and, unless
// `rule_path` is given, by the path rule; a write passes as `rule_path` the path it will store, so
// that its rule judges what is stored while its rows keep the path as sent.
//
// Refusals are answers: 503 "Quillmere is sealed"; 403 "permission denied" for a missing or bad
// header, an unknown, revoked or expired token, a wrap that does not decrypt, a path or address not
// allowed; 500 "internal error" for a database failure or corrupt key material ("corrupt token
// nonce", "corrupt token key", logged at ERROR). Every refusal after the sealed test first writes an
// audit row with response code 403 (also when the answer is 500): without vault id and actor,
// except for a path or address refusal, whose row carries the token's vault and id.
boost::asio::awaitable<std::expected<TokenAuth, http::Response>> authenticate_api_token(
    AppState& state, std::span<const http::Header> headers, const net::SocketAddress& peer,
    std::string_view path, std::string_view operation,
    std::optional<std::string_view> rule_path = std::nullopt);

// A request's data step, run by authenticate_api_token_in_write inside the write that looks the
// token up, once the token has passed. It must leave the transaction itself alone (see Pool::write);
// an error fails that write as a whole.
using CheckedWrite = std::function<std::expected<void, db::DbError>(db::Connection&, const TokenAuth&)>;

struct CheckedWriteOutcome {
  TokenAuth auth;
  std::optional<db::DbError> failure;  // the write that ran `step` did not commit
};

// authenticate_api_token (with `path` as the rule path) and the request's data step in one write of
// the gate, for a token that passes every check: the token is looked up and judged on the write's
// connection, `step` runs, and the use is recorded (as the check records it) in the same
// transaction, so that the request makes one trip to the database instead of two. nullopt, with
// nothing written, for every other outcome (sealed, a refused header or token, a failed lookup, a
// write that ended before the lookup ran): the caller then runs authenticate_api_token and its own
// step as it would have without this, and answers as they answer.
boost::asio::awaitable<std::optional<CheckedWriteOutcome>> authenticate_api_token_in_write(
    AppState& state, std::span<const http::Header> headers, const net::SocketAddress& peer,
    std::string_view path, const CheckedWrite& step);

// Whether some entry allows `path`: an entry ending in '*' allows every path that begins with the
// text before that '*' (so "*" allows every path, the empty one included); any other entry allows
// only the path equal to it. Byte-for-byte, case-sensitive, no normalisation. An empty list allows
// nothing.
bool token_path_allowed(std::span<const std::string> allowed_paths, std::string_view path);

// The entries of a stored JSON array of strings, in stored order; nullopt when the text is not
// JSON, not an array, or holds an element that is not a string. The check reads a path list that
// is not such an array as ["*"] and an address list as [].
std::optional<std::vector<std::string>> parse_string_list(std::string_view stored);

// Writes the audit row of a refusal by the check: response code 403, actor type "api_token", the
// HMAC keyed by `key` (borrowed). Never fails; a failed insert is logged at WARN.
boost::asio::awaitable<void> audit_kv_denied(AppState& state, const Key& key, std::string operation,
                                             std::string path, std::string source_ip,
                                             std::optional<std::string> vault_id,
                                             std::optional<std::string> actor);

// Writes the audit row of an authenticated request: the token's vault, id and client address, the
// given operation, path and response code, keyed by the token's audit_key. Never fails.
boost::asio::awaitable<void> audit_kv_request(AppState& state, const TokenAuth& auth, std::string operation,
                                              std::string path, std::int64_t response_code);

}  // namespace qm::api
