#pragma once
// SHA-256 as 64 lower-case hex digits: the stored form of session tokens, API tokens and AppRole
// secret ids. Stateless; safe from any thread.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qm::crypto {

std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view text);  // the text's bytes as they are

}  // namespace qm::crypto
