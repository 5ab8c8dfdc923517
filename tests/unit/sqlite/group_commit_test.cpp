// Group commit at the write gate: writes queued behind the gate share one transaction, one savepoint
// each, and are answered only once it has committed.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "platform/sqlite/pool.hpp"
#include "unit/sqlite/support.hpp"

namespace qm::db {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using Outcome = std::expected<void, DbError>;

awaitable<bool> eventually(std::function<bool()> pred) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < 2500 && !pred(); ++i) {
    t.expires_after(2ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return pred();
}

Outcome exec(Connection& c, std::string_view sql, std::int64_t v) {
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(st.error());
  auto n = st->bind(1, v).exec();
  if (!n) return std::unexpected(n.error());
  return {};
}

Outcome insert(Connection& c, std::int64_t v) {
  return exec(c, "INSERT INTO t (v) VALUES (?1)", v);
}

std::expected<std::int64_t, DbError> count_rows(Connection& c) {
  auto st = c.prepare("SELECT count(*) AS n FROM t");
  if (!st) return std::unexpected(st.error());
  auto n = st->first([](const Statement& s) { return s.int64("n"); });
  if (!n) return std::unexpected(n.error());
  return n->value_or(-1);
}

// Starts `body` as the HTTP/2 streams start a handler: in a chain bound to its own reset signal,
// cancelled by a terminal signal only, and never thrown at by a wait.
void spawn_handler(asio::io_context& ctx, asio::cancellation_signal& reset, std::function<awaitable<void>()> body) {
  asio::co_spawn(
      ctx,
      [body = std::move(body)]() -> awaitable<void> {
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await asio::this_coro::reset_cancellation_state(
            asio::enable_terminal_cancellation(),
            [](asio::cancellation_type) { return asio::cancellation_type::none; });
        co_await body();
      },
      asio::bind_cancellation_slot(reset.slot(), asio::detached));
}

class GroupCommitTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_ = open(options()); }

  PoolOptions options() {
    PoolOptions o;
    o.path = dir_ / "group.db";
    return o;
  }
  std::shared_ptr<Pool> open(PoolOptions o) {
    auto p = test::run(ctx_, Pool::open(std::move(o)));
    EXPECT_TRUE(p) << (p ? "" : p.error().message);
    if (!p) return nullptr;
    auto made = test::run(ctx_, (*p)->write([](Connection& c) {
      return c.execute_script(
          "CREATE TABLE IF NOT EXISTS t (v INTEGER UNIQUE);"
          "CREATE TABLE IF NOT EXISTS parent (id INTEGER PRIMARY KEY);"
          "CREATE TABLE IF NOT EXISTS child (pid INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY "
          "DEFERRED)");
    }));
    EXPECT_TRUE(made);
    return *p;
  }

  // What a separate connection sees of t: only committed rows.
  std::set<std::int64_t> committed() {
    ConnectionOptions o;
    o.path = dir_ / "group.db";
    auto c = Connection::open(o);
    if (!c) return {-1};
    auto st = (*c)->prepare("SELECT v FROM t");
    if (!st) return {-1};
    auto rows = st->collect([](const Statement& s) { return s.int64("v"); });
    if (!rows) return {-1};
    return {rows->begin(), rows->end()};
  }

  // Runs every closure through write() at once. With `hold_gate`, the gate is held until all of them
  // are queued behind it, so the first one's group takes the others.
  template <class R>
  std::vector<R> run_writes(const std::vector<std::function<R(Connection&)>>& fns, bool hold_gate = true) {
    std::vector<std::optional<R>> out(fns.size());
    std::size_t finished = 0;
    test::run(ctx_, [&]() -> awaitable<void> {
      std::optional<WriteTicket> ticket;
      if (hold_gate) ticket.emplace(co_await pool_->enter_write_gate());
      for (std::size_t i = 0; i < fns.size(); ++i) {
        asio::co_spawn(
            ctx_,
            [&, i]() -> awaitable<void> {
              out[i].emplace(co_await pool_->write(fns[i]));
              ++finished;
            },
            asio::detached);
      }
      if (hold_gate) {
        EXPECT_TRUE(co_await eventually([&] { return pool_->stats().writers_waiting == fns.size(); }));
        ticket.reset();
      }
      EXPECT_TRUE(co_await eventually([&] { return finished == fns.size(); }));
    }());
    std::vector<R> results;
    for (auto& r : out) results.push_back(r ? std::move(*r) : R(std::unexpected(DbError("did not finish"))));
    return results;
  }

  test::TempDir dir_;
  asio::io_context ctx_{1};
  std::shared_ptr<Pool> pool_;
};

TEST_F(GroupCommitTest, AFailingClosureInTheMiddleLeavesItsNeighboursCommitted) {
  std::vector<std::uint64_t> connections(5);
  std::vector<std::set<std::int64_t>> seen(5);
  std::vector<std::function<Outcome(Connection&)>> fns;
  for (int i = 0; i < 5; ++i) {
    fns.push_back([&, i](Connection& c) -> Outcome {
      connections[i] = c.id();
      seen[i] = committed();
      if (auto r = insert(c, i); !r) return r;
      if (i == 2) return insert(c, 0);  // the first closure's row, in the same transaction: UNIQUE fails
      return {};
    });
  }
  auto results = run_writes(fns);
  for (int i = 0; i < 5; ++i) {
    if (i == 2) {
      ASSERT_FALSE(results[i]);
      EXPECT_EQ(results[i].error().message, "UNIQUE constraint failed: t.v");
    } else {
      EXPECT_TRUE(results[i]) << i << ": " << results[i].error().message;
    }
    // One transaction on one connection: nothing was committed while any closure of it ran.
    EXPECT_EQ(connections[i], connections[0]);
    EXPECT_TRUE(seen[i].empty()) << i;
  }
  EXPECT_EQ(committed(), (std::set<std::int64_t>{0, 1, 3, 4}));  // the failing closure's own row is gone
}

TEST_F(GroupCommitTest, AGroupThatDoesNotCommitFailsEveryClosure) {
  struct Case {
    const char* name;
    std::function<Outcome(Connection&)> culprit;
    std::string error;
  };
  const std::vector<Case> cases = {
      // A deferred foreign-key violation: every statement succeeds, the COMMIT fails.
      {"failed commit", [](Connection& c) { return exec(c, "INSERT INTO child (pid) VALUES (?1)", 99); },
       "FOREIGN KEY constraint failed"},
      // The transaction is gone when the closure returns (as after SQLite's own rollback on an error).
      {"transaction ended", [](Connection& c) { return c.execute_script("ROLLBACK"); },
       "the write transaction ended before its commit"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::function<Outcome(Connection&)>> fns;
    for (int i = 0; i < 4; ++i) {
      fns.push_back([&, i](Connection& c) -> Outcome {
        if (auto r = insert(c, 100 + i); !r) return r;
        return i == 1 ? k.culprit(c) : Outcome{};
      });
    }
    auto results = run_writes(fns);
    for (const auto& r : results) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, k.error);
    }
    EXPECT_TRUE(committed().empty());
    // The connection is clean for the next writer.
    EXPECT_TRUE(test::run(ctx_, pool_->write([](Connection& c) { return insert(c, 7); })));
    EXPECT_EQ(committed(), (std::set<std::int64_t>{7}));
    ASSERT_TRUE(
        test::run(ctx_, pool_->write([](Connection& c) { return c.execute_script("DELETE FROM t"); })));
  }
}

TEST_F(GroupCommitTest, ResultsAreReleasedOnlyAfterTheCommit) {
  std::atomic<bool> last_ran{false};
  constexpr int kWriters = 6;
  std::vector<std::function<Outcome(Connection&)>> fns;
  for (int i = 0; i < kWriters; ++i) {
    fns.push_back([&, i](Connection& c) -> Outcome {
      auto r = insert(c, i);
      if (i == kWriters - 1) {
        std::this_thread::sleep_for(30ms);  // the earlier closures are finished and must still wait
        last_ran = true;
      }
      return r;
    });
  }
  // Each caller checks, as soon as it has its answer, that the whole group is durable.
  std::vector<bool> complete_when_answered(kWriters, false);
  std::size_t finished = 0;
  test::run(ctx_, [&]() -> awaitable<void> {
    std::optional<WriteTicket> ticket(co_await pool_->enter_write_gate());
    for (int i = 0; i < kWriters; ++i) {
      asio::co_spawn(
          ctx_,
          [&, i]() -> awaitable<void> {
            auto r = co_await pool_->write(fns[i]);
            complete_when_answered[i] = r && last_ran && committed().size() == kWriters;
            ++finished;
          },
          asio::detached);
    }
    EXPECT_TRUE(co_await eventually([&] { return pool_->stats().writers_waiting == kWriters; }));
    ticket.reset();
    EXPECT_TRUE(co_await eventually([&] { return finished == kWriters; }));
  }());
  for (int i = 0; i < kWriters; ++i) EXPECT_TRUE(complete_when_answered[i]) << i;
}

TEST_F(GroupCommitTest, AGroupTakesAtMostTheLimit) {
  constexpr std::size_t kWriters = kWriteGroupLimit + 36;
  std::vector<std::size_t> seen(kWriters);
  std::vector<std::function<Outcome(Connection&)>> fns;
  for (std::size_t i = 0; i < kWriters; ++i) {
    fns.push_back([&, i](Connection& c) -> Outcome {
      seen[i] = committed().size();
      return insert(c, static_cast<std::int64_t>(i));
    });
  }
  auto results = run_writes(fns);
  for (std::size_t i = 0; i < kWriters; ++i) {
    EXPECT_TRUE(results[i]) << i;
    EXPECT_EQ(seen[i], i < kWriteGroupLimit ? 0u : kWriteGroupLimit) << i;
  }
  EXPECT_EQ(committed().size(), kWriters);
}

// Writes that join a group waiting in its batching window: each write's row and audit row commit
// together or not at all, one failed write leaves the rest of its group committed, and a group
// whose COMMIT fails keeps nothing of anyone. The group waits either as a task that took the free
// gate, or chained on the connection of the group before it, which ended with a writer queued.
TEST_F(GroupCommitTest, WritesJoiningAnOpenWindowCommitWithTheirAuditRowsOrNotAtAll) {
  auto o = options();
  // A window far longer than the joins take: it closes because the group is full, not on the clock.
  o.write_window_percent = 1000000;
  o.write_window_max = std::chrono::seconds(10);
  // A row and its audit row, as a request's data step and its companion audit row.
  auto row_and_audit = [](Connection& c, std::int64_t v, std::int64_t audit) -> Outcome {
    if (auto r = insert(c, v); !r) return r;
    return exec(c, "INSERT INTO audit (v) VALUES (?1)", audit);
  };
  auto audited = [&]() -> std::set<std::int64_t> {
    auto rows = test::run(ctx_, pool_->read([](Connection& c) {
      auto st = c.prepare("SELECT v FROM audit");
      if (!st) return std::expected<std::vector<std::int64_t>, DbError>(std::unexpected(st.error()));
      return st->collect([](const Statement& s) { return s.int64("v"); });
    }));
    if (!rows) return {-1};
    return {rows->begin(), rows->end()};
  };
  struct Case {
    const char* name;
    std::function<Outcome(Connection&, std::int64_t)> culprit;  // the third write of the group
    std::string error;                                           // the culprit's answer
    bool others_commit;
  };
  const std::vector<Case> cases = {
      // Its row goes in, its audit row collides with the second write's: its row is rolled back too.
      {"one write fails", [&](Connection& c, std::int64_t v) { return row_and_audit(c, v, v - 1); },
       "UNIQUE constraint failed: audit.v", true},
      // A deferred foreign-key violation: the COMMIT fails, for every write of the group.
      {"the commit fails",
       [&](Connection& c, std::int64_t v) -> Outcome {
         if (auto r = row_and_audit(c, v, v); !r) return r;
         return exec(c, "INSERT INTO child (pid) VALUES (?1)", 99);
       },
       "FOREIGN KEY constraint failed", false},
  };
  std::int64_t next = 0;
  for (const bool chained : {false, true}) {
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(chained ? "chained, " : "leader, ") + k.name);
      // The leader's window expects as many writes as the group before it held.
      const int group = chained ? static_cast<int>(kWriteGroupLimit) : 5;
      pool_ = open(o);  // a pool whose last group was alone
      ASSERT_TRUE(test::run(ctx_, pool_->write([](Connection& c) {
        return c.execute_script("CREATE TABLE IF NOT EXISTS audit (v INTEGER UNIQUE)");
      })));
      std::vector<std::function<Outcome(Connection&)>> primers;
      for (int i = 0; i < group; ++i) {
        primers.push_back([&, v = next++](Connection& c) { return row_and_audit(c, 1000 + v, 1000 + v); });
      }
      std::set<std::int64_t> before;
      if (!chained) {
        for (const auto& r : run_writes(primers)) ASSERT_TRUE(r) << r.error().message;
        before = committed();
        ASSERT_EQ(audited(), before);
      }

      std::vector<std::int64_t> values(group);
      std::vector<std::uint64_t> connections(group);
      std::vector<std::set<std::int64_t>> seen(group);
      std::vector<std::optional<Outcome>> results(group), primed(chained ? group : 0);
      test::run(ctx_, [&]() -> awaitable<void> {
        auto start = [&](int i) {
          values[i] = next++;
          asio::co_spawn(
              ctx_,
              [&, i]() -> awaitable<void> {
                results[i].emplace(co_await pool_->write([&, i](Connection& c) -> Outcome {
                  connections[i] = c.id();
                  seen[i] = committed();
                  return i == 2 ? k.culprit(c, values[i]) : row_and_audit(c, values[i], values[i]);
                }));
              },
              asio::detached);
        };
        if (chained) {
          // A full group of primers with the first write queued behind it: that group ends with a
          // writer queued, and the next group waits in its window on the same connection.
          std::optional<WriteTicket> ticket(co_await pool_->enter_write_gate());
          for (int p = 0; p < group; ++p) {
            asio::co_spawn(
                ctx_, [&, p]() -> awaitable<void> { primed[p].emplace(co_await pool_->write(primers[p])); },
                asio::detached);
          }
          start(0);
          EXPECT_TRUE(co_await eventually([&] { return pool_->stats().writers_waiting == primers.size() + 1; }));
          ticket.reset();
          EXPECT_TRUE(co_await eventually([&] {
            return pool_->stats().window_open &&
                   std::all_of(primed.begin(), primed.end(), [](const auto& r) { return r.has_value(); });
          }));
          before = committed();
        } else {
          start(0);  // the leader: it takes the free gate and waits in its window
          EXPECT_TRUE(co_await eventually([&] { return pool_->stats().window_open; }));
        }
        for (int i = 1; i < group; ++i) start(i);
        EXPECT_TRUE(co_await eventually([&] {
          return std::all_of(results.begin(), results.end(), [](const auto& r) { return r.has_value(); });
        }));
      }());
      for (const auto& r : primed) ASSERT_TRUE(r && *r);

      std::set<std::int64_t> expected = before;
      for (int i = 0; i < group; ++i) {
        ASSERT_TRUE(results[i]);
        // One transaction on one connection, in which nothing had been committed yet.
        EXPECT_EQ(connections[i], connections[0]) << i;
        EXPECT_EQ(seen[i], before) << i;
        if (i == 2 || !k.others_commit) {
          ASSERT_FALSE(*results[i]) << i;
          EXPECT_EQ(results[i]->error().message, k.error) << i;
        } else {
          EXPECT_TRUE(*results[i]) << i << ": " << results[i]->error().message;
          expected.insert(values[i]);
        }
      }
      EXPECT_EQ(committed(), expected);
      EXPECT_EQ(audited(), expected);
    }
  }
}

// 64 concurrent readers of a secret limited to 5 reads, with the statements of a counted read: exactly
// 5 get the value, in one group behind the gate and with the writers arriving as they come.
TEST_F(GroupCommitTest, ReadLimitIsExactWith64Readers) {
  using Read = std::expected<std::optional<std::int64_t>, DbError>;
  ASSERT_TRUE(test::run(ctx_, pool_->write([](Connection& c) {
    return c.execute_script(
        "CREATE TABLE s (id INTEGER PRIMARY KEY, value INTEGER, max_reads INTEGER, read_count INTEGER NOT "
        "NULL, destroyed INTEGER NOT NULL)");
  })));
  std::function<Read(Connection&)> counted_read = [](Connection& c) -> Read {
    auto sel = c.prepare("SELECT id, value, max_reads, read_count FROM s WHERE destroyed = 0 LIMIT 1");
    if (!sel) return std::unexpected(sel.error());
    if (auto more = sel->step(); !more || !*more) {
      if (!more) return std::unexpected(more.error());
      return std::optional<std::int64_t>{};
    }
    const std::int64_t id = sel->int64("id").value_or(0), value = sel->int64("value").value_or(0);
    const std::int64_t max = sel->int64("max_reads").value_or(0),
                       n = sel->int64("read_count").value_or(0) + 1;
    sel->reset();
    auto upd = c.prepare(n >= max ? "UPDATE s SET read_count = ?1, destroyed = 1, value = NULL WHERE id = ?2"
                                  : "UPDATE s SET read_count = ?1 WHERE id = ?2");
    if (!upd) return std::unexpected(upd.error());
    if (auto done = upd->bind(1, n).bind(2, id).exec(); !done) return std::unexpected(done.error());
    return std::optional<std::int64_t>(value);
  };
  for (bool hold_gate : {true, false}) {
    SCOPED_TRACE(hold_gate ? "one group" : "as they come");
    ASSERT_TRUE(test::run(ctx_, pool_->write([](Connection& c) {
      return c.execute_script("DELETE FROM s; INSERT INTO s VALUES (1, 42, 5, 0, 0)");
    })));
    auto results = run_writes(std::vector<std::function<Read(Connection&)>>(64, counted_read), hold_gate);
    int values = 0, empty = 0;
    for (const auto& r : results) {
      ASSERT_TRUE(r) << r.error().message;
      if (*r) {
        EXPECT_EQ(**r, 42);
        ++values;
      } else {
        ++empty;
      }
    }
    EXPECT_EQ(values, 5);
    EXPECT_EQ(empty, 59);
  }
}

// A writer the gate passes to but that ends before its own work (here: no connection in time) runs
// nothing of the others: the writer after it leads the next group.
TEST_F(GroupCommitTest, ALeaderEndedBeforeItsWorkLeavesTheQueueToTheNext) {
  auto o = options();
  o.max_connections = 1;
  o.acquire_timeout = 100ms;
  pool_ = open(o);
  std::optional<Outcome> first, second;
  test::run(ctx_, [&]() -> awaitable<void> {
    auto held = co_await pool_->acquire();  // the only connection
    EXPECT_TRUE(held);
    std::optional<WriteTicket> ticket(co_await pool_->enter_write_gate());
    asio::co_spawn(
        ctx_,
        [&]() -> awaitable<void> {
          first.emplace(co_await pool_->write([](Connection& c) { return insert(c, 1); }));
          held->release();
        },
        asio::detached);
    asio::co_spawn(
        ctx_,
        [&]() -> awaitable<void> {
          second.emplace(co_await pool_->write([](Connection& c) { return insert(c, 2); }));
        },
        asio::detached);
    EXPECT_TRUE(co_await eventually([&] { return pool_->stats().writers_waiting == 2; }));
    ticket.reset();
    EXPECT_TRUE(co_await eventually([&] { return first && second; }));
  }());
  ASSERT_TRUE(first && second);
  ASSERT_FALSE(*first);
  EXPECT_EQ(first->error().message, kPoolTimeoutText);
  EXPECT_TRUE(*second);
  EXPECT_EQ(committed(), (std::set<std::int64_t>{2}));
}

// A handler whose write another task's group runs, reset once that group has taken the write: the
// handler's later blocking steps still run, and it answers.
TEST_F(GroupCommitTest, AResetAfterTheGroupTookAWriteNeverCutsItsHandlersNextStep) {
  asio::cancellation_signal reset;
  std::promise<void> reset_sent;
  auto reset_seen = reset_sent.get_future();
  std::optional<Outcome> written;
  std::optional<std::expected<std::int64_t, DbError>> next_step;
  bool cancelled = false;
  test::run(ctx_, [&]() -> awaitable<void> {
    std::optional<WriteTicket> ticket(co_await pool_->enter_write_gate());
    // The next group's leader.
    asio::co_spawn(
        ctx_, [&]() -> awaitable<void> { (void)co_await pool_->write([](Connection& c) { return insert(c, 1); }); },
        asio::detached);
    spawn_handler(ctx_, reset, [&]() -> awaitable<void> {
      try {
        written.emplace(co_await pool_->write([&](Connection& c) -> Outcome {
          // The leader's group runs this: the stream is reset now, on the handler's own executor.
          asio::post(ctx_, [&] {
            reset.emit(asio::cancellation_type::terminal);
            reset_sent.set_value();
          });
          reset_seen.wait();
          return insert(c, 2);
        }));
        next_step.emplace(co_await pool_->read(count_rows));
      } catch (const rt::Cancelled&) {
        cancelled = true;
      }
    });
    EXPECT_TRUE(co_await eventually([&] { return pool_->stats().writers_waiting == 2; }));
    ticket.reset();
    EXPECT_TRUE(co_await eventually([&] { return next_step || cancelled; }));
  }());
  EXPECT_FALSE(cancelled) << "the handler was cut off after its write committed";
  ASSERT_TRUE(written && *written);
  ASSERT_TRUE(next_step && *next_step);
  EXPECT_EQ(**next_step, 2);
}

// A reset before a handler reaches the pool still ends it there: each entry throws Cancelled and
// runs nothing.
TEST_F(GroupCommitTest, AResetBeforeTheGateEndsTheHandlerThereAndRunsNothing) {
  using Entry = std::function<awaitable<void>()>;
  const std::vector<std::pair<const char*, Entry>> entries = {
      {"write", [&]() -> awaitable<void> { (void)co_await pool_->write([](Connection& c) { return insert(c, 3); }); }},
      {"read", [&]() -> awaitable<void> { (void)co_await pool_->read(count_rows); }},
      {"gate", [&]() -> awaitable<void> { (void)co_await pool_->enter_write_gate(); }},
      {"acquire", [&]() -> awaitable<void> { (void)co_await pool_->acquire(); }},
  };
  for (const auto& [name, entry] : entries) {
    SCOPED_TRACE(name);
    asio::cancellation_signal reset;
    bool cancelled = false, ran = false;
    test::run(ctx_, [&]() -> awaitable<void> {
      std::optional<WriteTicket> ticket(co_await pool_->enter_write_gate());
      spawn_handler(ctx_, reset, [&]() -> awaitable<void> {
        asio::steady_timer later(co_await asio::this_coro::executor, 5ms);
        co_await later.async_wait(asio::as_tuple(asio::use_awaitable));  // the reset comes meanwhile
        try {
          co_await entry();
          ran = true;
        } catch (const rt::Cancelled&) {
          cancelled = true;
        }
      });
      reset.emit(asio::cancellation_type::terminal);
      ticket.reset();
      EXPECT_TRUE(co_await eventually([&] { return cancelled || ran; }));
    }());
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(ran);
    EXPECT_EQ(pool_->stats().writers_waiting, 0u);
  }
  EXPECT_TRUE(committed().empty());
}

}  // namespace
}  // namespace qm::db
