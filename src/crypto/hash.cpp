#include "crypto/hash.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>

#include "platform/codec/hex.hpp"

namespace qm::crypto {

namespace {

std::array<std::uint8_t, 32> digest_of(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32) {
    // Only an allocation failure inside OpenSSL gets here; a hash that is not one must never be stored
    // or compared as a token hash.
    std::fputs("fatal: SHA-256 failed\n", stderr);
    std::abort();
  }
  return digest;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::string_view text) {
  return digest_of(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  return codec::hex_encode(digest_of(bytes));
}

std::string sha256_hex(std::string_view text) {
  return sha256_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace qm::crypto
