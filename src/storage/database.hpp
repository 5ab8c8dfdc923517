#pragma once
// Opening the system's database and bringing its schema up to date (start-up steps 6 and 7).
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <span>

#include "platform/core/failure.hpp"
#include "platform/sqlite/migrate.hpp"
#include "platform/sqlite/pool.hpp"

namespace qm::storage {

// The pool options of the system: the file at `path` (created when missing, mode 0600), at most 5
// connections, 30 s acquisition deadline, 5 s busy timeout, 600 s idle and 1800 s lifetime limits.
db::PoolOptions pool_options(const std::filesystem::path& path);

// The seven embedded migrations, ascending by version.
std::span<const db::Migration> embedded_migrations();

// Builds the pool and opens one connection at once, so a file that cannot be created or opened (or is
// not a database) fails here with the access layer's error. Returns the shared pool.
boost::asio::awaitable<std::expected<std::shared_ptr<qm::db::Pool>, qm::Failure>> open_database(
    const std::filesystem::path& path);

// Applies the embedded migrations on one connection of the pool; the error is the runner's message
// with its causes (see platform/sqlite/migrate.hpp).
boost::asio::awaitable<std::expected<void, qm::Failure>> run_migrations(qm::db::Pool& pool);

}  // namespace qm::storage
