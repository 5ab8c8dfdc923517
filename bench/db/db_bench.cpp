// Write throughput of the pool against the same statements on one direct connection, in one run.
//
//   bench_db [writers=8] [transactions_per_writer=50] [directory=/tmp]
//
// Each transaction inserts one audit row and updates one setting, the pattern of a request that
// writes and audits. Through the pool, `writers` tasks run concurrently on the runtime's workers (all
// passing the write gate); the direct run executes the same total number of transactions one after
// another on a single connection. Failed statements are counted; the expected count is 0.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "platform/sqlite/pool.hpp"
#include "storage/database.hpp"

namespace {
using namespace qm;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kInsertAudit =
    "INSERT INTO audit_log (request_id, timestamp, operation, actor_type, hmac) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kUpsertSetting =
    "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = excluded.value";

std::expected<void, db::DbError> one_transaction_body(db::Connection& c, int writer, int i) {
  auto ins = c.prepare(kInsertAudit);
  if (!ins) return std::unexpected(ins.error());
  auto r = ins->bind(1, fmt::format("req-{}-{}", writer, i))
               .bind(2, "2026-01-01T00:00:00+00:00")
               .bind(3, "kv_write")
               .bind(4, "api_token")
               .bind(5, std::string(64, 'a'))
               .exec();
  if (!r) return std::unexpected(r.error());
  auto up = c.prepare(kUpsertSetting);
  if (!up) return std::unexpected(up.error());
  auto u = up->bind(1, fmt::format("bench_{}", writer)).bind(2, std::to_string(i)).exec();
  if (!u) return std::unexpected(u.error());
  return {};
}

template <class T>
T wait(boost::asio::awaitable<T> aw) {
  return boost::asio::co_spawn(rt::next_context(), std::move(aw), boost::asio::use_future).get();
}

std::shared_ptr<db::Pool> fresh_database(const std::filesystem::path& path) {
  std::filesystem::remove(path);
  auto pool = wait(storage::open_database(path));
  if (!pool) {
    fmt::print(stderr, "open failed: {}\n", pool.error().message);
    std::exit(1);
  }
  if (auto m = wait(storage::run_migrations(**pool)); !m) {
    fmt::print(stderr, "migration failed: {}\n", m.error().message);
    std::exit(1);
  }
  return *pool;
}

}  // namespace

int main(int argc, char** argv) {
  const int writers = argc > 1 ? std::atoi(argv[1]) : 8;
  const int per_writer = argc > 2 ? std::atoi(argv[2]) : 50;
  const std::filesystem::path dir = argc > 3 ? argv[3] : std::filesystem::temp_directory_path();
  const int total = writers * per_writer;
  rt::start();

  // Through the pool: concurrent writers.
  const auto pool_path = dir / "qm-bench-pool.db";
  auto pool = fresh_database(pool_path);
  std::atomic<int> pool_failures{0};
  auto started = Clock::now();
  std::vector<std::future<void>> tasks;
  for (int w = 0; w < writers; ++w) {
    tasks.push_back(boost::asio::co_spawn(
        rt::next_context(),
        [&, w]() -> boost::asio::awaitable<void> {
          for (int i = 0; i < per_writer; ++i) {
            auto r = co_await pool->write([&](db::Connection& c) { return one_transaction_body(c, w, i); });
            if (!r) ++pool_failures;
          }
        },
        boost::asio::use_future));
  }
  for (auto& t : tasks) t.get();
  const double pool_s = std::chrono::duration<double>(Clock::now() - started).count();

  // Direct: the same statements on one connection, sequentially.
  const auto direct_path = dir / "qm-bench-direct.db";
  fresh_database(direct_path).reset();
  db::ConnectionOptions copts;
  copts.path = direct_path;
  auto conn = db::Connection::open(copts);
  if (!conn) {
    fmt::print(stderr, "open failed: {}\n", conn.error().message);
    return 1;
  }
  int direct_failures = 0;
  started = Clock::now();
  for (int w = 0; w < writers; ++w) {
    for (int i = 0; i < per_writer; ++i) {
      auto tx = db::Transaction::begin(**conn, db::Transaction::Mode::Immediate);
      if (!tx) {
        ++direct_failures;
        continue;
      }
      if (!one_transaction_body(**conn, w, i) || !tx->commit()) ++direct_failures;
    }
  }
  const double direct_s = std::chrono::duration<double>(Clock::now() - started).count();

  fmt::print("transactions: {} ({} writers x {}), 2 statements each\n", total, writers, per_writer);
  fmt::print("pool   ({} concurrent writers): {:9.1f} commits/s  failed statements: {}\n", writers, total / pool_s,
             pool_failures.load());
  fmt::print("direct (one connection):        {:9.1f} commits/s  failed statements: {}\n", total / direct_s,
             direct_failures);
  conn->reset();
  pool.reset();
  std::filesystem::remove(pool_path);
  std::filesystem::remove(direct_path);
  rt::stop();
  return pool_failures.load() + direct_failures == 0 ? 0 : 1;
}
