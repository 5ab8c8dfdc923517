/*
 * Checks X25519 and SHA-256 against published vectors, then checks properties that hold for fresh
 * random keys. Public keys are derived with the same x25519_shared_secret call, by passing the
 * base point as the peer key.
 */
#include <gtest/gtest.h>

#include "crypto/hash.hpp"
#include "crypto/x25519.hpp"
#include "test_util.hpp"

namespace qm::crypto {
namespace {

using test::key_from_hex;

std::string hex(const Key& k) { return codec::hex_encode(k.span()); }

// The X25519 base point is u = 9 in little-endian order, so byte 0 holds 9 and the other bytes
// must be zero in a default Key.
Key base_point() {
  Key k;
  k.data()[0] = 9;
  return k;
}

TEST(X25519, Rfc7748Vectors) {
  // Section 5.2, first scalar-multiplication vector.
  auto out = x25519_shared_secret(key_from_hex("a54f4c828768a77796d343651b334a1868cc800ff7302462a754596d7106aaec"),
                                  key_from_hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
  ASSERT_TRUE(out);
  EXPECT_EQ(hex(*out), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  // Section 6.1: public keys from the (unclamped) secrets and the shared secret both ways.
  const Key alice = key_from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key bob = key_from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  // X25519 clamps the scalar itself: the first byte of this secret, 0x77, counts as 0x70 because
  // the low three bits are cleared.
  const Key alice_pub = x25519_shared_secret(alice, base_point()).value();
  const Key bob_pub = x25519_shared_secret(bob, base_point()).value();
  EXPECT_EQ(hex(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Both sides multiply the base point by both secrets, so the order does not matter.
  EXPECT_EQ(hex(x25519_shared_secret(alice, bob_pub).value()), shared);
  EXPECT_EQ(hex(x25519_shared_secret(bob, alice_pub).value()), shared);
}

TEST(X25519, GeneratedPairsAgree) {
  const auto a = generate_x25519_keypair();
  const auto b = generate_x25519_keypair();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->secret, b->secret);
  // Ties each public key to its secret; the agreement check after it relies on that link.
  EXPECT_EQ(x25519_shared_secret(a->secret, base_point()).value(), a->public_key);
  EXPECT_EQ(x25519_shared_secret(a->secret, b->public_key).value(),
            x25519_shared_secret(b->secret, a->public_key).value());
}

TEST(X25519, SmallOrderPublicKeyIsCorrupt) {
  // Any secret will do here: clamping makes the scalar a multiple of 8, and the orders of both
  // points below divide 8.
  const Key secret = generate_x25519_keypair().value().secret;
  Key one;
  one.data()[0] = 1;
  for (const Key& bad : {Key{}, one}) {  // u = 0 and u = 1 give an all-zero result
    auto r = x25519_shared_secret(secret, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AppError::Kind::Internal);
    EXPECT_TRUE(r.error().text.starts_with("corrupt")) << r.error().text;
  }
}

TEST(Sha256, Fips180Vectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // These 56 bytes leave no room in a 64-byte block for the marker byte and the 8-byte length, so
  // padding spills into a second block.
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  const std::vector<std::uint8_t> abc{'a', 'b', 'c'};
  EXPECT_EQ(sha256_hex(abc), sha256_hex("abc"));
  // 1,000,000 is exactly 15,625 blocks of 64 bytes, so the padding takes a block of its own.
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
}  // namespace qm::crypto
