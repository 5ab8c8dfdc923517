#pragma once
// Zeroing what an HTTP/1.1 connection's read buffer took in, once the parser has taken it. Internal
// to qm_http (it names Beast's buffer).
#include <boost/beast/core/flat_buffer.hpp>

#include <cstddef>

#include "platform/core/wipe.hpp"

namespace qm::http::detail {

// Beast's flat_buffer keeps consumed bytes in its storage (a later, shorter request overwrites only
// its front), and when it makes room it moves the unconsumed bytes to the front, leaving their old
// copy behind. ReadWipe zeroes the bytes consumed through it, and once the buffer is empty its whole
// storage, so that no copy of either kind outlives the bytes' exchange. The connection's buffer holds
// only what must wait for more bytes and is sized to it, so the storage is small. The storage a
// buffer gives back is zeroed by the heap (the server's operator delete).
class ReadWipe {
 public:
  // Consumes `n` bytes at the front of `buffer`, zeroed first.
  static void consume(boost::beast::flat_buffer& buffer, std::size_t n) {
    auto d = buffer.data();
    if (n < d.size()) {
      wipe_bytes(d.data(), n);
      buffer.consume(n);
      return;
    }
    buffer.consume(n);
    // Empty: the data starts at the storage's start again, and the storage is all free room.
    wipe_bytes(buffer.data().data(), buffer.capacity());
  }
};

}  // namespace qm::http::detail
