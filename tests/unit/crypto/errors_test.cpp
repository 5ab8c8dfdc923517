/*
 * Fixes the display texts of the crypto errors and the helpers that turn them into AppError values
 * of kind Internal. In each helper a success value passes through unchanged.
 */
#include "crypto/errors.hpp"

#include <gtest/gtest.h>

namespace qm::crypto {
namespace {

TEST(CryptoErrors, DisplayTextsAndConversions) {
  EXPECT_EQ(display(CryptoError::Encrypt), "AES-GCM encryption failed");
  EXPECT_EQ(display(CryptoError::Decrypt), "AES-GCM decryption failed (wrong key or tampered ciphertext)");
  EXPECT_EQ(display(KdfError{}), "argon2 derivation failed");

  auto kdf = kdf_error_to_internal(std::unexpected(KdfError{}));
  ASSERT_FALSE(kdf);
  EXPECT_EQ(kdf.error().kind, AppError::Kind::Internal);
  EXPECT_EQ(kdf.error().text, "argon2 derivation failed");
  Key k;
  // A nonzero byte tells the key passed through from a default one.
  k.data()[0] = 7;
  EXPECT_EQ(kdf_error_to_internal(k).value(), k);

  // This helper replaces the AES-GCM text with its own wording, while crypto_error_to_internal
  // below keeps the display text.
  auto pk = private_key_decrypt_failed(std::unexpected(CryptoError::Decrypt));
  ASSERT_FALSE(pk);
  EXPECT_EQ(pk.error().kind, AppError::Kind::Internal);
  EXPECT_EQ(pk.error().text, "failed to decrypt private key");
  EXPECT_EQ(private_key_decrypt_failed(SecureBytes(std::vector<std::uint8_t>{1, 2})).value().bytes(),
            (std::vector<std::uint8_t>{1, 2}));

  for (CryptoError e : {CryptoError::Encrypt, CryptoError::Decrypt}) {
    // The int payload shows that the helper does not depend on a key or byte type.
    auto c = crypto_error_to_internal(std::expected<int, CryptoError>(std::unexpected(e)));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, AppError::Kind::Internal);
    EXPECT_EQ(c.error().text, display(e));
  }
  EXPECT_EQ(crypto_error_to_internal(std::expected<int, CryptoError>(5)).value(), 5);
}

}  // namespace
}  // namespace qm::crypto
