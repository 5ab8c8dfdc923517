#pragma once
// Hexadecimal text of bytes. Pure functions; safe from any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::codec {

// Two lower-case digits per byte, most significant first: {0x0a, 0xff} -> "0aff".
std::string hex_encode(std::span<const std::uint8_t> bytes);

// Inverse of hex_encode. Accepts upper- and lower-case digits; an odd length or any other
// character gives nullopt.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace qm::codec
