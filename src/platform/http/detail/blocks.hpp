#pragma once
// Small blocks for the short-lived allocations of HTTP/2 streams (the stream objects and the
// session's own allocations), kept per thread for reuse. A client's burst of concurrent streams
// takes and frees the same few sizes dozens of times over; the C library keeps only a handful of
// blocks a size per thread and sends the rest through its slower shared bins. Internal to qm_http.
//
// Any thread may give back a block, whichever thread took it; it then joins the giving thread's
// cache. Each thread keeps at most kCachedBytes; the rest goes back to the C library. A block's bytes
// are overwritten with zeros when it is given back (and those a resize in place drops). Under
// AddressSanitizer nothing is cached, so every misuse of a block stays visible.
#include <cstddef>
#include <new>

namespace qm::http::detail::blocks {

inline constexpr std::size_t kCachedBytes = 1 << 20;

// A block of at least `size` bytes, aligned for any object; null when memory is exhausted.
void* take(std::size_t size) noexcept;
// Gives back a block from take() or resize(), its bytes zeroed first; null is ignored.
void give(void* block) noexcept;
// realloc() for blocks of take(): the block may move, keeping its first min(old, new) bytes; null
// (the old block left as it was) when memory is exhausted.
void* resize(void* block, std::size_t size) noexcept;
// The bytes the calling thread keeps for reuse now (for tests).
std::size_t cached_bytes() noexcept;

// An allocator over the blocks, for std::allocate_shared.
template <class T>
struct Allocator {
  using value_type = T;
  Allocator() = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    void* p = take(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) noexcept { give(p); }
  template <class U>
  bool operator==(const Allocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace qm::http::detail::blocks
