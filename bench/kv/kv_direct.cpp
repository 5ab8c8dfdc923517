// The serial limit of the key/value path: the statements one API read (or write) of a secret makes,
// issued one after another on one direct connection, each write in its own IMMEDIATE transaction as
// the server commits them, with the connection options of the pool. No HTTP and no cryptography.
//
//   bench_kv_direct FILE read|write SECONDS TOKEN_HASH PATH
//
// FILE is a copy of a server's database (so the schema, the rows and the journal mode are the
// server's); TOKEN_HASH is the SHA-256 hex of the API token, PATH the secret the server run used.
// Prints "<operations per second> <failed operations>".
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/sqlite/connection.hpp"

namespace {
using namespace qm;
using Clock = std::chrono::steady_clock;

// The server's statements, in the order of one request.
constexpr std::string_view kSelectToken =
    "SELECT id, vault_id, created_by, vault_key_enc, vault_key_nonce, token_key_enc, token_key_nonce, "
    "allowed_paths, allowed_ips, expires_at, revoked, writable FROM api_tokens WHERE token_hash = ?";
constexpr std::string_view kTouchToken =
    "UPDATE api_tokens SET last_used_at = CURRENT_TIMESTAMP WHERE id = ?";
constexpr std::string_view kSelectForRead =
    "SELECT id, version, value_enc, value_nonce, max_reads, read_count FROM secrets WHERE vault_id = ? "
    "AND path = ? AND destroyed = 0 AND deleted_at IS NULL ORDER BY version DESC LIMIT 1";
constexpr std::string_view kCountRead = "UPDATE secrets SET read_count = ? WHERE id = ?";
constexpr std::string_view kEscrow =
    "SELECT vault_key_enc_master, vault_key_nonce_master FROM vaults WHERE id = ?";
constexpr std::string_view kNextVersion =
    "SELECT COALESCE(MAX(version), 0) + 1 AS next FROM secrets WHERE vault_id = ? AND path = ?";
constexpr std::string_view kInsertSecret =
    "INSERT INTO secrets (id, vault_id, path, version, value_enc, value_nonce, max_reads, created_by) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kInsertAudit =
    "INSERT INTO audit_log (request_id, timestamp, operation, vault_id, path, actor_type, actor_hash, "
    "source_ip, response_code, hmac) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

struct Token {
  std::string id, vault_id, created_by;
};

// One IMMEDIATE transaction around `body`; false when anything failed (rolled back).
template <class F>
bool transaction(db::Connection& c, F body) {
  auto tx = db::Transaction::begin(c, db::Transaction::Mode::Immediate);
  if (!tx) return false;
  if (!body()) return false;
  return tx->commit().has_value();
}

std::optional<Token> select_token(db::Connection& c, const std::string& hash) {
  auto st = c.prepare(kSelectToken);
  if (!st) return std::nullopt;
  st->bind(1, hash);
  auto row = st->first([](const db::Statement& s) -> std::expected<Token, db::DbError> {
    return Token{s.text("id").value_or(""), s.text("vault_id").value_or(""),
                 s.opt_text("created_by").value_or(std::nullopt).value_or("")};
  });
  if (!row || !*row) return std::nullopt;
  return **row;
}

bool exec(db::Connection& c, std::string_view sql, auto... values) {
  auto st = c.prepare(sql);
  if (!st) return false;
  int i = 0;
  (st->bind(++i, values), ...);
  return st->exec().has_value();
}

bool audit(db::Connection& c, const Token& t, const std::string& path, const char* operation,
           std::uint64_t run, std::uint64_t n) {
  return transaction(c, [&] {
    return exec(c, kInsertAudit, fmt::format("bench-{}-{}", run, n),
                std::string_view("2026-01-01T00:00:00.000000+00:00"), std::string_view(operation), t.vault_id,
                path, std::string_view("api_token"), t.id, std::string_view("127.0.0.1"), std::int64_t{200},
                std::string(64, 'a'));
  });
}

bool one_read(db::Connection& c, const std::string& hash, const std::string& path, std::uint64_t run,
              std::uint64_t n) {
  auto t = select_token(c, hash);
  if (!t) return false;
  if (!transaction(c, [&] { return exec(c, kTouchToken, t->id); })) return false;
  bool counted = transaction(c, [&] {
    auto sel = c.prepare(kSelectForRead);
    if (!sel) return false;
    sel->bind(1, t->vault_id).bind(2, path);
    auto row = sel->first(
        [](const db::Statement& s) -> std::expected<std::pair<std::string, std::int64_t>, db::DbError> {
          auto blob = s.blob("value_enc");  // read as the server reads the row
          if (!blob) return std::unexpected(blob.error());
          return std::pair{s.text("id").value_or(""), s.int64("read_count").value_or(0)};
        });
    if (!row || !*row) return false;
    return exec(c, kCountRead, (*row)->second + 1, (*row)->first);
  });
  return counted && audit(c, *t, path, "READ", run, n);
}

bool one_write(db::Connection& c, const std::string& hash, const std::string& path, std::uint64_t run,
               std::uint64_t n) {
  auto t = select_token(c, hash);
  if (!t) return false;
  if (!transaction(c, [&] { return exec(c, kTouchToken, t->id); })) return false;
  bool inserted = transaction(c, [&] {
    auto esc = c.prepare(kEscrow);
    if (!esc) return false;
    esc->bind(1, t->vault_id);
    if (!esc->step()) return false;
    esc->reset();
    auto next = c.prepare(kNextVersion);
    if (!next) return false;
    next->bind(1, t->vault_id).bind(2, path);
    auto v = next->first([](const db::Statement& s) { return s.int64("next"); });
    if (!v || !*v) return false;
    const db::Bytes value(48, 0x5a), nonce(12, 0x01);
    return exec(c, kInsertSecret, fmt::format("bench-secret-{}-{}", run, n), t->vault_id, path, **v, value,
                nonce, nullptr, t->created_by);
  });
  return inserted && audit(c, *t, path, "WRITE", run, n);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    fmt::print(stderr, "usage: bench_kv_direct FILE read|write SECONDS TOKEN_HASH PATH\n");
    return 2;
  }
  db::ConnectionOptions options;  // the pool's connection options
  options.path = argv[1];
  options.create_if_missing = false;
  const bool reads = std::string_view(argv[2]) == "read";
  const auto duration = std::chrono::duration<double>(std::atof(argv[3]));
  const std::string hash = argv[4], path = argv[5];
  auto conn = db::Connection::open(options);
  if (!conn) {
    fmt::print(stderr, "open failed: {}\n", conn.error().message);
    return 1;
  }
  // Identifiers unique across runs on the same file.
  const std::uint64_t run =
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  std::uint64_t done = 0, failed = 0;
  const auto started = Clock::now();
  while (Clock::now() - started < duration) {
    const bool ok = reads ? one_read(**conn, hash, path, run, done + failed)
                          : one_write(**conn, hash, path, run, done + failed);
    ++(ok ? done : failed);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  fmt::print("{:.1f} {}\n", static_cast<double>(done) / seconds, failed);
  return 0;
}
