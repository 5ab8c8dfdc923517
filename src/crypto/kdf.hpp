#pragma once
// Argon2id derivations from a password and a user's salt (RFC 9106: version 0x13, 19456 KiB,
// 2 passes, 1 lane, 32-byte tag, no secret K, no associated data X). One derivation holds 19 MiB of
// memory while it runs, mapped for it alone and given back to the system when it ends, and runs
// inline on the calling thread. Stateless; safe from any thread.
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "crypto/errors.hpp"
#include "platform/core/secure.hpp"

namespace qm::crypto {

inline constexpr std::uint32_t kArgon2MemoryKib = 19456;
inline constexpr std::uint32_t kArgon2Passes = 2;
inline constexpr std::uint32_t kArgon2Lanes = 1;

// Fixed for the life of the data: a stored hash verifies, and a wrapped private key opens, only with
// the label it was made with. Never change these texts.
inline constexpr std::string_view PASSWORD_HASH_LABEL = "quillmere-pwhash-v1:";   // 20 bytes
inline constexpr std::string_view USER_KEY_LABEL = "quillmere-userkey-v1:";       // 21 bytes
static_assert(PASSWORD_HASH_LABEL.size() == 20 && USER_KEY_LABEL.size() == 21);

// Argon2id over the password input P = label bytes followed directly by the secret bytes.
// KdfError when Argon2 refuses the inputs (a salt shorter than 8 bytes, for one) or cannot allocate.
std::expected<Key, KdfError> derive_key(std::span<const std::uint8_t> label, std::span<const std::uint8_t> secret,
                                        std::span<const std::uint8_t> salt);

// derive_key with PASSWORD_HASH_LABEL and the password's bytes exactly as given (no trimming or
// normalisation). The result is the stored password hash.
std::expected<Key, KdfError> derive_password_hash(std::string_view password, std::span<const std::uint8_t> salt);

// derive_key with USER_KEY_LABEL: the key that wraps the user's X25519 private key.
std::expected<Key, KdfError> derive_user_key(std::string_view password, std::span<const std::uint8_t> salt);

// Always runs the derivation first; false when the stored hash is not exactly 32 bytes, when the
// derivation fails, or when the 32 bytes differ (compared in constant time). Never an error.
bool verify_password_hash(std::string_view password, std::span<const std::uint8_t> salt,
                          std::span<const std::uint8_t> stored_hash);

}  // namespace qm::crypto
