#include "platform/sqlite/pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "unit/sqlite/support.hpp"

namespace qm::db {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Polls (bounded) until `pred` holds; the pool's state changes on other tasks.
template <class P>
awaitable<bool> eventually(P pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) co_return true;
    co_await sleep_for(2ms);
  }
  co_return pred();
}

class PoolTest : public ::testing::Test {
 protected:
  PoolOptions options(std::size_t max = 5) {
    PoolOptions o;
    o.path = dir_ / "pool.db";
    o.max_connections = max;
    return o;
  }
  std::shared_ptr<Pool> open(PoolOptions o) {
    auto p = test::run(ctx_, Pool::open(std::move(o)));
    EXPECT_TRUE(p) << (p ? "" : p.error().message);
    return p ? *p : nullptr;
  }
  test::TempDir dir_;
  asio::io_context ctx_{1};
};

TEST_F(PoolTest, OpenCreatesFileAndKeepsOneIdleConnection) {
  auto pool = open(options());
  ASSERT_TRUE(pool);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "pool.db"));
  auto s = pool->stats();
  EXPECT_EQ(s.size, 1u);
  EXPECT_EQ(s.idle, 1u);
  EXPECT_EQ(s.opened, 1u);
}

TEST_F(PoolTest, OpenFailsWithTheConnectionError) {
  auto o = options();
  o.path = dir_ / "no" / "such" / "dir" / "x.db";
  auto p = test::run(ctx_, Pool::open(o));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "unable to open database file");
}

// A read in steps lets the requests waiting for a connection go first between its slices, but
// waits for them no longer than kReadYieldMax a slice: beside readers that keep the queue of a
// one-connection pool full, it still ends, long before they would stop on their own.
TEST_F(PoolTest, ReadInStepsLetsWaitersGoFirstButIsNeverStarved) {
  auto pool = open(options(1));
  ASSERT_TRUE(pool);
  constexpr int kReaders = 3, kReadsEach = 200000, kSteps = 600;
  bool walked = false;
  int reads_while_walking = 0, capped = 0, steps = 0;
  for (int r = 0; r < kReaders; ++r) {
    asio::co_spawn(
        ctx_,
        [&]() -> awaitable<void> {
          int i = 0;
          for (; i < kReadsEach && !walked; ++i) {
            (void)co_await pool->read([](Connection& c) { return c.execute_script("SELECT 1"); });
            reads_while_walking += !walked;
          }
          capped += i == kReadsEach;
        },
        asio::detached);
  }
  auto done = test::run(ctx_, [&]() -> awaitable<std::expected<void, DbError>> {
    auto r = co_await pool->read_in_steps([&](Connection& c) -> std::expected<bool, DbError> {
      if (auto one = c.execute_script("SELECT 1"); !one) return std::unexpected(one.error());
      return ++steps < kSteps;
    });
    walked = true;
    co_return r;
  }());
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(steps, kSteps);
  EXPECT_EQ(capped, 0);
  EXPECT_GT(reads_while_walking, kSteps / 10);
}

TEST_F(PoolTest, WaitersAreServedInArrivalOrder) {
  auto pool = open(options(1));
  std::vector<int> order;
  auto done = test::run(ctx_, [&]() -> awaitable<bool> {
    auto held = co_await pool->acquire();
    if (!held) co_return false;
    for (int i = 0; i < 4; ++i) {
      asio::co_spawn(
          ctx_,
          [&, i]() -> awaitable<void> {
            auto lease = co_await pool->acquire();
            if (lease) order.push_back(i);
            co_await sleep_for(1ms);  // hold it across a suspension
          },
          asio::detached);
    }
    if (!co_await eventually([&] { return pool->stats().waiting == 4; })) co_return false;
    held->release();
    co_return co_await eventually([&] { return order.size() == 4; });
  }());
  EXPECT_TRUE(done);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(pool->stats().size, 1u);
}

TEST_F(PoolTest, AcquisitionGivesUpAtTheDeadlineWithThePoolsText) {
  auto o = options(2);
  o.acquire_timeout = 50ms;
  auto pool = open(o);
  auto result = test::run(ctx_, [&]() -> awaitable<std::string> {
    auto a = co_await pool->acquire();
    auto b = co_await pool->acquire();
    if (!a || !b) co_return std::string("could not hold two");
    auto c = co_await pool->acquire();
    if (c) co_return std::string("third acquisition succeeded");
    co_return c.error().message;
  }());
  EXPECT_EQ(result, "pool timed out while waiting for an open connection");
  auto s = pool->stats();
  EXPECT_EQ(s.waiting, 0u);
  EXPECT_EQ(s.idle, 2u);  // both given back; the timed-out waiter left the queue
  auto again = test::run(ctx_, pool->acquire());
  EXPECT_TRUE(again);
}

TEST_F(PoolTest, ConnectionPastItsLifetimeIsReplacedWithForeignKeysOn) {
  auto o = options(1);
  o.max_lifetime = 30ms;
  auto pool = open(o);
  auto first_id = test::run(ctx_, [&]() -> awaitable<std::uint64_t> {
    auto l = co_await pool->acquire();
    co_return l ? l->connection().id() : 0;
  }());
  std::this_thread::sleep_for(60ms);
  auto fk = test::run(ctx_, [&]() -> awaitable<std::pair<std::uint64_t, std::int64_t>> {
    auto l = co_await pool->acquire();
    if (!l) co_return std::pair<std::uint64_t, std::int64_t>{0, -1};
    auto id = l->connection().id();
    auto v = co_await rt::blocking([&]() -> std::int64_t {
      auto st = l->connection().prepare("PRAGMA foreign_keys");
      if (!st || !st->step().value_or(false)) return -1;
      return st->int64("foreign_keys").value_or(-1);
    });
    co_return std::pair{id, v};
  }());
  EXPECT_NE(fk.first, first_id);
  EXPECT_NE(fk.first, 0u);
  EXPECT_EQ(fk.second, 1);
  EXPECT_GE(pool->stats().closed, 1u);
}

// read() and write() test an idle connection in the same round trip as their own work; one that
// fails (here: past its lifetime) is closed and replaced before the work runs.
TEST_F(PoolTest, ReadAndWriteReplaceAConnectionThatFailsItsTest) {
  auto o = options(1);
  o.max_lifetime = 30ms;
  auto pool = open(o);
  auto id_of = [](Connection& c) -> std::expected<std::uint64_t, DbError> { return c.id(); };
  auto first = test::run(ctx_, pool->read(id_of));
  ASSERT_TRUE(first);
  std::this_thread::sleep_for(60ms);
  auto second = test::run(ctx_, pool->read(id_of));
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  std::this_thread::sleep_for(60ms);
  auto third = test::run(ctx_, pool->write(id_of));
  ASSERT_TRUE(third);
  EXPECT_NE(*third, *second);
  auto s = pool->stats();
  EXPECT_EQ(s.closed, 2u);
  EXPECT_EQ(s.size, 1u);
  EXPECT_EQ(s.idle, 1u);
}

// A connection retired by the work it ran (a write here, as a rotation does) is closed when it
// would next be handed out, and a new one serves the next read and write.
TEST_F(PoolTest, RetiredConnectionIsClosedInsteadOfReused) {
  auto pool = open(options(1));
  auto id_of = [](Connection& c) -> std::expected<std::uint64_t, DbError> { return c.id(); };
  auto retired = test::run(ctx_, pool->write([](Connection& c) -> std::expected<std::uint64_t, DbError> {
    c.retire();
    return c.id();
  }));
  ASSERT_TRUE(retired);
  auto read = test::run(ctx_, pool->read(id_of));
  ASSERT_TRUE(read);
  EXPECT_NE(*read, *retired);
  auto write = test::run(ctx_, pool->write(id_of));
  ASSERT_TRUE(write);
  EXPECT_EQ(*write, *read);
  auto s = pool->stats();
  EXPECT_EQ(s.closed, 1u);
  EXPECT_EQ(s.size, 1u);
}

TEST_F(PoolTest, IdleConnectionsAreReaped) {
  auto o = options();
  o.idle_timeout = 20ms;
  auto pool = open(o);
  std::this_thread::sleep_for(40ms);
  test::run(ctx_, pool->reap());
  auto s = pool->stats();
  EXPECT_EQ(s.size, 0u);
  EXPECT_EQ(s.closed, 1u);
  EXPECT_TRUE(test::run(ctx_, pool->acquire()));  // reopens on demand
}

TEST_F(PoolTest, ConcurrentWritersNeverCollide) {
  auto pool = open(options());
  auto created = test::run(ctx_, pool->write([](Connection& c) { return c.execute_script("CREATE TABLE t (v INTEGER)"); }));
  ASSERT_TRUE(created);
  constexpr int kWriters = 40;
  int failures = 0, finished = 0;
  test::run(ctx_, [&]() -> awaitable<bool> {
    for (int i = 0; i < kWriters; ++i) {
      asio::co_spawn(
          ctx_,
          [&, i]() -> awaitable<void> {
            // A read followed by a write in one transaction: deferred would hit SQLITE_BUSY on upgrade.
            auto r = co_await pool->write([i](Connection& c) -> std::expected<void, DbError> {
              auto n = c.prepare("SELECT count(*) AS n FROM t");
              if (!n) return std::unexpected(n.error());
              auto cnt = n->first([](const Statement& s) { return s.int64("n"); });
              if (!cnt) return std::unexpected(cnt.error());
              auto ins = c.prepare("INSERT INTO t VALUES (?1)");
              if (!ins) return std::unexpected(ins.error());
              auto done = ins->bind(1, i).exec();
              if (!done) return std::unexpected(done.error());
              return {};
            });
            if (!r) ++failures;
            ++finished;
          },
          asio::detached);
    }
    co_return co_await eventually([&] { return finished == kWriters; });
  }());
  EXPECT_EQ(finished, kWriters);
  EXPECT_EQ(failures, 0);
  auto count = test::run(ctx_, pool->read([](Connection& c) -> std::expected<std::int64_t, DbError> {
    auto st = c.prepare("SELECT count(*) AS n FROM t");
    if (!st) return std::unexpected(st.error());
    auto v = st->first([](const Statement& s) { return s.int64("n"); });
    if (!v) return std::unexpected(v.error());
    return v->value_or(-1);
  }));
  EXPECT_EQ(count.value(), kWriters);
}

TEST_F(PoolTest, WriteRollsBackWhenTheFunctionFails) {
  auto pool = open(options());
  ASSERT_TRUE(test::run(ctx_, pool->write([](Connection& c) { return c.execute_script("CREATE TABLE t (v)"); })));
  auto failed = test::run(ctx_, pool->write([](Connection& c) -> std::expected<void, DbError> {
    if (auto r = c.execute_script("INSERT INTO t VALUES (1)"); !r) return r;
    return std::unexpected(DbError("caller gave up"));
  }));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "caller gave up");
  auto count = test::run(ctx_, pool->read([](Connection& c) -> std::expected<std::int64_t, DbError> {
    auto st = c.prepare("SELECT count(*) AS n FROM t");
    auto v = st->first([](const Statement& s) { return s.int64("n"); });
    return v ? v->value_or(-1) : -1;
  }));
  EXPECT_EQ(count.value(), 0);
  EXPECT_EQ(pool->stats().idle, 1u);
}

// On a rollback-journal file a write that changes more pages than its connection's page cache holds
// spills them to the file and keeps the EXCLUSIVE lock until its COMMIT. The pool's readers wait for
// it past their busy timeout and answer after it; a lock held outside the pool still ends their wait
// with "database is locked" after the busy timeout.
TEST_F(PoolTest, ReadersWaitOutTheirPoolsLongWriteButNotALockHeldElsewhere) {
  using Count = std::expected<std::int64_t, DbError>;
  auto o = options();
  o.busy_timeout = 200ms;
  auto pool = open(o);
  ASSERT_TRUE(pool);
  ASSERT_TRUE(test::run(ctx_, pool->write([](Connection& c) {
    return c.execute_script("CREATE TABLE big (id INTEGER PRIMARY KEY, pad BLOB)");
  })));
  auto count = [](Connection& c) -> Count {
    auto st = c.prepare("SELECT count(*) AS n FROM big");
    if (!st) return std::unexpected(st.error());
    auto v = st->first([](const Statement& s) { return s.int64("n"); });
    if (!v) return std::unexpected(v.error());
    return v->value_or(-1);
  };
  // A connection outside the pool, which waits for no lock.
  auto outside = [&] {
    ConnectionOptions c;
    c.path = dir_ / "pool.db";
    c.busy_timeout = 0ms;
    return Connection::open(c);
  };
  constexpr int kRows = 400, kReaders = 3;
  std::atomic<bool> spilled{false};
  std::optional<std::expected<void, DbError>> written;
  std::vector<std::optional<Count>> reads(kReaders);
  test::run(ctx_, [&]() -> awaitable<void> {
    asio::co_spawn(
        ctx_,
        [&]() -> awaitable<void> {
          written.emplace(co_await pool->write([&](Connection& c) -> std::expected<void, DbError> {
            if (auto r = c.execute_script("PRAGMA cache_size = 16"); !r) return r;
            auto ins = c.prepare("INSERT INTO big (pad) VALUES (zeroblob(4096))");
            if (!ins) return std::unexpected(ins.error());
            for (int i = 0; i < kRows; ++i)
              if (auto r = ins->exec(); !r) return std::unexpected(r.error());
            // The cache was spilled: nobody else can read the file now.
            auto locked_out = outside();
            spilled = !locked_out && locked_out.error().message == "database is locked";
            std::this_thread::sleep_for(5 * o.busy_timeout);
            return c.execute_script("PRAGMA cache_size = -2000");
          }));
        },
        asio::detached);
    EXPECT_TRUE(co_await eventually([&] { return spilled.load() || written; }));
    for (int k = 0; k < kReaders; ++k) {
      asio::co_spawn(
          ctx_, [&, k]() -> awaitable<void> { reads[k].emplace(co_await pool->read(count)); }, asio::detached);
    }
    auto answered = [&] {
      return written && std::all_of(reads.begin(), reads.end(), [](const auto& r) { return r.has_value(); });
    };
    for (int i = 0; i < 2500 && !answered(); ++i) co_await sleep_for(2ms);  // the write takes 1 s
  }());
  ASSERT_TRUE(spilled) << "the write did not spill its cache";
  ASSERT_TRUE(written && *written) << (written ? written->error().message : "unfinished");
  for (const auto& r : reads) {
    ASSERT_TRUE(r && *r) << (r ? r->error().message : "unanswered");
    EXPECT_EQ(**r, kRows);  // answered after the commit
  }

  auto holder = outside();
  ASSERT_TRUE(holder);
  ASSERT_TRUE((*holder)->execute_script("BEGIN EXCLUSIVE"));
  auto refused = test::run(ctx_, pool->read(count));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "database is locked");
  (void)(*holder)->execute_script("ROLLBACK");
}

}  // namespace
}  // namespace qm::db
