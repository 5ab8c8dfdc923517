#include "platform/core/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "unit/support/runtime_stop.hpp"

TEST(Runtime, BlockingWorkRunsOffTheCallingThreadAndResumesOnIt) {
  qm::rt::start(2, 2);
  auto& ctx = qm::rt::next_context();
  auto fut = boost::asio::co_spawn(
      ctx,
      []() -> boost::asio::awaitable<bool> {
        auto caller = std::this_thread::get_id();
        std::thread::id worker;
        int v = co_await qm::rt::blocking([&] {
          worker = std::this_thread::get_id();
          return 42;
        });
        co_return v == 42 && worker != caller && std::this_thread::get_id() == caller;
      },
      boost::asio::use_future);
  EXPECT_TRUE(fut.get());
}

TEST(Runtime, ExceptionsFromBlockingWorkReachTheCaller) {
  qm::rt::start(2, 2);
  auto fut = boost::asio::co_spawn(
      qm::rt::next_context(),
      []() -> boost::asio::awaitable<bool> {
        try {
          co_await qm::rt::run_blocking([] { throw std::runtime_error("x"); });
        } catch (const std::runtime_error&) {
          co_return true;
        }
        co_return false;
      },
      boost::asio::use_future);
  EXPECT_TRUE(fut.get());
}

// Counts the end of the coroutine frame that holds it.
struct CountsEnd {
  std::atomic<int>* ended;
  ~CountsEnd() { ++*ended; }
};

// Work still pending on every context when the runtime stops, each context's holding a socket of
// the other (an accept fills a socket of the context its connection will live on), is destroyed by
// stop; the AddressSanitizer build shows that nothing of a context is reached once it is gone. The
// runtime then starts again.
TEST(Runtime, StopDestroysWorkStillPendingAcrossContextsAndTheRuntimeStartsAgain) {
  namespace asio = boost::asio;
  qm::rt::stop();
  qm::rt::start(2, 2);
  std::atomic<int> ended{0};
  std::promise<void> waiting[4];
  asio::io_context& first = qm::rt::next_context();
  asio::io_context& second = qm::rt::next_context();
  ASSERT_NE(&first, &second);
  auto accept_and_wait = [&](asio::io_context& here, asio::io_context& there, std::promise<void>& accepting,
                             std::promise<void>& timing) {
    asio::co_spawn(
        here,
        [&]() -> asio::awaitable<void> {
          CountsEnd counts{&ended};
          asio::ip::tcp::acceptor acceptor(co_await asio::this_coro::executor,
                                           {asio::ip::address_v4::loopback(), 0});
          accepting.set_value();
          co_await acceptor.async_accept(there, asio::use_awaitable);
        },
        asio::detached);
    asio::co_spawn(
        here,
        [&]() -> asio::awaitable<void> {
          CountsEnd counts{&ended};
          asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
          timing.set_value();
          co_await timer.async_wait(asio::use_awaitable);
        },
        asio::detached);
  };
  accept_and_wait(first, second, waiting[0], waiting[1]);
  accept_and_wait(second, first, waiting[2], waiting[3]);
  // Each coroutine suspends in the handler that set its promise: a stopped context finishes the
  // handler it runs before its thread returns.
  for (auto& w : waiting) w.get_future().wait();
  qm::rt::stop();
  EXPECT_EQ(ended, 4);

  qm::rt::start(2, 2);
  auto fut = asio::co_spawn(
      qm::rt::next_context(),
      []() -> asio::awaitable<int> { co_return co_await qm::rt::blocking([] { return 7; }); },
      asio::use_future);
  EXPECT_EQ(fut.get(), 7);
}

// Every context has what its sockets and timers need once the runtime has started: with no
// descriptor left to the process, a listener's copy or a timer can still be made on any worker (a
// context that made its reactor only then would throw, and the server would end).
TEST(Runtime, EveryContextTakesSocketsAndTimersWithNoDescriptorLeft) {
  namespace asio = boost::asio;
  qm::rt::stop();
  qm::rt::start(3, 2);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit none_left{0, old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none_left), 0);
  std::string failed;
  for (std::size_t i = 0; i < qm::rt::worker_count(); ++i) {
    try {
      asio::ip::tcp::acceptor copy(qm::rt::context(i));
      asio::steady_timer timer(qm::rt::context(i));
    } catch (const std::exception& e) {
      failed += "context " + std::to_string(i) + ": " + e.what() + "\n";
    }
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(failed, "");
}
