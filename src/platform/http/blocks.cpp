#include "platform/http/detail/blocks.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/core/wipe.hpp"

namespace qm::http::detail::blocks {
namespace {

// Each block starts with a header holding its class and the size asked for; the caller's bytes
// follow, aligned as malloc aligns. Classes are multiples of kGranule up to kLargest; larger
// blocks are not cached.
constexpr std::size_t kHeader = alignof(std::max_align_t);
constexpr std::size_t kGranule = 64;
constexpr std::size_t kClasses = 16;
constexpr std::size_t kLargest = kClasses * kGranule;
constexpr std::size_t kUncached = kClasses;

struct Header {
  std::size_t cls;
  std::size_t size;
};
static_assert(sizeof(Header) <= kHeader);

struct Free {
  Free* next;
};

// Set once the thread's cache is gone: blocks given back while the thread ends are freed.
thread_local bool t_cache_gone = false;

struct Cache {
  Free* heads[kClasses] = {};
  std::size_t bytes = 0;
  ~Cache() {
    t_cache_gone = true;
    for (Free*& head : heads)
      while (head != nullptr) std::free(std::exchange(head, head->next));
    bytes = 0;
  }
};

thread_local Cache t_cache;

std::size_t class_of(std::size_t size) {
#ifdef __SANITIZE_ADDRESS__
  (void)size;
  return kUncached;
#else
  return size + kHeader > kLargest ? kUncached : (size + kHeader - 1) / kGranule;
#endif
}
std::size_t bytes_of(std::size_t cls) {
  return (cls + 1) * kGranule;
}
Header& header_of(void* base) {
  return *static_cast<Header*>(base);
}
void* base_of(void* block) {
  return static_cast<unsigned char*>(block) - kHeader;
}
void* user_of(void* base) {
  return static_cast<unsigned char*>(base) + kHeader;
}

}  // namespace

void* take(std::size_t size) noexcept {
  if (size > static_cast<std::size_t>(-1) - kLargest) return nullptr;
  const std::size_t cls = class_of(size);
  void* base = nullptr;
  if (cls != kUncached && !t_cache_gone && t_cache.heads[cls] != nullptr) {
    Free* f = t_cache.heads[cls];
    t_cache.heads[cls] = f->next;
    t_cache.bytes -= bytes_of(cls);
    base = f;
  } else {
    base = std::malloc(cls == kUncached ? size + kHeader : bytes_of(cls));
    if (base == nullptr) return nullptr;
  }
  header_of(base) = {cls, size};
  return user_of(base);
}

void give(void* block) noexcept {
  if (block == nullptr) return;
  void* base = base_of(block);
  const std::size_t cls = header_of(base).cls;
  // What the block held (header fields, body bytes, the session's frames) is gone before it is
  // kept for reuse or freed.
  wipe_bytes(block, header_of(base).size);
  if (cls == kUncached || t_cache_gone || t_cache.bytes + bytes_of(cls) > kCachedBytes) {
    std::free(base);
    return;
  }
  auto* f = static_cast<Free*>(base);
  f->next = t_cache.heads[cls];
  t_cache.heads[cls] = f;
  t_cache.bytes += bytes_of(cls);
}

void* resize(void* block, std::size_t size) noexcept {
  if (block == nullptr) return take(size);
  Header& h = header_of(base_of(block));
  if (h.cls != kUncached && size + kHeader <= bytes_of(h.cls)) {
    if (size < h.size) wipe_bytes(static_cast<unsigned char*>(block) + size, h.size - size);
    h.size = size;
    return block;
  }
  const std::size_t old = h.size;
  void* moved = take(size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, std::min(old, size));
  give(block);
  return moved;
}

std::size_t cached_bytes() noexcept {
  return t_cache_gone ? 0 : t_cache.bytes;
}

}  // namespace qm::http::detail::blocks
