#pragma once
// Zeroing what an HTTP/1.1 connection's read buffer took in, once the parser has taken it. Internal
// to qm_http (it names Beast's buffer).
#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <cstddef>

#include "platform/core/wipe.hpp"

namespace qm::http::detail {

// Beast's flat_buffer keeps consumed bytes in its storage (a later, shorter request overwrites only
// its front), and when it makes room it moves the unconsumed bytes to the front, leaving their old
// copy behind. ReadWipe zeroes the bytes consumed through it, and once the buffer is empty every
// byte its storage has held since. The storage a growing buffer gives back is zeroed by the heap
// (the server's operator delete).
class ReadWipe {
 public:
  // Call after every commit to `buffer`.
  void committed(const boost::beast::flat_buffer& buffer) {
    auto d = buffer.data();
    const char* end = static_cast<const char*>(d.data()) + d.size();
    if (buffer.capacity() != capacity_) {  // new storage
      capacity_ = buffer.capacity();
      high_ = end;
    } else {
      high_ = std::max(high_, end);
    }
  }

  // Consumes `n` bytes at the front of `buffer`, zeroed first.
  void consume(boost::beast::flat_buffer& buffer, std::size_t n) {
    auto d = buffer.data();
    if (n < d.size()) {
      wipe_bytes(d.data(), n);
      buffer.consume(n);
      return;
    }
    buffer.consume(n);
    // Empty: the data starts at the storage's start again.
    char* begin = static_cast<char*>(buffer.data().data());
    if (begin != nullptr && high_ > begin && high_ <= begin + capacity_)
      wipe_bytes(begin, static_cast<std::size_t>(high_ - begin));
    high_ = begin;
  }

 private:
  const char* high_ = nullptr;  // one past the furthest byte written into the storage
  std::size_t capacity_ = 0;    // of the storage `high_` points into
};

}  // namespace qm::http::detail
