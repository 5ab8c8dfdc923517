/*
 * Checks AES-256-GCM decryption against published results, then encryption by round trips.
 * Encryption picks its own nonce and returns it beside the ciphertext, which ends in the 16-byte
 * tag; decryption needs the same key, nonce and whole ciphertext. Any mismatch gives the one error
 * CryptoError::Decrypt and no plaintext.
 */
#include "crypto/aes_gcm.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace qm::crypto {
namespace {

using test::bytes;
using test::key_from_hex;
using test::unhex;

// Needs 24 hex digits, which are 12 bytes; with another length, value() throws and the test fails.
Nonce nonce_hex(std::string_view h) { return nonce_from_bytes(unhex(h)).value(); }

std::vector<std::uint8_t> plain_of(const SecureBytes& s) { return s.bytes(); }

// Published AES-256 GCM vectors with 96-bit IVs (the GCM submission's test cases 13 to 15).
TEST(AesGcm, DecryptsPublishedVectors) {
  struct Vector {
    std::string_view key, iv, plain, cipher_and_tag;
  };
  const Vector vectors[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
       "b16aedf5aa0de657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838"
       "c5f61e6393ba7a0abcc9f662898015ad"
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  // Only decryption can be run on fixed vectors, because aes_gcm_encrypt takes no nonce from its
  // caller.
  for (const auto& v : vectors) {
    auto plain = aes_gcm_decrypt(key_from_hex(v.key), nonce_hex(v.iv), unhex(v.cipher_and_tag));
    ASSERT_TRUE(plain) << v.cipher_and_tag;
    EXPECT_EQ(plain_of(*plain), unhex(v.plain));
  }
}

TEST(AesGcm, RoundTripWithFreshNonces) {
  const Key key = key_from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const auto msg = bytes("the quick brown fox");
  // The same key and message twice must not share a nonce: in GCM a repeated nonce reveals how the
  // messages differ and lets tags be forged.
  auto a = aes_gcm_encrypt(key, msg);
  auto b = aes_gcm_encrypt(key, msg);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->ciphertext.size(), msg.size() + kTagSize);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->ciphertext, b->ciphertext);
  EXPECT_EQ(plain_of(aes_gcm_decrypt(key, a->nonce, a->ciphertext).value()), msg);
  EXPECT_EQ(plain_of(aes_gcm_decrypt(key, b->nonce, b->ciphertext).value()), msg);
  // Each ciphertext opens only with its own nonce.
  EXPECT_EQ(aes_gcm_decrypt(key, b->nonce, a->ciphertext).error(), CryptoError::Decrypt);
}

TEST(AesGcm, EmptyPlaintextIsTheTagAlone) {
  const Key key = key_from_hex("1111111111111111111111111111111111111111111111111111111111111111");
  auto e = aes_gcm_encrypt(key, {});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ciphertext.size(), 16u);
  // An empty message must come back as a present, empty value, distinct from a refusal.
  auto d = aes_gcm_decrypt(key, e->nonce, e->ciphertext);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->empty());
}

TEST(AesGcm, RefusesShortTamperedAndMismatchedInput) {
  const Key key = key_from_hex("2222222222222222222222222222222222222222222222222222222222222222");
  const Key other = key_from_hex("2222222222222222222222222222222222222222222222222222222222222223");
  auto e = aes_gcm_encrypt(key, bytes("secret value"));
  ASSERT_TRUE(e);
  // Below 16 bytes there is no room for a tag, and an unsigned length less 16 would wrap to a huge
  // size.
  for (std::size_t len = 0; len < 16; ++len) {
    std::vector<std::uint8_t> short_input(e->ciphertext.begin(), e->ciphertext.begin() + len);
    EXPECT_EQ(aes_gcm_decrypt(key, e->nonce, short_input).error(), CryptoError::Decrypt) << len;
  }
  // 12 message bytes and 16 tag bytes give 28 positions, so the flipped bit falls in the
  // ciphertext proper and in the tag.
  for (std::size_t i = 0; i < e->ciphertext.size(); ++i) {
    auto bad = e->ciphertext;
    bad[i] ^= 0x01;
    EXPECT_EQ(aes_gcm_decrypt(key, e->nonce, bad).error(), CryptoError::Decrypt) << i;
  }
  EXPECT_EQ(aes_gcm_decrypt(other, e->nonce, e->ciphertext).error(), CryptoError::Decrypt);
  Nonce n = e->nonce;
  n[11] ^= 0x80;
  EXPECT_EQ(aes_gcm_decrypt(key, n, e->ciphertext).error(), CryptoError::Decrypt);
  // The 27 bytes left still exceed a tag's length, so a length check alone would not catch this;
  // the tag comparison must.
  auto truncated = e->ciphertext;
  truncated.pop_back();
  EXPECT_EQ(aes_gcm_decrypt(key, e->nonce, truncated).error(), CryptoError::Decrypt);
}

// Other lengths are refused, not padded or cut to 12.
TEST(AesGcm, NonceFromBytesNeedsExactly12) {
  EXPECT_FALSE(nonce_from_bytes(std::vector<std::uint8_t>(11)));
  EXPECT_FALSE(nonce_from_bytes(std::vector<std::uint8_t>(13)));
  EXPECT_FALSE(nonce_from_bytes({}));
  EXPECT_TRUE(nonce_from_bytes(std::vector<std::uint8_t>(12)));
}

}  // namespace
}  // namespace qm::crypto
