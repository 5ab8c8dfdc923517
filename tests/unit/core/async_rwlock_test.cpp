#include "platform/core/async_rwlock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;

namespace {

// Three io_contexts, each run by its own thread, so waiters live on different threads.
struct Contexts {
  std::vector<std::unique_ptr<asio::io_context>> ctx;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;

  explicit Contexts(int n) {
    for (int i = 0; i < n; ++i) {
      ctx.push_back(std::make_unique<asio::io_context>());
      guards.push_back(asio::make_work_guard(*ctx.back()));
    }
    for (auto& c : ctx) threads.emplace_back([&c] { c->run(); });
  }
  ~Contexts() {
    guards.clear();
    for (auto& c : ctx) c->stop();
    for (auto& t : threads) t.join();
  }
  asio::io_context& operator[](int i) { return *ctx[static_cast<std::size_t>(i)]; }
};

struct Journal {
  std::mutex m;
  std::vector<std::string> order;
  void add(std::string s) {
    std::lock_guard lk(m);
    order.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard lk(m);
    return order;
  }
};

// Polls `pred` for up to ~5 s; true once it holds.
template <class P>
bool eventually(P pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

void settle() {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

// A held writer; then readers R1, R2, writer W3, readers R4, R5 arrive in that order on three threads.
// R1 and R2 are admitted together; W3 waits for both; R4 and R5 wait for W3 even though readers hold
// the lock when they arrive (no overtaking), and are then admitted together.
TEST(AsyncRwLock, ServesWaitersInArrivalOrderAcrossThreads) {
  qm::AsyncRwLock lock;
  Journal journal;
  Contexts ctx(3);
  ASSERT_TRUE(lock.try_lock());

  const std::vector<std::pair<std::string, bool>> arrivals = {
      {"R1", false}, {"R2", false}, {"W3", true}, {"R4", false}, {"R5", false}};
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    auto [name, writer] = arrivals[i];
    asio::co_spawn(
        ctx[static_cast<int>(i % 3)],
        [&lock, &journal, name, writer]() -> asio::awaitable<void> {
          if (writer)
            co_await lock.lock();
          else
            co_await lock.lock_shared();
          journal.add(name);
        },
        asio::detached);
    ASSERT_TRUE(eventually([&] { return lock.waiting() == i + 1; }));
  }
  EXPECT_FALSE(lock.try_lock_shared());

  lock.unlock();
  ASSERT_TRUE(eventually([&] { return journal.get().size() == 2; }));
  settle();
  auto seen = journal.get();
  ASSERT_EQ(seen.size(), 2u);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"R1", "R2"}));
  EXPECT_FALSE(lock.try_lock_shared()) << "a reader must not overtake the waiting writer";

  lock.unlock_shared();
  settle();
  EXPECT_EQ(journal.get().size(), 2u) << "the writer waits for the last reader";
  lock.unlock_shared();
  ASSERT_TRUE(eventually([&] { return journal.get().size() == 3; }));
  EXPECT_EQ(journal.get()[2], "W3");
  settle();
  EXPECT_EQ(journal.get().size(), 3u);

  lock.unlock();
  ASSERT_TRUE(eventually([&] { return journal.get().size() == 5; }));
  seen = journal.get();
  std::sort(seen.begin(), seen.begin() + 2);  // admitted together: either order
  std::sort(seen.begin() + 3, seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"R1", "R2", "W3", "R4", "R5"}));
  EXPECT_EQ(lock.waiting(), 0u);
  lock.unlock_shared();
  lock.unlock_shared();
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

// Two writers queued behind readers are served one at a time, in arrival order.
TEST(AsyncRwLock, QueuedWritersAreExclusiveAndOrdered) {
  qm::AsyncRwLock lock;
  Journal journal;
  Contexts ctx(2);
  ASSERT_TRUE(lock.try_lock_shared());
  for (int i = 0; i < 2; ++i) {
    const std::string name = "W" + std::to_string(i);
    asio::co_spawn(
        ctx[i],
        [&lock, &journal, name]() -> asio::awaitable<void> {
          co_await lock.lock();
          journal.add(name);
        },
        asio::detached);
    ASSERT_TRUE(eventually([&] { return lock.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  lock.unlock_shared();
  ASSERT_TRUE(eventually([&] { return journal.get().size() == 1; }));
  settle();
  EXPECT_EQ(journal.get(), std::vector<std::string>{"W0"});
  lock.unlock();
  ASSERT_TRUE(eventually([&] { return journal.get().size() == 2; }));
  EXPECT_EQ(journal.get()[1], "W1");
  lock.unlock();
}

// Many coroutines on several threads mixing reads and writes: a writer never overlaps anyone, and
// every waiter is eventually served.
TEST(AsyncRwLock, MixedLoadKeepsExclusionAndCompletes) {
  qm::RwLocked<std::pair<int, int>> value(0, 0);  // writers keep both members equal
  std::atomic<int> readers{0}, writers{0}, violations{0};
  Contexts ctx(4);
  std::vector<std::future<void>> done;
  for (int t = 0; t < 4; ++t) {
    done.push_back(asio::co_spawn(
        ctx[t],
        [&, t]() -> asio::awaitable<void> {
          for (int i = 0; i < 300; ++i) {
            if ((i + t) % 4 == 0) {
              auto w = co_await value.write();
              if (writers.fetch_add(1) != 0 || readers.load() != 0) violations++;
              w->first++;
              w->second++;
              writers.fetch_sub(1);
            } else {
              auto r = co_await value.read();
              readers.fetch_add(1);
              if (writers.load() != 0 || r->first != r->second) violations++;
              readers.fetch_sub(1);
            }
          }
        },
        asio::use_future));
  }
  for (auto& f : done) ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(violations.load(), 0);
  asio::io_context local;
  auto fut = asio::co_spawn(
      local, [&]() -> asio::awaitable<int> { co_return (co_await value.read())->first; }, asio::use_future);
  local.run();
  EXPECT_EQ(fut.get(), 300);
}

// A moved guard releases exactly once; release() frees the lock early.
TEST(RwLocked, GuardsReleaseOnceAndGiveAccess) {
  qm::RwLocked<std::string> text("a");
  asio::io_context io;
  auto fut = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::string> {
        {
          auto w = co_await text.write();
          *w += "b";
          auto moved = std::move(w);
          moved->append("c");
        }
        auto r1 = co_await text.read();
        auto r2 = co_await text.read();  // readers share
        auto r3 = std::move(r1);
        r3.release();
        r2.release();
        auto w = co_await text.write();  // would never complete if a read hold leaked
        co_return *w;
      },
      asio::use_future);
  io.run();
  EXPECT_EQ(fut.get(), "abc");
}
