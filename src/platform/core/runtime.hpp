#pragma once
// The process's asynchronous runtime: one io_context per worker thread (connections are spread over
// them round-robin and stay on theirs), and a separate thread pool for blocking work such as every
// SQLite statement, so that an I/O thread never blocks on the database.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace qm::rt {

// Creates the worker contexts (each with a work guard, so idle ones keep running) and their
// threads, plus the blocking pool. `workers` 0 means one per core. Call once, before anything else
// here. Further calls do nothing.
void start(std::size_t workers = 0, std::size_t blocking_threads = 0);

// Ends the runtime in an order safe whatever still runs on it (runtime.cpp); call it off its threads.
void stop();

std::size_t worker_count();

// The next worker context, round-robin.
boost::asio::io_context& next_context();

// Worker context `i`, 0 <= i < worker_count(): for work that runs once on every worker.
boost::asio::io_context& context(std::size_t i);

// The pool for blocking work.
boost::asio::thread_pool& blocking_pool();

// The pool for CPU-bound work, usable_cpus() threads; use it through cpu_pool.hpp.
boost::asio::thread_pool& cpu_threads();

// Thrown by run_blocking in a coroutine chain whose cancellation slot was emitted before any
// blocking work of that chain began (an HTTP/2 stream reset before its handler reached the
// database). Nothing of the chain's blocking work has run then.
struct Cancelled : std::exception {
  const char* what() const noexcept override { return "cancelled before its blocking work began"; }
};

// Marks the start of the chain's blocking work. In a chain bound to a cancellation slot, the first
// call throws Cancelled when the chain was cancelled; otherwise the chain ignores cancellation from
// here to its end, so it is never stopped between two of its steps. Chains without a slot are never
// cancelled here. Every entry to work that may wait for or change shared state (run_blocking, and the
// database pool's entries before they queue) calls it first: once a step of the chain has been
// handed to another task to run, no later step of the chain may be cut off.
boost::asio::awaitable<void> begin_blocking_work();

// Runs `work` on the blocking pool and resumes the caller on its own executor once it has run.
// An exception thrown by `work` is rethrown in the caller. Begins the chain's blocking work first
// (begin_blocking_work), so it may throw Cancelled and run nothing.
boost::asio::awaitable<void> run_blocking(std::function<void()> work);

// The same without the cancellation check: for work that serves a step already under way and must
// not be cut off, such as a pool's test of a connection it holds.
boost::asio::awaitable<void> run_blocking_to_end(std::function<void()> work);

// run_blocking_to_end on another thread pool than the blocking pool (the CPU pool, say).
boost::asio::awaitable<void> run_on_to_end(boost::asio::thread_pool& pool, std::function<void()> work);

// run_blocking or run_blocking_to_end (`to_end`), returning the work's result.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> blocking(F work, bool to_end = false) {
  using R = std::invoke_result_t<F&>;
  auto hop = to_end ? &run_blocking_to_end : &run_blocking;
  if constexpr (std::is_void_v<R>) {
    co_await hop([&] { work(); });
  } else {
    std::optional<R> result;
    co_await hop([&] { result.emplace(work()); });
    co_return std::move(*result);
  }
}

}  // namespace qm::rt
