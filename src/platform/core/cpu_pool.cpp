#include "platform/core/cpu_pool.hpp"

#include <boost/asio/thread_pool.hpp>

#include "platform/core/cpus.hpp"
#include "platform/core/runtime.hpp"

namespace qm::rt {

// The threads are the runtime's (rt::cpu_threads), started and ended with it.
std::size_t cpu_pool_size() {
  static const std::size_t size = usable_cpus();
  return size;
}

boost::asio::awaitable<void> run_cpu_bound(std::function<void()> work) {
  co_await begin_blocking_work();
  co_await run_on_to_end(cpu_threads(), std::move(work));
}

}  // namespace qm::rt
