#include "platform/core/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>

namespace qm {
namespace {

// Length of the white-space code point that starts at `i`, or 0 when there is none there.
std::size_t space_at(std::string_view s, std::size_t i) {
  const auto n = static_cast<std::int32_t>(s.size());
  auto pos = static_cast<std::int32_t>(i);
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), pos, n, c);
  if (c < 0 || !u_isUWhiteSpace(c)) return 0;
  return static_cast<std::size_t>(pos) - i;
}

// Length of the white-space code point that ends just before `end`, or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  auto pos = static_cast<std::int32_t>(end);
  UChar32 c = 0;
  U8_PREV(reinterpret_cast<const std::uint8_t*>(s.data()), 0, pos, c);
  if (c < 0 || !u_isUWhiteSpace(c)) return 0;
  return end - static_cast<std::size_t>(pos);
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t n = space_before(text, end);
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

}  // namespace qm
