// The per-thread block cache of the HTTP/2 streams: blocks keep their bytes across resizes, come
// back for reuse up to the thread's cap, zeroed, and may be given back on another thread.
#include "platform/http/detail/blocks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace qm::http::detail::blocks {
namespace {

void fill(void* p, std::size_t n, std::uint8_t seed) {
  auto* b = static_cast<std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i);
}
bool holds(const void* p, std::size_t n, std::uint8_t seed) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i)
    if (b[i] != static_cast<std::uint8_t>(seed + i)) return false;
  return true;
}

TEST(Blocks, ResizeKeepsTheBytesAcrossClassesAndLargeBlocks) {
  // From nothing, through cached classes, past the largest class and back down.
  const std::size_t sizes[] = {0, 1, 40, 48, 49, 500, 1008, 1009, 5000, 70000, 3000, 100, 7};
  void* p = resize(nullptr, 0);
  ASSERT_NE(p, nullptr);
  std::size_t kept = 0;
  for (std::size_t size : sizes) {
    fill(p, kept, 0x31);  // what the previous size held
    void* q = resize(p, size);
    ASSERT_NE(q, nullptr) << size;
    EXPECT_TRUE(holds(q, std::min(kept, size), 0x31)) << size;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(q) % alignof(std::max_align_t), 0u);
    fill(q, size, 0x31);
    p = q;
    kept = size;
  }
  give(p);
  give(nullptr);
  EXPECT_EQ(take(static_cast<std::size_t>(-1)), nullptr);
}

TEST(Blocks, GivenBlocksAreReusedUpToTheCap) {
  const std::size_t before = cached_bytes();
  std::vector<void*> taken;
  for (int i = 0; i < 64; ++i) taken.push_back(take(500));
  for (void* p : taken) give(p);
#ifndef __SANITIZE_ADDRESS__
  EXPECT_GT(cached_bytes(), before);
  void* again = take(500);
  EXPECT_EQ(again, taken.back());  // the last given back comes first
  give(again);
  // Far more than the cap: the thread keeps no more than kCachedBytes.
  taken.clear();
  for (std::size_t i = 0; i < 2 * kCachedBytes / 512; ++i) taken.push_back(take(900));
  for (void* p : taken) give(p);
  EXPECT_LE(cached_bytes(), kCachedBytes);
#else
  EXPECT_EQ(cached_bytes(), before);  // nothing is cached under the sanitizer
#endif
  taken.clear();
  for (int i = 0; i < 64; ++i) taken.push_back(take(64));
  for (void* p : taken) give(p);
}

TEST(Blocks, GivenBlocksComeBackZeroed) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "nothing is cached under the sanitizer";
#else
  // A resize in place drops the tail it no longer holds; a given block loses all it held.
  void* p = take(300);
  fill(p, 300, 0x41);
  ASSERT_EQ(resize(p, 200), p);
  EXPECT_TRUE(holds(p, 200, 0x41));
  EXPECT_TRUE(std::all_of(static_cast<unsigned char*>(p) + 200, static_cast<unsigned char*>(p) + 300,
                          [](unsigned char c) { return c == 0; }));
  ASSERT_EQ(resize(p, 300), p);
  fill(p, 300, 0x41);
  give(p);
  void* again = take(300);
  ASSERT_EQ(again, p);
  const auto* bytes = static_cast<const unsigned char*>(again);
  EXPECT_TRUE(std::all_of(bytes, bytes + 300, [](unsigned char c) { return c == 0; }));
  give(again);
#endif
}

TEST(Blocks, BlocksMayGoBackOnAnotherThread) {
  std::vector<void*> taken;
  for (int i = 0; i < 100; ++i) {
    taken.push_back(take(static_cast<std::size_t>(i) * 13));
    fill(taken.back(), static_cast<std::size_t>(i) * 13, static_cast<std::uint8_t>(i));
  }
  std::thread other([&] {
    for (std::size_t i = 0; i < taken.size(); ++i) {
      EXPECT_TRUE(holds(taken[i], i * 13, static_cast<std::uint8_t>(i)));
      give(taken[i]);
    }
    // The other thread's cache now holds them; it frees them when the thread ends.
  });
  other.join();
}

TEST(Blocks, SharedObjectsLiveInBlocks) {
  struct Item {
    explicit Item(int v) : value(v) {}
    int value;
    std::vector<int> more{1, 2, 3};
  };
  auto a = std::allocate_shared<Item>(Allocator<Item>(), 7);
  std::weak_ptr<Item> w = a;
  EXPECT_EQ(a->value, 7);
  EXPECT_EQ(a->more.size(), 3u);
  a.reset();
  EXPECT_TRUE(w.expired());
}

}  // namespace
}  // namespace qm::http::detail::blocks
