#pragma once
// SHA-256, raw (the lock-out table's keys) or as 64 lower-case hex digits (the stored form of
// session tokens, API tokens and AppRole secret ids). Stateless; safe from any thread.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qm::crypto {

// The raw 32-byte digest of the text's bytes.
std::array<std::uint8_t, 32> sha256(std::string_view text);

std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view text);  // the text's bytes as they are

}  // namespace qm::crypto
