#include "platform/core/wipe.hpp"

#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/detail/thread_info_base.hpp>

namespace qm {

namespace {

using boost::asio::detail::thread_info_base;

// Asio keeps the blocks it caches for reuse in a private array of thread_info_base; an explicit
// instantiation may name a private member, and hands its address to cached_blocks().
using CachedBlocks = void* (thread_info_base::*)[thread_info_base::max_mem_index];
CachedBlocks cached_blocks();
template <CachedBlocks Member>
struct CachedBlocksOf {
  friend CachedBlocks cached_blocks() { return Member; }
};
template struct CachedBlocksOf<&thread_info_base::reusable_memory_>;

// The unit in which thread_info_base sizes its blocks (its private chunk_size).
#if defined(BOOST_ASIO_HAS_IO_URING)
constexpr std::size_t kAsioChunk = 8;
#else
constexpr std::size_t kAsioChunk = 4;
#endif

}  // namespace

void wipe_recycled_blocks() noexcept {
  thread_info_base* const thread = boost::asio::detail::thread_context::top_of_thread_call_stack();
  if (thread == nullptr) return;
  for (void* block : thread->*cached_blocks()) {
    if (block == nullptr) continue;
    // A cached block of n chunks holds n in its first byte, and n * kAsioChunk + 1 bytes in all.
    auto* const bytes = static_cast<unsigned char*>(block);
    wipe_bytes(bytes + 1, static_cast<std::size_t>(bytes[0]) * kAsioChunk);
  }
}

// Not inlined, so that its frame, and with it the zeroed area, lies below the caller's.
[[gnu::noinline]] void scrub_stack() noexcept {
  char area[kStackScrubBytes];
  wipe_bytes(area, sizeof area);
  wipe_recycled_blocks();
}

}  // namespace qm
