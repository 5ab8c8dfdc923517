// The worker threads of the runtime outlive a handler that throws.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "platform/core/runtime.hpp"
#include "unit/support/log_capture.hpp"
#include "unit/support/runtime_stop.hpp"

// Three handlers go to one context: the first and last record their thread, the middle one throws.
// Equal ids show that the thread itself survived and was not replaced.
TEST(RuntimeWorkers, ThrowingHandlerIsLoggedAndTheWorkerRunsOn) {
  qm::rt::start(2, 2);
  qm::test::LogCapture log;
  auto& ctx = qm::rt::next_context();
  std::promise<std::thread::id> before, after;
  boost::asio::post(ctx, [&] { before.set_value(std::this_thread::get_id()); });
  boost::asio::post(ctx, [] { throw std::runtime_error("boom"); });
  boost::asio::post(ctx, [&] { after.set_value(std::this_thread::get_id()); });
  auto done = after.get_future();
  // A lost worker makes the test fail after five seconds; a plain get() would wait for ever.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(done.get(), before.get_future().get());  // the same thread, still running
  EXPECT_TRUE(log.any(" WARN quillmere::runtime: task failed error=boom"));
}
