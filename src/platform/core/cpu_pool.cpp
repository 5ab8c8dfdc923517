#include "platform/core/cpu_pool.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

#include "platform/core/cpus.hpp"
#include "platform/core/runtime.hpp"

namespace qm::rt {
namespace {

struct CpuPool {
  std::size_t size = usable_cpus();
  boost::asio::thread_pool threads{size};
};

// Created on first use and never destroyed: its threads end with the process, so no derivation
// still queued at exit can resume a caller whose executor is already gone.
CpuPool& cpu_pool() {
  static auto* pool = new CpuPool;
  return *pool;
}

}  // namespace

std::size_t cpu_pool_size() { return cpu_pool().size; }

boost::asio::awaitable<void> run_cpu_bound(std::function<void()> work) {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.slot().is_connected()) {
    if (state.cancelled() != boost::asio::cancellation_type::none) throw Cancelled();
    // The chain's blocking work begins now: later signals are filtered out.
    co_await boost::asio::this_coro::reset_cancellation_state(
        [](boost::asio::cancellation_type) { return boost::asio::cancellation_type::none; });
  }
  std::exception_ptr failure;
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [&](auto handler) {
        boost::asio::post(cpu_pool().threads, [&work, &failure, handler = std::move(handler)]() mutable {
          try {
            work();
          } catch (...) {
            failure = std::current_exception();
          }
          auto ex = boost::asio::get_associated_executor(handler);
          boost::asio::post(ex, std::move(handler));
        });
      },
      boost::asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qm::rt
