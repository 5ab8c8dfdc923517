#pragma once
// The migration runner: applies numbered SQL scripts once each, in version order, and keeps the
// bookkeeping table `_schema_migrations` (version, description, installed_on, success, checksum,
// execution_time). The checksum is SHA-384 of the script's exact bytes.
//
// Refusals (messages exact; the first three have no cause, the "while executing" ones carry the
// database error's text as their cause):
//   "migration {v} is partially applied; fix and remove row from `_schema_migrations` table"
//   "migration {v} was previously applied but is missing in the resolved migrations"
//   "migration {v} was previously applied but has been modified"
//   "while executing migration {v}: {database error}"
//   "while executing migrations: {database error}"
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "platform/sqlite/connection.hpp"
#include "platform/sqlite/pool.hpp"

namespace qm::db {

struct Migration {
  std::int64_t version = 0;
  std::string_view description;  // e.g. "roles escrow"
  std::string_view script;       // the whole SQL text, several statements
};

// SHA-384 of the exact bytes of `script` (48 bytes).
Bytes migration_checksum(std::string_view script);

// Runs the checks and applies the pending scripts on `conn` (blocking; call on the blocking pool).
// `migrations` must be sorted by ascending version. Each script and its bookkeeping row form one
// BEGIN IMMEDIATE transaction; `execution_time` is filled in afterwards, outside it.
std::expected<void, DbError> apply_migrations(Connection& conn, std::span<const Migration> migrations);

// Acquires one connection (and the write gate) and runs apply_migrations on the blocking pool.
boost::asio::awaitable<std::expected<void, DbError>> run_migrations(Pool& pool,
                                                                    std::span<const Migration> migrations);

}  // namespace qm::db
