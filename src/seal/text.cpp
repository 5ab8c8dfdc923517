#include "seal/text.hpp"

#include <cstddef>

namespace qm::seal {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Every White_Space character is at most 3 bytes long in UTF-8, so only these forms are decoded.
// The length of the white-space character starting at `i`, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = b(i);
  if (c0 < 0x80) return is_white_space(c0) ? 1 : 0;
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if ((c0 & 0xE0) == 0xC0 && c0 >= 0xC2 && cont(i + 1)) {
    char32_t c = (char32_t(c0 & 0x1F) << 6) | (b(i + 1) & 0x3F);
    return is_white_space(c) ? 2 : 0;
  }
  if ((c0 & 0xF0) == 0xE0 && cont(i + 1) && cont(i + 2)) {
    char32_t c = (char32_t(c0 & 0x0F) << 12) | (char32_t(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    if (c < 0x800) return 0;  // overlong
    return is_white_space(c) ? 3 : 0;
  }
  return 0;
}

// The length of the white-space character ending just before `end`, or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  for (std::size_t n = 1; n <= 3 && n <= end; ++n)
    if (space_at(s, end - n) == n) return n;
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t n = space_before(text, end);
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::uint8_t> parse_u8_field(std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

}  // namespace qm::seal
