#pragma once
// Text rules of the initialisation and unseal inputs. Pure functions; safe from any thread.
#include <cstdint>
#include <optional>
#include <string_view>

namespace qm::seal {

// `text` without the Unicode White_Space characters (U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at either end. Bytes that are
// not well-formed UTF-8 are never treated as white space. Returns a view into `text`.
std::string_view trim_white_space(std::string_view text);

// A share count or threshold typed into the GUI form: trimmed of white space, then decimal digits
// only with an optional leading "+", value at most 255. nullopt for the empty text, a sign alone,
// "-", any other character or a value above 255 (any number of leading zeros is fine).
std::optional<std::uint8_t> parse_u8_field(std::string_view text);

}  // namespace qm::seal
