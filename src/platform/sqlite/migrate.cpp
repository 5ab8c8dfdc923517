/*
 * Brings a database up to a given list of SQL scripts and records each one in a bookkeeping table.
 * A run creates the table if needed, refuses to go on if a row is marked unsuccessful or names an
 * unlisted version, then walks the list, skipping recorded scripts whose checksum still matches
 * and executing the rest. The asynchronous entry point takes the write gate and a connection, then
 * does this work on the blocking pool.
 */
#include "platform/sqlite/migrate.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>

namespace qm::db {
namespace {

constexpr std::string_view kCreateBookkeeping =
    "CREATE TABLE IF NOT EXISTS _schema_migrations (\n"
    "    version BIGINT PRIMARY KEY,\n"
    "    description TEXT NOT NULL,\n"
    "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
    "    success BOOLEAN NOT NULL,\n"
    "    checksum BLOB NOT NULL,\n"
    "    execution_time BIGINT NOT NULL\n"
    ")";

// An error of the run outside a script: "while executing migrations: {}" with the cause.
DbError run_error(const DbError& cause) {
  return DbError(fmt::format("while executing migrations: {}", cause.message), {cause.message});
}

}  // namespace

Bytes migration_checksum(std::string_view script) {
  Bytes out(48);
  unsigned int len = 0;
  EVP_Digest(script.data(), script.size(), out.data(), &len, EVP_sha384(), nullptr);
  out.resize(len);
  return out;
}

std::expected<void, DbError> apply_migrations(Connection& conn, std::span<const Migration> migrations) {
  if (auto r = conn.execute_script(kCreateBookkeeping); !r) return std::unexpected(run_error(r.error()));

  // Dirty check: the lowest version whose success is false.
  {
    auto st = conn.prepare("SELECT version FROM _schema_migrations WHERE success = false ORDER BY version LIMIT 1");
    if (!st) return std::unexpected(run_error(st.error()));
    auto dirty = st->first([](const Statement& row) { return row.int64("version"); });
    if (!dirty) return std::unexpected(run_error(dirty.error()));
    // Two layers: the outer result reports a query error, the inner optional is empty when no row
    // is dirty. The runner itself inserts rows only with success = true.
    if (*dirty)
      return std::unexpected(DbError(fmt::format(
          "migration {} is partially applied; fix and remove row from `_schema_migrations` table", **dirty)));
  }

  std::map<std::int64_t, Bytes> applied;
  {
    auto st = conn.prepare("SELECT version, checksum FROM _schema_migrations ORDER BY version");
    if (!st) return std::unexpected(run_error(st.error()));
    auto rows = st->collect([](const Statement& row) -> std::expected<std::pair<std::int64_t, Bytes>, DbError> {
      auto v = row.int64("version");
      if (!v) return std::unexpected(v.error());
      auto c = row.blob("checksum");
      if (!c) return std::unexpected(c.error());
      return std::pair{*v, std::move(*c)};
    });
    if (!rows) return std::unexpected(run_error(rows.error()));
    for (auto& [version, checksum] : *rows) {
      // With versions 1, 2 and 3 recorded but only 1 and 2 in the list, the run stops at 3 before
      // any script executes.
      bool known = std::any_of(migrations.begin(), migrations.end(),
                               [&](const Migration& m) { return m.version == version; });
      if (!known)
        return std::unexpected(DbError(
            fmt::format("migration {} was previously applied but is missing in the resolved migrations", version)));
      applied.emplace(version, std::move(checksum));
    }
  }

  // Each pass commits on its own, so a failure at version 5 leaves a newly applied 4 in place, and
  // the next run skips it. A pending version lower than a recorded one is still executed.
  for (const Migration& m : migrations) {
    Bytes checksum = migration_checksum(m.script);
    if (auto it = applied.find(m.version); it != applied.end()) {
      if (it->second != checksum)
        return std::unexpected(
            DbError(fmt::format("migration {} was previously applied but has been modified", m.version)));
      continue;
    }

    // SQLite does not nest transactions, so a script containing its own BEGIN fails here.
    auto tx = Transaction::begin(conn, Transaction::Mode::Immediate);
    if (!tx) return std::unexpected(run_error(tx.error()));
    // Taken after BEGIN, so waiting for the write lock is not counted.
    const auto started = std::chrono::steady_clock::now();
    if (auto r = conn.execute_script(m.script); !r)
      return std::unexpected(DbError(fmt::format("while executing migration {}: {}", m.version, r.error().message),
                                     {r.error().message}));
    {
      // The column is NOT NULL and the duration is unknown until after the commit, so -1 holds its
      // place.
      auto st = conn.prepare(
          "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
          "VALUES (?1, ?2, true, ?3, -1)");
      if (!st) return std::unexpected(run_error(st.error()));
      if (auto r = st->bind(1, m.version).bind(2, m.description).bind(3, checksum).exec(); !r)
        return std::unexpected(run_error(r.error()));
    }
    if (auto r = tx->commit(); !r) return std::unexpected(run_error(r.error()));
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();

    // The migration is already committed here. If this update fails the run reports an error, yet
    // the next run finds the version recorded and skips it, leaving -1.
    auto st = conn.prepare("UPDATE _schema_migrations SET execution_time = ?1 WHERE version = ?2");
    if (!st) return std::unexpected(run_error(st.error()));
    if (auto r = st->bind(1, static_cast<std::int64_t>(elapsed)).bind(2, m.version).exec(); !r)
      return std::unexpected(run_error(r.error()));
  }
  return {};
}

boost::asio::awaitable<std::expected<void, DbError>> run_migrations(Pool& pool, std::span<const Migration> migrations) {
  // The runner writes; it passes the write gate like every other writer of the process.
  auto ticket = co_await pool.enter_write_gate();
  // Acquired after the gate, so a runner queued behind other writers does not tie up a connection.
  auto lease = co_await pool.acquire();
  if (!lease) co_return std::unexpected(run_error(lease.error()));
  co_return co_await rt::blocking([&] {
    auto result = apply_migrations(lease->connection(), migrations);
    // Hands the connection back before the ticket, which lives until the coroutine ends, lets the
    // next writer in.
    lease->release();
    return result;
  });
}

}  // namespace qm::db
