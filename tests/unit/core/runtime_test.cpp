#include "platform/core/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <thread>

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
