#pragma once
// The errors of the AES-GCM helpers and of the Argon2id derivations, and their conversions into
// AppError. None of the crypto functions logs; callers decide the AppError case, mostly through the
// conversions below (all three give Internal, so clients see only "internal error").
#include <expected>
#include <string_view>
#include <utility>

#include "error/app_error.hpp"
#include "platform/core/secure.hpp"

namespace qm::crypto {

enum class CryptoError {
  Encrypt,  // "AES-GCM encryption failed"
  Decrypt,  // "AES-GCM decryption failed (wrong key or tampered ciphertext)"
};

// The Display text of the case.
std::string_view display(CryptoError error);

struct KdfError {};  // "argon2 derivation failed"

std::string_view display(KdfError error);

// The derived key unchanged, or Internal with detail "argon2 derivation failed".
AppResult<Key> kdf_error_to_internal(std::expected<Key, KdfError> result);

// For opening a user's wrapped private key: the plaintext unchanged, or Internal with the fixed
// detail "failed to decrypt private key" (the CryptoError text is dropped).
AppResult<SecureBytes> private_key_decrypt_failed(std::expected<SecureBytes, CryptoError> result);

// The value unchanged, or Internal whose detail is the CryptoError's Display text.
template <class T>
AppResult<T> crypto_error_to_internal(std::expected<T, CryptoError> result) {
  if (result) return std::move(*result);
  return std::unexpected(AppError::internal(std::string(display(result.error()))));
}

}  // namespace qm::crypto
