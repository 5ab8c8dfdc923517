/*
 * Turns form text into a small number, giving up at the first character that rules it out.
 */
#include "seal/text.hpp"

namespace qm::seal {

std::optional<std::uint8_t> parse_u8_field(std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked per digit, so value never passes 2559 and cannot wrap.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

}  // namespace qm::seal
