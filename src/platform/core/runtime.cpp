#include "platform/core/runtime.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/cpus.hpp"
#include "platform/core/log.hpp"
#include "platform/core/wipe.hpp"

namespace qm::rt {
namespace {

// The runtime's execution contexts, with the shutdown that their destructors would run made
// callable on its own (execution_context::shutdown is protected): stop() shuts every context down
// before it destroys any of them.
struct WorkerContext : boost::asio::io_context {
  WorkerContext() : io_context(1) {}
  using io_context::shutdown;
};
struct BlockingPool : boost::asio::thread_pool {
  using thread_pool::thread_pool;
  using thread_pool::shutdown;
};

struct Worker {
  WorkerContext context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{context.get_executor()};
  std::thread thread;
};

struct Runtime {
  std::vector<std::unique_ptr<Worker>> workers;
  std::unique_ptr<BlockingPool> pool;
  // CPU-bound work (cpu_pool.hpp): ended with the blocking pool, so that no derivation still
  // running at stop() can resume a caller on a context already destroyed.
  std::unique_ptr<BlockingPool> cpu;
  std::atomic<std::size_t> next{0};
};

std::mutex g_mutex;
Runtime* g_runtime = nullptr;

// A handler that throws ends only itself: the exception is logged and the context runs on, until
// it is stopped.
void run_worker(boost::asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      log::warn("quillmere::runtime", "task failed", {log::display("error", e.what())});
    } catch (...) {
      log::warn("quillmere::runtime", "task failed", {log::display("error", "unknown exception")});
    }
  }
}

Runtime& runtime() {
  if (g_runtime == nullptr) start();
  return *g_runtime;
}

}  // namespace

void start(std::size_t workers, std::size_t blocking_threads) {
  std::lock_guard lock(g_mutex);
  if (g_runtime != nullptr) return;
  std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  if (workers == 0) workers = usable_cpus();
  if (blocking_threads == 0) blocking_threads = std::max<std::size_t>(8, cores);
  auto* rt = new Runtime;
  rt->pool = std::make_unique<BlockingPool>(blocking_threads);
  rt->cpu = std::make_unique<BlockingPool>(usable_cpus());
  for (std::size_t i = 0; i < workers; ++i) {
    auto w = std::make_unique<Worker>();
    // A context makes its reactor (its epoll, timer and wake-up descriptors) for its first socket or
    // timer. Made here, before anything is served, a context never needs a descriptor afterwards:
    // one made lazily for the listener's copy on that worker would throw once the process is out
    // of descriptors, and end the server.
    { boost::asio::steady_timer reactor_made(w->context); }
    w->thread = std::thread([ctx = &w->context] { run_worker(*ctx); });
    rt->workers.push_back(std::move(w));
  }
  g_runtime = rt;
}

// The order matters because the contexts hold work of each other: an accept pending on one
// context holds the socket it will fill, which belongs to the context the connection will live on;
// a task on the blocking pool holds the frame of a coroutine of a worker context; and destroying a
// suspended coroutine's handler makes Asio post the unwinding of its frame to the frame's own
// context. Destroying the contexts one by one would let the first ones' pending work reach the
// services of contexts already gone. So:
//  1. No new work: the work guards go and every context and both pools are stopped, so each
//     thread returns once the handler it runs, if any, has ended.
//  2. Every thread is joined. From here nothing runs but this thread.
//  3. Every context is shut down, the pools first, while all of them still exist: a shutdown closes
//     its context's sockets, acceptors and timers and destroys every handler it still holds, and
//     with them the coroutine frames they own and those frames' I/O objects, whichever context
//     those belong to. A context shut down later still has its services, and one shut down earlier
//     ignores what is closed on it then.
//  4. What step 3 posted to a context already shut down (only the unwinding of frames: with every
//     reactor shut down, no closing can complete an operation any more) is run here until a pass
//     over all contexts finds nothing left. Running such a handler destroys its frames and runs no
//     code of theirs.
//  5. Only then are the contexts and the pool destroyed; their destructors find nothing left.
void stop() {
  std::lock_guard lock(g_mutex);
  if (g_runtime == nullptr) return;
  auto& rt = *g_runtime;
  for (auto& w : rt.workers) {
    w->guard.reset();
    w->context.stop();
  }
  rt.pool->stop();
  rt.cpu->stop();
  for (auto& w : rt.workers)
    if (w->thread.joinable()) w->thread.join();
  rt.pool->join();
  rt.cpu->join();
  rt.pool->shutdown();
  rt.cpu->shutdown();
  for (auto& w : rt.workers) w->context.shutdown();
  for (bool ran = true; ran;) {
    ran = false;
    for (auto& w : rt.workers) {
      w->context.restart();
      if (w->context.poll() != 0) ran = true;
    }
  }
  delete g_runtime;
  g_runtime = nullptr;
}

std::size_t worker_count() { return runtime().workers.size(); }

boost::asio::io_context& next_context() {
  auto& rt = runtime();
  return rt.workers[rt.next.fetch_add(1, std::memory_order_relaxed) % rt.workers.size()]->context;
}

boost::asio::io_context& context(std::size_t i) { return runtime().workers.at(i)->context; }

boost::asio::thread_pool& blocking_pool() { return *runtime().pool; }

boost::asio::thread_pool& cpu_threads() { return *runtime().cpu; }

boost::asio::awaitable<void> begin_blocking_work() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (!state.slot().is_connected()) co_return;
  if (state.cancelled() != boost::asio::cancellation_type::none) throw Cancelled();
  // The chain's blocking work begins now: later signals are filtered out.
  co_await boost::asio::this_coro::reset_cancellation_state(
      [](boost::asio::cancellation_type) { return boost::asio::cancellation_type::none; });
}

boost::asio::awaitable<void> run_blocking(std::function<void()> work) {
  co_await begin_blocking_work();
  co_await run_blocking_to_end(std::move(work));
}

// Not a coroutine of its own: the caller awaits run_on_to_end's frame directly.
boost::asio::awaitable<void> run_blocking_to_end(std::function<void()> work) {
  return run_on_to_end(blocking_pool(), std::move(work));
}

// The work runs on the pool; the caller's continuation is then posted back to the caller's own
// executor. Nothing of the caller's executor is held on the pool thread once that post is made, so
// a caller's io_context may go away as soon as the continuation has run.
boost::asio::awaitable<void> run_on_to_end(boost::asio::thread_pool& pool, std::function<void()> work) {
  std::exception_ptr failure;
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [&](auto handler) {
        boost::asio::post(pool, [&work, &failure, handler = std::move(handler)]() mutable {
          try {
            work();
          } catch (...) {
            failure = std::current_exception();
          }
          scrub_stack();  // the work's locals (a value decrypted, a password) go with it
          auto ex = boost::asio::get_associated_executor(handler);
          boost::asio::post(ex, std::move(handler));
        });
      },
      boost::asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qm::rt
