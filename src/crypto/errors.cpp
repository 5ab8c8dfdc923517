/*
 * Maps crypto failures to fixed texts and wraps failed results as Internal errors, while a success
 * is moved through.
 */
#include "crypto/errors.hpp"

namespace qm::crypto {

std::string_view display(CryptoError error) {
  switch (error) {
    case CryptoError::Encrypt:
      return "AES-GCM encryption failed";
    case CryptoError::Decrypt:
      return "AES-GCM decryption failed (wrong key or tampered ciphertext)";
  }
  // Reached only by a value outside the enumerators; without a default label, compilers can warn
  // about an unhandled new case.
  return "AES-GCM failed";
}

std::string_view display(KdfError) { return "argon2 derivation failed"; }

AppResult<Key> kdf_error_to_internal(std::expected<Key, KdfError> result) {
  if (result) return std::move(*result);
  return std::unexpected(AppError::internal(std::string(display(result.error()))));
}

AppResult<SecureBytes> private_key_decrypt_failed(std::expected<SecureBytes, CryptoError> result) {
  if (result) return std::move(*result);
  // result.error() is not read, so both CryptoError cases give this same detail.
  return std::unexpected(AppError::internal("failed to decrypt private key"));
}

}  // namespace qm::crypto
