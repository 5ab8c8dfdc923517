#pragma once
// UTF-8 validation (strict: no overlong forms, no surrogates, nothing above U+10FFFF).
#include <cstddef>
#include <string>
#include <string_view>

namespace qm {

// Whether `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// The length of the valid UTF-8 sequence starting at text[pos], or 0 when the bytes there do not form
// one. `pos` must be < text.size().
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

// `text` as a double-quoted literal: backslash and double quote escaped, \n \r \t \0, other control
// characters (C0, DEL, C1) as \u{hex}; bytes that are not UTF-8 become U+FFFD.
std::string quoted_literal(std::string_view text);
void append_quoted_literal(std::string& out, std::string_view text);

}  // namespace qm
