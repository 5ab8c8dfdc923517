// The blocks Asio caches per thread for reuse keep what their last user wrote (a posted function's
// captures, an operation's handler) until they are reused; wipe_recycled_blocks zeroes them, and
// scrub_stack does it too. Checked on the cache itself: a block given back, wiped, and taken again
// is the same block, now zeroed past the byte that records its size.
#include <gtest/gtest.h>

#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/detail/thread_info_base.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstring>

#include "platform/core/wipe.hpp"

namespace {

using boost::asio::detail::thread_context;
using boost::asio::detail::thread_info_base;

constexpr std::size_t kBlockBytes = 64;

// Gives a block filled with 'x' back to the calling thread's cache, runs `wipe`, takes a block of
// the same size again, and reports whether it was the same one and whether its bytes after the
// first are all zero.
template <class Purpose, class Wipe>
std::pair<bool, bool> cached_block_after(Wipe wipe) {
  thread_info_base* const thread = thread_context::top_of_thread_call_stack();
  void* const first = thread_info_base::allocate(Purpose(), thread, kBlockBytes);
  std::memset(first, 'x', kBlockBytes);
  thread_info_base::deallocate(Purpose(), thread, first, kBlockBytes);
  wipe();
  void* const again = thread_info_base::allocate(Purpose(), thread, kBlockBytes);
  const auto* bytes = static_cast<const unsigned char*>(again);
  const bool zeroed = std::all_of(bytes + 1, bytes + kBlockBytes, [](unsigned char c) { return c == 0; });
  thread_info_base::deallocate(Purpose(), thread, again, kBlockBytes);
  return {again == first, zeroed};
}

// Runs `check` on a thread that runs an io_context, where Asio's per-thread cache exists.
template <class Check>
void on_a_context(Check check) {
  boost::asio::io_context io;
  boost::asio::post(io, check);
  io.run();
}

TEST(RecycledBlocks, AreZeroedByTheWipeAndByTheStackScrub) {
  on_a_context([] {
    // Without a wipe, the block comes back as its last user left it.
    auto [same, zeroed] = cached_block_after<thread_info_base::executor_function_tag>([] {});
    ASSERT_TRUE(same);
    EXPECT_FALSE(zeroed);

    std::tie(same, zeroed) =
        cached_block_after<thread_info_base::executor_function_tag>([] { qm::wipe_recycled_blocks(); });
    ASSERT_TRUE(same);
    EXPECT_TRUE(zeroed);
    std::tie(same, zeroed) = cached_block_after<thread_info_base::default_tag>([] { qm::scrub_stack(); });
    ASSERT_TRUE(same);
    EXPECT_TRUE(zeroed);
  });
}

TEST(RecycledBlocks, AThreadWithoutAContextHasNoneToWipe) {
  EXPECT_EQ(thread_context::top_of_thread_call_stack(), nullptr);
  qm::wipe_recycled_blocks();
  qm::scrub_stack();
}

}  // namespace
