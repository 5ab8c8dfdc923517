// The AppRole login: role id + secret id -> a new API token of the role's vault.
#include <utility>

#include "approle/approle.hpp"
#include "crypto/hash.hpp"
#include "platform/core/log.hpp"
#include "platform/sqlite/pool.hpp"
#include "tokens/tokens.hpp"
#include "vault/vaults.hpp"

namespace qm::approle {

namespace {

std::expected<std::string, db::DbError> decode_id(const db::Statement& row) {
  return row.text("id");
}

}  // namespace

// Narrows down in two lookups, first the role by its public id, then the secret's hash within that
// role, and reads the access lists only after both matched. An unknown role and a wrong secret
// produce the same permission_denied, so the error doesn't tell a client which of the two was
// wrong.
boost::asio::awaitable<AppResult<ApproleGrant>> check_approle(db::Pool& pool, const std::string& role_id,
                                                              const std::string& secret_id) {
  auto found = co_await pool.read(
      [&](db::Connection& c) -> std::expected<std::optional<storage::ApproleRow>, db::DbError> {
        auto st = c.prepare(
            "SELECT id, name, vault_id, role_id, allowed_paths, allowed_ips, token_ttl, writable, created_by "
            "FROM approles WHERE role_id = ?");
        if (!st) return std::unexpected(std::move(st.error()));
        st->bind(1, role_id);
        return st->first(storage::decode_approle_row);
      });
  if (!found) co_return std::unexpected(db_error_to_internal(found.error()));
  if (!*found) co_return std::unexpected(AppError::permission_denied());
  // The two lists start empty and are filled in at the end, once the stored text has been parsed.
  ApproleGrant grant{std::move(**found), {}, {}};

  const std::string hash = crypto::sha256_hex(secret_id);
  auto secret_row =
      co_await pool.read([&](db::Connection& c) -> std::expected<std::optional<std::string>, db::DbError> {
        // The condition on approle_id ties the secret to its role: a valid secret id of another
        // role finds no row here.
        auto st = c.prepare("SELECT id FROM approle_secrets WHERE approle_id = ? AND secret_id_hash = ?");
        if (!st) return std::unexpected(std::move(st.error()));
        st->bind(1, grant.role.id).bind(2, hash);
        return st->first(decode_id);
      });
  if (!secret_row) co_return std::unexpected(db_error_to_internal(secret_row.error()));
  if (!*secret_row) co_return std::unexpected(AppError::permission_denied());

  // Recording the use is best effort: a failure neither stops the login nor is reported.
  const std::string& secret_row_id = **secret_row;
  (void)co_await pool.write([&](db::Connection& c) -> std::expected<void, db::DbError> {
    auto st = c.prepare("UPDATE approle_secrets SET last_used_at = CURRENT_TIMESTAMP WHERE id = ?");
    if (!st) return std::unexpected(std::move(st.error()));
    auto n = st->bind(1, secret_row_id).exec();
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
  });

  // A damaged access list must not become a token for every path or address.
  auto stored_paths = parse_string_list(grant.role.allowed_paths);
  // An empty array "[]" parses to an empty list and passes; only text that isn't an array of
  // strings gives nullopt and ends the login. The last_used_at update has already been attempted
  // by then, so a login refused here can still count as a use of the secret.
  auto stored_ips = parse_string_list(grant.role.allowed_ips);
  if (!stored_paths || !stored_ips)
    co_return std::unexpected(AppError::internal("corrupt approle access list"));
  grant.allowed_paths = std::move(*stored_paths);
  grant.allowed_ips = std::move(*stored_ips);
  co_return grant;
}

// Takes the grant by value and uses it up, moving out the lists while the role's own fields stay
// readable for the log line and the result.
boost::asio::awaitable<AppResult<LoginResult>> mint_approle_token(db::Pool& pool, const Key& master_key,
                                                                  ApproleGrant grant) {
  // The path list is copied because the login result returns it as `policies` below; the address
  // list isn't needed again and can be moved.
  tokens::NewApiToken request{
      .vault_id = grant.role.vault_id,
      .display_name = grant.role.name,
      .allowed_paths = grant.allowed_paths,
      .allowed_ips = std::move(grant.allowed_ips),
      .ttl_seconds = grant.role.token_ttl,
      .writable = grant.role.writable,
      .created_by = grant.role.created_by,
  };
  auto token = co_await tokens::mint_api_token(pool, master_key, std::move(request),
                                               vault::escrow_key_source(grant.role.vault_id, master_key));
  if (!token) co_return std::unexpected(std::move(token.error()));

  // Logged only once the token exists, so refused or failed logins don't produce this line.
  log::info(kLogTarget, "AppRole login", {log::text("role", grant.role.name)});
  co_return LoginResult{std::move(*token), std::move(grant.allowed_paths), grant.role.token_ttl};
}

// The two strings are owned by this coroutine's frame, which is what lets check_approle take them
// by reference across its suspensions. A failed check returns before the master key is used.
boost::asio::awaitable<AppResult<LoginResult>> approle_login(db::Pool& pool, const Key& master_key,
                                                             std::string role_id, std::string secret_id) {
  auto grant = co_await check_approle(pool, role_id, secret_id);
  if (!grant) co_return std::unexpected(std::move(grant.error()));
  co_return co_await mint_approle_token(pool, master_key, std::move(*grant));
}

}  // namespace qm::approle
