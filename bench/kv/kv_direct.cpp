// The serial limit of the key/value path: the statements one API read (or write) of a secret makes,
// issued one after another on one direct connection with the connection options of the pool. No
// HTTP and no cryptography. Two ways of committing them:
// - read, write: every writing step in its own IMMEDIATE transaction (touch the token, count the
//   read or insert the version, insert the audit row): the serial limit of committing each write
//   on its own;
// - read-request, write-request: the transactions the server makes of one request: the touch only
//   when last_used_at does not hold the current second yet, then the count or insert and the audit
//   row in one transaction.
//
// - read-group, write-group CLIENTS: the bare group-commit limit: the rows CLIENTS clients' requests
//   commit (per request the token's wrap read, the count or the new version, and the audit row),
//   all of them in one IMMEDIATE transaction per group, groups back to back; the token's touch is
//   left out (the server makes it at most once a second).
//
//   bench_kv_direct FILE read|write|read-request|write-request SECONDS TOKEN_HASH PATH
//   bench_kv_direct FILE read-group|write-group SECONDS TOKEN_HASH PATH CLIENTS
//
// FILE is a copy of a server's database (so the schema, the rows and the journal mode are the
// server's); TOKEN_HASH is the SHA-256 hex of the API token, PATH the secret the server run used.
// Prints "<operations per second> <failed operations>" (a group counts CLIENTS operations).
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
constexpr std::string_view kUsedThisSecond =
    "SELECT coalesce(last_used_at = CURRENT_TIMESTAMP, 0) AS used FROM api_tokens WHERE id = ?";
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

bool insert_audit(db::Connection& c, const Token& t, const std::string& path, const char* operation,
                  std::uint64_t run, std::uint64_t n) {
  return exec(c, kInsertAudit, fmt::format("bench-{}-{}", run, n),
              std::string_view("2026-01-01T00:00:00.000000+00:00"), std::string_view(operation), t.vault_id, path,
              std::string_view("api_token"), t.id, std::string_view("127.0.0.1"), std::int64_t{200},
              std::string(64, 'a'));
}

// The token's touch: always its own transaction; per request only when the second changed.
bool touch(db::Connection& c, const Token& t, bool per_request) {
  if (per_request) {
    auto used = c.prepare(kUsedThisSecond);
    if (!used) return false;
    used->bind(1, t.id);
    auto v = used->first([](const db::Statement& s) { return s.int64("used"); });
    if (!v || !*v) return false;
    if (**v != 0) return true;
  }
  return transaction(c, [&] { return exec(c, kTouchToken, t.id); });
}

// The data step and the audit row: one transaction per request, else one each.
template <class Step>
bool step_and_audit(db::Connection& c, const Token& t, const std::string& path, const char* operation,
                    bool per_request, std::uint64_t run, std::uint64_t n, Step step) {
  if (per_request) return transaction(c, [&] { return step() && insert_audit(c, t, path, operation, run, n); });
  return transaction(c, step) && transaction(c, [&] { return insert_audit(c, t, path, operation, run, n); });
}

bool count_read(db::Connection& c, const Token& t, const std::string& path) {
  auto sel = c.prepare(kSelectForRead);
  if (!sel) return false;
  sel->bind(1, t.vault_id).bind(2, path);
  auto row = sel->first(
      [](const db::Statement& s) -> std::expected<std::pair<std::string, std::int64_t>, db::DbError> {
        auto blob = s.blob("value_enc");  // read as the server reads the row
        if (!blob) return std::unexpected(blob.error());
        return std::pair{s.text("id").value_or(""), s.int64("read_count").value_or(0)};
      });
  if (!row || !*row) return false;
  return exec(c, kCountRead, (*row)->second + 1, (*row)->first);
}

bool insert_version(db::Connection& c, const Token& t, const std::string& path, std::uint64_t run,
                    std::uint64_t n) {
  auto esc = c.prepare(kEscrow);
  if (!esc) return false;
  esc->bind(1, t.vault_id);
  if (!esc->step()) return false;
  esc->reset();
  auto next = c.prepare(kNextVersion);
  if (!next) return false;
  next->bind(1, t.vault_id).bind(2, path);
  auto v = next->first([](const db::Statement& s) { return s.int64("next"); });
  if (!v || !*v) return false;
  const db::Bytes value(48, 0x5a), nonce(12, 0x01);
  return exec(c, kInsertSecret, fmt::format("bench-secret-{}-{}", run, n), t.vault_id, path, **v, value,
              nonce, nullptr, t.created_by);
}

bool one_read(db::Connection& c, const std::string& hash, const std::string& path, bool per_request,
              std::uint64_t run, std::uint64_t n) {
  auto t = select_token(c, hash);
  if (!t || !touch(c, *t, per_request)) return false;
  return step_and_audit(c, *t, path, "READ", per_request, run, n, [&] { return count_read(c, *t, path); });
}

bool one_write(db::Connection& c, const std::string& hash, const std::string& path, bool per_request,
               std::uint64_t run, std::uint64_t n) {
  auto t = select_token(c, hash);
  if (!t || !touch(c, *t, per_request)) return false;
  return step_and_audit(c, *t, path, "WRITE", per_request, run, n,
                        [&] { return insert_version(c, *t, path, run, n); });
}

// One group: `clients` requests' rows in one transaction, each request reading the token's wrap as
// the server's key source does.
bool one_group(db::Connection& c, const std::string& hash, const std::string& path, bool reads,
               std::uint64_t clients, std::uint64_t run, std::uint64_t n) {
  return transaction(c, [&] {
    for (std::uint64_t i = 0; i < clients; ++i) {
      auto t = select_token(c, hash);
      if (!t) return false;
      const bool step = reads ? count_read(c, *t, path) : insert_version(c, *t, path, run, n + i);
      if (!step || !insert_audit(c, *t, path, reads ? "READ" : "WRITE", run, n + i)) return false;
    }
    return true;
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc >= 6 ? std::string_view(argv[2]) : std::string_view();
  const bool grouped = mode.ends_with("-group");
  const long clients = grouped && argc == 7 ? std::atol(argv[6]) : 1;
  if ((argc != (grouped ? 7 : 6)) || clients < 1 ||
      (mode != "read" && mode != "write" && mode != "read-request" && mode != "write-request" && !grouped) ||
      (grouped && mode != "read-group" && mode != "write-group")) {
    fmt::print(stderr,
               "usage: bench_kv_direct FILE read|write|read-request|write-request SECONDS TOKEN_HASH PATH\n"
               "       bench_kv_direct FILE read-group|write-group SECONDS TOKEN_HASH PATH CLIENTS\n");
    return 2;
  }
  db::ConnectionOptions options;  // the pool's connection options
  options.path = argv[1];
  options.create_if_missing = false;
  const bool reads = mode.starts_with("read");
  const bool per_request = mode.ends_with("-request");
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
    if (grouped) {
      const auto n = static_cast<std::uint64_t>(clients);
      (one_group(**conn, hash, path, reads, n, run, done + failed) ? done : failed) += n;
      continue;
    }
    const bool ok = reads ? one_read(**conn, hash, path, per_request, run, done + failed)
                          : one_write(**conn, hash, path, per_request, run, done + failed);
    ++(ok ? done : failed);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  fmt::print("{:.1f} {}\n", static_cast<double>(done) / seconds, failed);
  return 0;
}
