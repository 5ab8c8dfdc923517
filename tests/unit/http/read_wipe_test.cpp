// The HTTP/1.1 read buffer's zeroing: bytes consumed through ReadWipe are gone from the buffer's
// storage, and once the buffer is empty so is every copy its room-making moves left behind.
#include "platform/http/detail/read_wipe.hpp"

#include <gtest/gtest.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace qm::http::detail {
namespace {

namespace beast = boost::beast;

std::string_view readable(const beast::flat_buffer& b) {
  return {static_cast<const char*>(b.data().data()), b.size()};
}

TEST(ReadWipe, NoByteOfAConsumedRequestStaysInTheStorage) {
  beast::flat_buffer buffer(1024);
  ReadWipe wipe;
  auto put = [&](std::string_view text) {
    auto room = buffer.prepare(text.size());
    std::memcpy(room.data(), text.data(), text.size());
    buffer.commit(text.size());
    wipe.committed(buffer);
  };
  put(std::string(40, 'a'));  // the storage: 40 bytes of room
  wipe.consume(buffer, 30);
  EXPECT_EQ(readable(buffer), std::string(10, 'a'));
  const char* front = static_cast<const char*>(buffer.data().data()) - 30;
  EXPECT_TRUE(std::all_of(front, front + 30, [](char c) { return c == 0; }));
  // Making room moves the 10 unconsumed bytes to the front; their old copy stays where they were.
  put(std::string(25, 'b'));
  EXPECT_EQ(readable(buffer), std::string(10, 'a') + std::string(25, 'b'));
  wipe.consume(buffer, 12);
  wipe.consume(buffer, buffer.size());
  ASSERT_EQ(buffer.size(), 0u);
  auto all = buffer.prepare(buffer.capacity());
  const char* storage = static_cast<const char*>(all.data());
  EXPECT_TRUE(std::all_of(storage, storage + all.size(), [](char c) { return c == 0; }));
}

}  // namespace
}  // namespace qm::http::detail
