#pragma once
// Text rules of the initialisation and unseal inputs (white space is trimmed by
// qm::trim_white_space). Pure functions; safe from any thread.
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/core/unicode.hpp"

namespace qm::seal {

// A share count or threshold typed into the GUI form: trimmed of white space, then decimal digits
// only with an optional leading "+", value at most 255. nullopt for the empty text, a sign alone,
// "-", any other character or a value above 255 (any number of leading zeros is fine).
std::optional<std::uint8_t> parse_u8_field(std::string_view text);

}  // namespace qm::seal
