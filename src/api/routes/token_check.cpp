#include "api/routes/token_check.hpp"

#include <utility>

#include "audit/audit_log.hpp"
#include "crypto/hash.hpp"
#include "error/app_error.hpp"
#include "platform/core/utc_time.hpp"
#include "platform/json/json.hpp"
#include "platform/sqlite/pool.hpp"
#include "state/app_state.hpp"
#include "tokens/tokens.hpp"
#include "request/request_helpers.hpp"

namespace qm::api {
namespace {

constexpr std::string_view kSelectTokenSql =
    "SELECT id, vault_id, created_by, vault_key_enc, vault_key_nonce, token_key_enc, token_key_nonce, "
    "allowed_paths, allowed_ips, expires_at, revoked, writable, "
    "coalesce(last_used_at = CURRENT_TIMESTAMP, 0) AS used_this_second FROM api_tokens WHERE token_hash = ?";
constexpr std::string_view kTouchTokenSql =
    "UPDATE api_tokens SET last_used_at = CURRENT_TIMESTAMP WHERE id = ?";

// The api_tokens columns the check reads, decoded whole before any of them is looked at.
struct TokenRow {
  std::string id;
  std::string vault_id;
  std::optional<std::string> created_by;
  db::Bytes vault_key_enc;
  db::Bytes vault_key_nonce;
  db::Bytes token_key_enc;
  db::Bytes token_key_nonce;
  std::string allowed_paths;
  std::string allowed_ips;
  std::optional<UtcTime> expires_at;
  bool revoked = false;
  bool writable = false;
  bool used_this_second = false;  // last_used_at already holds the current second
};

template <class T>
bool take(std::expected<T, db::DbError> value, T& out, std::optional<db::DbError>& error) {
  if (!value) {
    if (!error) error = std::move(value.error());
    return false;
  }
  out = std::move(*value);
  return true;
}

std::expected<TokenRow, db::DbError> decode_token_row(const db::Statement& st) {
  TokenRow row;
  std::optional<db::DbError> error;
  take(st.text("id"), row.id, error);
  take(st.text("vault_id"), row.vault_id, error);
  take(st.opt_text("created_by"), row.created_by, error);
  take(st.blob("vault_key_enc"), row.vault_key_enc, error);
  take(st.blob("vault_key_nonce"), row.vault_key_nonce, error);
  take(st.blob("token_key_enc"), row.token_key_enc, error);
  take(st.blob("token_key_nonce"), row.token_key_nonce, error);
  take(st.text("allowed_paths"), row.allowed_paths, error);
  take(st.text("allowed_ips"), row.allowed_ips, error);
  std::optional<std::string> expires;
  if (take(st.opt_text("expires_at"), expires, error) && expires) {
    row.expires_at = UtcTime::parse(*expires);
    if (!row.expires_at && !error)
      error = db::DbError{"error decoding column \"expires_at\": not a date-time"};
  }
  take(st.boolean("revoked"), row.revoked, error);
  take(st.boolean("writable"), row.writable, error);
  take(st.boolean("used_this_second"), row.used_this_second, error);
  if (error) return std::unexpected(std::move(*error));
  return row;
}

// The token key of a row, under the master key, once the vault key opens under it as well. The
// vault key opened here only proves the wrap; it is zeroed at once.
AppResult<Key> open_token_key(const Key& master_key, const TokenRow& row) {
  auto token_key = tokens::unwrap_token_key(master_key, row.token_key_nonce, row.token_key_enc);
  if (!token_key) return std::unexpected(std::move(token_key.error()));
  auto vault_key = tokens::unwrap_token_key(*token_key, row.vault_key_nonce, row.vault_key_enc);
  if (!vault_key) return std::unexpected(std::move(vault_key.error()));
  return *token_key;
}

std::expected<std::optional<TokenRow>, db::DbError> lookup_token(db::Connection& c, const std::string& token_hash) {
  auto st = c.prepare(kSelectTokenSql);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, token_hash);
  return st->first(decode_token_row);
}

std::expected<void, db::DbError> touch_token(db::Connection& c, const TokenRow& row) {
  auto st = c.prepare(kTouchTokenSql);
  if (!st) return std::unexpected(std::move(st.error()));
  auto n = st->bind(1, row.id).exec();
  if (!n) return std::unexpected(std::move(n.error()));
  return {};
}

// Why a looked-up token is refused: the answer's error, whether the refusal's audit row carries the
// token's vault and id, and whether the use is recorded first.
struct Refusal {
  AppError error;
  bool identified = false;
  bool touch = false;
};

// The checks of a looked-up row that need no database, in the check's order: revoked, expired, the
// key wraps, the access lists, then the path (`rule_path`) and the client address.
std::expected<TokenAuth, Refusal> judge_token(const TokenRow& row, const Key& master_key,
                                              const net::IpAddress& client, const std::string& source_ip,
                                              std::string_view rule_path) {
  if (row.revoked) return std::unexpected(Refusal{AppError::permission_denied()});
  if (row.expires_at && UtcTime::now() >= *row.expires_at)
    return std::unexpected(Refusal{AppError::permission_denied()});
  auto token_key = open_token_key(master_key, row);
  if (!token_key) return std::unexpected(Refusal{std::move(token_key.error())});
  // A damaged access list must not widen access: the request is refused (tokens::kCorruptAccessList).
  auto stored_paths = parse_string_list(row.allowed_paths);
  auto stored_ips = parse_string_list(row.allowed_ips);
  if (!stored_paths || !stored_ips)
    return std::unexpected(Refusal{AppError::internal(std::string(tokens::kCorruptAccessList)), true});
  if (!token_path_allowed(*stored_paths, rule_path) || !request::ip_allowed(client, *stored_ips))
    return std::unexpected(Refusal{AppError::permission_denied(), true, true});
  TokenAuth auth;
  auth.id = row.id;
  auth.vault_id = row.vault_id;
  auth.allowed_paths = std::move(*stored_paths);
  auth.allowed_ips = std::move(*stored_ips);
  auth.created_by = row.created_by;
  auth.token_key = *token_key;
  auth.writable = row.writable;
  auth.source_ip = source_ip;
  auth.audit_key = master_key;
  return auth;
}

}  // namespace

tokens::VaultKeySource TokenAuth::vault_key_source() const {
  return tokens::token_vault_key_source(id, token_key);
}

bool token_path_allowed(std::span<const std::string> allowed_paths, std::string_view path) {
  for (const auto& entry : allowed_paths) {
    if (!entry.empty() && entry.back() == '*') {
      if (path.starts_with(std::string_view(entry).substr(0, entry.size() - 1))) return true;
    } else if (path == entry) {
      return true;
    }
  }
  return false;
}

std::optional<std::vector<std::string>> parse_string_list(std::string_view stored) {
  return json::parse_string_array(stored);
}

boost::asio::awaitable<void> audit_kv_denied(AppState& state, const Key& key, std::string operation,
                                             std::string path, std::string source_ip,
                                             std::optional<std::string> vault_id,
                                             std::optional<std::string> actor) {
  co_await record_audit(*state.db, key, std::move(operation), std::string(kApiActorType), std::move(vault_id),
                        std::move(path), std::move(actor), std::move(source_ip), 403);
}

boost::asio::awaitable<void> audit_kv_request(AppState& state, const TokenAuth& auth, std::string operation,
                                              std::string path, std::int64_t response_code) {
  co_await record_audit(*state.db, auth.audit_key, std::move(operation), std::string(kApiActorType),
                        auth.vault_id, std::move(path), auth.id, auth.source_ip, response_code);
}

boost::asio::awaitable<std::expected<TokenAuth, http::Response>> authenticate_api_token(
    AppState& state, std::span<const http::Header> headers, const net::SocketAddress& peer,
    std::string_view path, std::string_view operation, std::optional<std::string_view> rule_path) {
  // The copy zeroes itself when this frame ends, on every way out.
  std::optional<Key> master_key = co_await get_master_key(state);
  if (!master_key) co_return std::unexpected(error_into_response(AppError::sealed()));

  const net::IpAddress client = request::client_ip(peer, headers, state.config.security.trusted_proxies);
  std::string source_ip = client.to_string();

  // Refusals of the token itself: the row says 403 without vault or actor, whatever the answer.
  auto refuse = [&](AppError error) -> boost::asio::awaitable<std::expected<TokenAuth, http::Response>> {
    co_await audit_kv_denied(state, *master_key, std::string(operation), std::string(path), source_ip,
                             std::nullopt, std::nullopt);
    co_return std::unexpected(error_into_response(std::move(error)));
  };

  AppResult<std::string> token = tokens::token_from_header(headers);
  if (!token) co_return co_await refuse(std::move(token.error()));
  const std::string token_hash = crypto::sha256_hex(*token);
  secure_zero(token->data(), token->size());

  auto found = co_await state.db->read([&](db::Connection& c) { return lookup_token(c, token_hash); });
  if (!found) co_return co_await refuse(db_error_to_internal(found.error()));
  if (!*found) co_return co_await refuse(AppError::permission_denied());
  const TokenRow& row = **found;
  auto verdict = judge_token(row, *master_key, client, source_ip, rule_path.value_or(path));
  // The use is recorded before the policy is applied; its failure changes nothing in the check. A
  // row that already holds the current second is left alone: the update would store the same text,
  // and skipping it spares every further request of that second a pass through the write gate.
  if ((verdict || verdict.error().touch) && !row.used_this_second) {
    (void)co_await state.db->write([&](db::Connection& c) { return touch_token(c, row); });
  }
  if (verdict) co_return std::move(*verdict);
  const Refusal& refusal = verdict.error();
  if (!refusal.identified) co_return co_await refuse(refusal.error);
  co_await audit_kv_denied(state, *master_key, std::string(operation), std::string(path), source_ip,
                           row.vault_id, row.id);
  co_return std::unexpected(error_into_response(refusal.error));
}

boost::asio::awaitable<std::optional<CheckedWriteOutcome>> authenticate_api_token_in_write(
    AppState& state, std::span<const http::Header> headers, const net::SocketAddress& peer,
    std::string_view path, const CheckedWrite& step) {
  std::optional<Key> master_key = co_await get_master_key(state);
  if (!master_key) co_return std::nullopt;
  AppResult<std::string> token = tokens::token_from_header(headers);
  if (!token) co_return std::nullopt;
  const std::string token_hash = crypto::sha256_hex(*token);
  secure_zero(token->data(), token->size());
  const net::IpAddress client = request::client_ip(peer, headers, state.config.security.trusted_proxies);
  const std::string source_ip = client.to_string();

  // Only a token that passes every check, whose use needs no audit row of a refusal, runs `step`;
  // every other outcome writes nothing here and is left to authenticate_api_token.
  std::optional<TokenAuth> auth;
  auto done = co_await state.db->write([&](db::Connection& c) -> std::expected<void, db::DbError> {
    auto found = lookup_token(c, token_hash);
    if (!found || !*found) return {};
    const TokenRow& row = **found;
    auto verdict = judge_token(row, *master_key, client, source_ip, path);
    if (!verdict) return {};
    auth.emplace(std::move(*verdict));
    if (auto ran = step(c, *auth); !ran) return ran;
    if (!row.used_this_second) (void)touch_token(c, row);  // as in the check: its outcome is ignored
    return {};
  });
  if (!auth) co_return std::nullopt;
  CheckedWriteOutcome outcome{std::move(*auth), std::nullopt};
  if (!done) outcome.failure = std::move(done.error());
  co_return outcome;
}

}  // namespace qm::api
