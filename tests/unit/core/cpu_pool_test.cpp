/*
 * Checks that blocking work given to the CPU pool runs away from the calling coroutine's thread,
 * and that its result or exception comes back to that coroutine. It also covers a chain cancelled
 * before its first blocking step, and stopping the runtime while work is running. The tests share
 * one process-wide runtime; the first two leave it running, and the last stops it before starting
 * its own. Coroutines capture test locals by reference, so each test waits for their futures, or
 * for stop(), before those locals disappear.
 */
#include "platform/core/cpu_pool.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/core/cpus.hpp"
#include "platform/core/runtime.hpp"
#include "unit/support/runtime_stop.hpp"

namespace {

TEST(CpuPool, WorkRunsOffTheCallerAtMostPoolSizeAtOnceAndResumesTheCaller) {
  qm::rt::start(2, 2);
  const std::size_t size = qm::rt::cpu_pool_size();
  EXPECT_GE(size, 1u);
  EXPECT_LE(size, qm::rt::usable_cpus());

  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::vector<std::future<bool>> tasks;
  // More tasks than the pool can hold at once: with a size of 2, seven tasks compete, so a missing
  // limit would show in `most`.
  for (std::size_t i = 0; i < 3 * size + 1; ++i) {
    tasks.push_back(boost::asio::co_spawn(
        qm::rt::next_context(),
        [&]() -> boost::asio::awaitable<bool> {
          const auto caller = std::this_thread::get_id();
          std::thread::id worker;
          int v = co_await qm::rt::cpu_bound([&] {
            worker = std::this_thread::get_id();
            int now = ++running;
            // Raises `most` to `now` unless it is already as high. A failed exchange reloads
            // `seen`: with now = 3 and seen = 2, if another thread stores 4 first, `seen` becomes
            // 4 and the loop ends without lowering the maximum.
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            // Keeps each job in the pool long enough for others to overlap with it.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            --running;
            return 7;
          });
          co_return v == 7 && worker != caller && std::this_thread::get_id() == caller;
        },
        boost::asio::use_future));
  }
  for (auto& t : tasks) EXPECT_TRUE(t.get());
  EXPECT_LE(static_cast<std::size_t>(most.load()), size);
  EXPECT_GE(most.load(), 1);
}

TEST(CpuPool, ExceptionsReachTheCallerAndACancelledChainRunsNothing) {
  qm::rt::start(2, 2);
  auto thrown = boost::asio::co_spawn(
      qm::rt::next_context(),
      []() -> boost::asio::awaitable<bool> {
        try {
          co_await qm::rt::run_cpu_bound([] { throw std::runtime_error("x"); });
        } catch (const std::runtime_error&) {
          co_return true;
        }
        co_return false;
      },
      boost::asio::use_future);
  EXPECT_TRUE(thrown.get());

  // A chain whose cancellation was emitted before its first blocking step: Cancelled, nothing run.
  auto& ctx = qm::rt::next_context();
  // Must outlive the coroutine bound to its slot, which the wait on `cancelled` ensures.
  boost::asio::cancellation_signal signal;
  std::atomic<bool> ran{false};
  std::promise<void> waiting;
  auto cancelled = boost::asio::co_spawn(
      ctx,
      [&]() -> boost::asio::awaitable<bool> {
        co_await boost::asio::this_coro::throw_if_cancelled(false);  // as the HTTP/2 codec runs handlers
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::seconds(30));
        waiting.set_value();
        try {
          // The thirty seconds are only an upper bound. The emitted signal ends the wait early,
          // and the resulting error is swallowed so that the chain reaches run_cpu_bound already
          // cancelled.
          co_await timer.async_wait(boost::asio::use_awaitable);
        } catch (const boost::system::system_error&) {
        }
        try {
          co_await qm::rt::run_cpu_bound([&] { ran = true; });
        } catch (const qm::rt::Cancelled&) {
          co_return true;
        }
        co_return false;
      },
      boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::use_future));
  waiting.get_future().wait();
  // A cancellation signal is not thread-safe, so it is emitted on the coroutine's own context
  // instead of from the test thread.
  boost::asio::post(ctx, [&] { signal.emit(boost::asio::cancellation_type::terminal); });
  EXPECT_TRUE(cancelled.get());
  EXPECT_FALSE(ran.load());
}


// A derivation still running when the runtime stops ends before stop() returns, and its caller's
// frame is destroyed with the contexts instead of being resumed on one already gone (the
// AddressSanitizer build shows the difference). The work waits at most kReleaseWait for the
// release that comes only after stop() has returned, so a stop that did not wait for it would let
// it resume afterwards.
TEST(CpuPool, StopWaitsForWorkStillRunningAndTheRuntimeStartsAgain) {
  constexpr auto kReleaseWait = std::chrono::milliseconds(300);
  // Earlier tests may have left the runtime running. When this test runs alone, this call comes
  // before any start.
  qm::rt::stop();
  qm::rt::start(2, 2);
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> resumed{false};
  boost::asio::co_spawn(
      qm::rt::next_context(),
      [&]() -> boost::asio::awaitable<void> {
        co_await qm::rt::run_cpu_bound([&] {
          started.set_value();
          // The wait has to be limited: stop() waits for this work, and the release comes only
          // after stop(), so an unlimited wait would deadlock.
          released.wait_for(kReleaseWait);
        });
        resumed = true;
      },
      boost::asio::detached);
  // Makes sure the work is already on a pool thread; otherwise stop() might come before it began
  // and the test would prove nothing.
  started.get_future().wait();
  qm::rt::stop();
  release.set_value();
  EXPECT_FALSE(resumed);
  qm::rt::start(2, 2);
  auto again = boost::asio::co_spawn(
      qm::rt::next_context(),
      []() -> boost::asio::awaitable<int> { co_return co_await qm::rt::cpu_bound([] { return 7; }); },
      boost::asio::use_future);
  EXPECT_EQ(again.get(), 7);
}

}  // namespace
