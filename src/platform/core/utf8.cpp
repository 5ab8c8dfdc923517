/*
 * Checks UTF-8 one sequence at a time and builds escaped, quoted text for display.
 * utf8_sequence_length holds the encoding rules; validation and quoting both step through the text
 * by the length it returns and treat 0 as malformed.
 */
#include "platform/core/utf8.hpp"

#include <fmt/format.h>

namespace qm {

std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[pos + k]); };
  const std::size_t left = text.size() - pos;
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  // Tests the bound before reading, so the later b(1) comparisons are reached only when that byte
  // exists.
  const auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  // Lead bytes C0 and C1 are left out because they could only start overlong forms.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void append_quoted_literal(std::string& out, std::string_view v) {
  out += '"';
  for (std::size_t i = 0; i < v.size();) {
    const auto c = static_cast<unsigned char>(v[i]);
    const std::size_t n = utf8_sequence_length(v, i);
    if (n == 0) {
      // Each bad byte is replaced on its own, so a truncated E2 82 gives two U+FFFD. Stepping by
      // one here matters, as n is 0.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (n == 1) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\0':
          out += "\\0";
          break;
        default:
          if (c < 0x20 || c == 0x7F)
            out += fmt::format("\\u{{{:x}}}", c);
          else
            out += static_cast<char>(c);
      }
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(v[i + 1]) < 0xA0) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(v[i + 1]));  // C1 controls
    } else {
      out.append(v.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string quoted_literal(std::string_view text) {
  std::string out;
  append_quoted_literal(out, text);
  return out;
}

}  // namespace qm
