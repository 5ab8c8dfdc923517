#pragma once
// UTF-8 validation (strict: no overlong forms, no surrogates, nothing above U+10FFFF).
#include <cstddef>
#include <string_view>

namespace qm {

// Whether `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// The length of the valid UTF-8 sequence starting at text[pos], or 0 when the bytes there do not form
// one. `pos` must be < text.size().
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

}  // namespace qm
