#include "crypto/kdf.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include "crypto/errors.hpp"
#include "test_util.hpp"

namespace qm::crypto {
namespace {

using test::bytes;

// The reference: libargon2's one-shot call with the parameters written out here, over the literal
// label text followed by the password.
std::vector<std::uint8_t> reference(std::string_view label_and_password, const std::vector<std::uint8_t>& salt) {
  std::vector<std::uint8_t> out(32);
  const int rc = argon2id_hash_raw(/*t_cost=*/2, /*m_cost=*/19456, /*parallelism=*/1, label_and_password.data(),
                                   label_and_password.size(), salt.data(), salt.size(), out.data(), out.size());
  EXPECT_EQ(rc, ARGON2_OK);
  return out;
}

std::vector<std::uint8_t> vec(const Key& k) { return {k.data(), k.data() + k.size()}; }

TEST(Kdf, MatchesArgon2idReferenceWithFixedLabels) {
  const std::vector<std::uint8_t> salt(32, 0x5a);
  const auto ph = derive_password_hash("correct horse", salt);
  const auto uk = derive_user_key("correct horse", salt);
  ASSERT_TRUE(ph && uk);
  EXPECT_EQ(vec(*ph), reference("quillmere-pwhash-v1:correct horse", salt));
  EXPECT_EQ(vec(*uk), reference("quillmere-userkey-v1:correct horse", salt));
  EXPECT_NE(*ph, *uk);
  // Stable across calls.
  EXPECT_EQ(vec(derive_password_hash("correct horse", salt).value()), vec(*ph));
  // derive_key is the general form: label bytes then secret bytes, no separator.
  EXPECT_EQ(vec(derive_key(bytes("ab"), bytes("cd"), salt).value()), reference("abcd", salt));
}

TEST(Kdf, PasswordsAreTakenByteForByte) {
  const std::vector<std::uint8_t> salt(32, 0x01);
  const auto a = derive_password_hash("password", salt).value();
  EXPECT_NE(a, derive_password_hash("password ", salt).value());
  EXPECT_NE(a, derive_password_hash("Password", salt).value());
  // Composed and decomposed forms of the same accented letter stay different.
  EXPECT_NE(derive_password_hash("caf\xc3\xa9", salt).value(), derive_password_hash("cafe\xcc\x81", salt).value());
}

TEST(Kdf, ShortSaltIsAnError) {
  for (std::size_t n : {0u, 1u, 7u}) {
    auto r = derive_key(bytes("label"), bytes("pw"), std::vector<std::uint8_t>(n, 1));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(display(r.error()), "argon2 derivation failed");
  }
  EXPECT_TRUE(derive_key(bytes("label"), bytes("pw"), std::vector<std::uint8_t>(8, 1)));
}

TEST(Kdf, VerifyPasswordHash) {
  const std::vector<std::uint8_t> salt(32, 0x33);
  const Key stored = derive_password_hash("s3cret-pass", salt).value();
  const std::vector<std::uint8_t> good = vec(stored);
  EXPECT_TRUE(verify_password_hash("s3cret-pass", salt, good));
  EXPECT_FALSE(verify_password_hash("s3cret-pass ", salt, good));
  EXPECT_FALSE(verify_password_hash("s3cret-pas", salt, good));

  auto longer = good;
  longer.push_back(0);
  const std::vector<std::uint8_t> shorter(good.begin(), good.end() - 1);
  auto flipped = good;
  flipped[31] ^= 1;
  EXPECT_FALSE(verify_password_hash("s3cret-pass", salt, longer));
  EXPECT_FALSE(verify_password_hash("s3cret-pass", salt, shorter));
  EXPECT_FALSE(verify_password_hash("s3cret-pass", salt, flipped));
  EXPECT_FALSE(verify_password_hash("s3cret-pass", salt, {}));
  // The user key of the same password is not its password hash.
  EXPECT_FALSE(verify_password_hash("s3cret-pass", salt, vec(derive_user_key("s3cret-pass", salt).value())));
  // A corrupt salt looks like a wrong password.
  const std::vector<std::uint8_t> short_salt(7, 0x33);
  EXPECT_FALSE(verify_password_hash("s3cret-pass", short_salt, good));
}

}  // namespace
}  // namespace qm::crypto
