// The process's global operator new and delete: blocks come from malloc as the standard library's
// own operators take them, and every block is overwritten with zeros before it goes back to free.
//
// Whatever C++ code of the process copied into a heap block (request heads and bodies, decoded
// forms, JSON values and their texts, response bodies, the HTTP/1.1 read buffer when it grows,
// coroutine frames) is gone from that block once it is released, whichever path released it: the
// C library keeps freed blocks as they are, and nothing else would reach the copies that growing
// strings and vectors leave behind. Linked into the server executable only.
//
// With the C library's malloc_usable_size (glibc), an unsized delete wipes the whole usable block;
// elsewhere it wipes nothing, and only sized deletes (what std::allocator and coroutine frames use)
// wipe the bytes they name. Left out of sanitizer builds, whose runtimes supply these operators.
//
// On Linux, the whole pages of a block of kReleasePagesFrom bytes or more are given back to the
// kernel (MADV_DONTNEED: they read as zeros from then on) rather than written: a large block is
// often not all written (a string's or vector's spare capacity), and writing zeros over pages never
// touched would make them resident for nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "platform/core/wipe.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QM_HEAP_WIPE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QM_HEAP_WIPE 0
#endif
#endif
#ifndef QM_HEAP_WIPE
#define QM_HEAP_WIPE 1
#endif

#if QM_HEAP_WIPE

namespace {

// From this size on, a block's whole pages are released rather than zeroed (Linux). Releasing costs
// a system call and, in a process of many threads, a flush of every core's address cache, and the
// pages fault back in when the memory is used again: below this size, zeroing costs less.
constexpr std::size_t kReleasePagesFrom = 1024 * 1024;

void wipe_block(void* p, std::size_t size) noexcept {
#if defined(__linux__)
  if (size >= kReleasePagesFrom) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(p);
    const auto end = begin + size;
    const auto first = (begin + page - 1) & ~(page - 1);
    const auto last = end & ~(page - 1);
    if (last > first && ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) == 0) {
      qm::wipe_bytes(p, first - begin);
      qm::wipe_bytes(reinterpret_cast<void*>(last), end - last);
      return;
    }
  }
#endif
  qm::wipe_bytes(p, size);
}

void* take(std::size_t size) {
  if (size == 0) size = 1;
  for (;;) {
    if (void* p = std::malloc(size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* take_aligned(std::size_t size, std::align_val_t align) {
  std::size_t a = static_cast<std::size_t>(align);
  if (a < sizeof(void*)) a = sizeof(void*);
  if (size > static_cast<std::size_t>(-1) - a) throw std::bad_alloc();
  size = (size == 0 ? a : (size + a - 1) / a * a);  // aligned_alloc takes whole multiples
  for (;;) {
    if (void* p = std::aligned_alloc(a, size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

// `size`: what the block was asked for, or 0 when the caller does not know it.
void give(void* p, std::size_t size) noexcept {
  if (p == nullptr) return;
#if defined(__GLIBC__)
  if (size == 0) size = ::malloc_usable_size(p);
#endif
  wipe_block(p, size);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
  return take(size);
}
void* operator new[](std::size_t size) {
  return take(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return take(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return take(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t align) {
  return take_aligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return take_aligned(size, align);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return take_aligned(size, align);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return take_aligned(size, align);
  } catch (...) {
    return nullptr;
  }
}

void operator delete(void* p) noexcept {
  give(p, 0);
}
void operator delete[](void* p) noexcept {
  give(p, 0);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  give(p, 0);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  give(p, 0);
}
void operator delete(void* p, std::size_t size) noexcept {
  give(p, size);
}
void operator delete[](void* p, std::size_t size) noexcept {
  give(p, size);
}
void operator delete(void* p, std::align_val_t) noexcept {
  give(p, 0);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  give(p, 0);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  give(p, 0);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  give(p, 0);
}
void operator delete(void* p, std::size_t size, std::align_val_t) noexcept {
  give(p, size);
}
void operator delete[](void* p, std::size_t size, std::align_val_t) noexcept {
  give(p, size);
}

#endif
