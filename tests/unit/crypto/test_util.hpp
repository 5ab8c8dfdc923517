/*
 * Turns hex and text literals into byte vectors and keys; bad hex or a wrong key length throws
 * std::invalid_argument, so a mistyped literal cannot pass unnoticed.
 */
#pragma once
// Helpers shared by the crypto unit tests.
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "platform/codec/hex.hpp"
#include "platform/core/secure.hpp"

namespace qm::crypto::test {

inline std::vector<std::uint8_t> unhex(std::string_view h) {
  auto r = codec::hex_decode(h);
  if (!r) throw std::invalid_argument("bad hex in test");
  return *r;
}

inline Key key_from_hex(std::string_view h) {
  Key k;
  if (!Key::from(unhex(h), k)) throw std::invalid_argument("key is not 32 bytes");
  return k;
}

// No terminating zero is added: "ab" gives two bytes.
inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace qm::crypto::test
