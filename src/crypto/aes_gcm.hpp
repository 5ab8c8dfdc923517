#pragma once
// AES-256-GCM with a fresh random 12-byte nonce per encryption, a 16-byte tag appended to the
// ciphertext and no associated data. This is the byte layout of every encrypted column: the
// ciphertext with its tag in one column, the nonce in another. Stateless; safe from any thread.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "crypto/errors.hpp"
#include "platform/core/secure.hpp"

namespace qm::crypto {

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

using Nonce = std::array<std::uint8_t, kNonceSize>;

// A stored nonce column as a Nonce, or nullopt when it is not exactly 12 bytes long. Callers answer
// nullopt with an Internal error of their own whose detail begins with "corrupt".
std::optional<Nonce> nonce_from_bytes(std::span<const std::uint8_t> bytes);

struct Encrypted {
  std::vector<std::uint8_t> ciphertext;  // plaintext length + 16 (the tag last)
  Nonce nonce;
};

// Encrypts under a fresh nonce from the secure random source. Fails with Encrypt only when the
// plaintext exceeds the GCM limit (more than 2^36 bytes), the random source fails or the library
// refuses; an empty plaintext gives the 16-byte tag alone.
std::expected<Encrypted, CryptoError> aes_gcm_encrypt(const Key& key, std::span<const std::uint8_t> plaintext);

// Verifies the tag and decrypts. Input shorter than 16 bytes, a tag that does not verify (wrong key,
// wrong nonce, any changed byte) or a library failure give Decrypt; no plaintext is released then.
// The plaintext is a SecureBytes, zeroed when released.
std::expected<SecureBytes, CryptoError> aes_gcm_decrypt(const Key& key, const Nonce& nonce,
                                                       std::span<const std::uint8_t> ciphertext);

}  // namespace qm::crypto
