#pragma once
// Zeroing for the hot paths: every byte a request brought in or an answer took out, and every heap
// block as it is freed. Key material uses secure_zero (secure.hpp).
#include <cstddef>
#include <cstring>

#include "platform/core/secure.hpp"

namespace qm {

// Overwrites the bytes with zeros: a plain memset, inline, that the optimiser may not drop as a
// dead store (the compiler barrier makes the bytes observable).
inline void wipe_bytes(void* data, std::size_t size) noexcept {
  if (data == nullptr || size == 0) return;
#if defined(__GNUC__) || defined(__clang__)
  std::memset(data, 0, size);
  __asm__ __volatile__("" : : "r"(data) : "memory");
#else
  secure_zero(data, size);
#endif
}

// What scrub_stack zeroes of the calling thread's stack: more than the deepest chain of ordinary
// calls that builds or parses an exchange (a page rendered with its formatting buffers, a JSON
// text written, a form decoded) takes below the task that ran it.
inline constexpr std::size_t kStackScrubBytes = 32 * 1024;

// Zeroes kStackScrubBytes of the calling thread's stack just below the caller's frame: where the
// functions it called, and the task it resumed, kept their locals (a formatting buffer holding part
// of a page, say). Called when an exchange ends, and after each piece of work on a pool thread, so
// that no request's or answer's bytes stay behind on a stack that no later call happens to reach.
// Then wipe_recycled_blocks().
void scrub_stack() noexcept;

// Zeroes the blocks Asio keeps for reuse on the calling thread (a few per kind: operations, posted
// functions and their handlers, cancellation slots), which go back to no operator delete while
// cached. Their first byte, Asio's record of the block's size, is kept. Nothing when the thread
// runs no Asio context. Coroutine frames are not cached (the build turns their recycling off), so
// each is wiped as it is freed.
void wipe_recycled_blocks() noexcept;

}  // namespace qm
