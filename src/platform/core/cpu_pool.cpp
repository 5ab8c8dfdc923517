#include "platform/core/cpu_pool.hpp"

#include <boost/asio/thread_pool.hpp>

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
  co_await begin_blocking_work();
  co_await run_on_to_end(cpu_pool().threads, std::move(work));
}

}  // namespace qm::rt
