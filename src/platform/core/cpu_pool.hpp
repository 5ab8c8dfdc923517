#pragma once
// A pool of threads for CPU-bound work (password derivations), apart from the blocking pool that
// serves the database: no more threads than the CPUs the process may use (usable_cpus()), so a
// burst of such work is queued instead of piling up threads, and never runs on an I/O thread.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>

namespace qm::rt {

// The pool's thread count: usable_cpus() at its first use, fixed from then on.
std::size_t cpu_pool_size();

// Runs `work` on the CPU pool (queued behind earlier work while every thread is busy) and resumes
// the caller on its own executor once it has run. An exception thrown by `work` is rethrown in the
// caller. Cancellation follows run_blocking's rules: in a chain bound to a cancellation slot whose
// signal was emitted before any blocking work began, throws Cancelled and runs nothing; once begun,
// the chain ignores cancellation to its end.
boost::asio::awaitable<void> run_cpu_bound(std::function<void()> work);

// run_cpu_bound returning the work's result.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> cpu_bound(F work) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await run_cpu_bound([&] { work(); });
  } else {
    std::optional<R> result;
    co_await run_cpu_bound([&] { result.emplace(work()); });
    co_return std::move(*result);
  }
}

}  // namespace qm::rt
