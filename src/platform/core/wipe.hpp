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

}  // namespace qm
