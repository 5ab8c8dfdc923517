#pragma once
// Whether a long read in steps lets other users of the pool in between its steps.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <thread>

#include "platform/core/runtime.hpp"
#include "platform/sqlite/pool.hpp"
#include "storage/database.hpp"

namespace qm::test {

// Runs `walk(pool)` (a coroutine) on a pool of one connection over the file at `path`, beside a
// task that makes `reads` short reads through the same pool, one after another, the first once the
// walk has begun. Returns how many of those reads ended while the walk was still running. A walk
// that keeps its connection throughout lets none in; one that gives it back to a waiting task
// once a slice (db::kReadSlice) lets them all in, one a slice, when it lasts many more slices than
// there are reads. The runtime must be started.
template <class Walk>
std::size_t reads_during_walk(const std::filesystem::path& path, std::size_t reads, Walk walk) {
  db::PoolOptions o = storage::pool_options(path);
  o.max_connections = 1;
  auto opened = boost::asio::co_spawn(rt::next_context(), db::Pool::open(o), boost::asio::use_future).get();
  if (!opened) return 0;
  std::shared_ptr<db::Pool> pool = *opened;
  std::atomic<bool> begun{false}, walked{false};
  std::atomic<std::size_t> during{0};
  auto walking = boost::asio::co_spawn(
      rt::next_context(),
      [&]() -> boost::asio::awaitable<void> {
        begun = true;
        co_await walk(*pool);
        walked = true;
      },
      boost::asio::use_future);
  while (!begun) std::this_thread::yield();
  auto reading = boost::asio::co_spawn(
      rt::next_context(),
      [&]() -> boost::asio::awaitable<void> {
        for (std::size_t i = 0; i < reads; ++i) {
          auto one = co_await pool->read([](db::Connection& c) { return c.execute_script("SELECT 1"); });
          if (one && !walked) ++during;
        }
      },
      boost::asio::use_future);
  walking.get();
  reading.get();
  return during;
}

}  // namespace qm::test
