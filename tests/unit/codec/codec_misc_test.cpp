/*
 * Checks hex conversion, random bytes and tokens, and UUID text. Random output has no expected
 * value, so those tests check length, alphabet and fixed positions, and collect the results in a
 * set, where a repeated value would lower the final count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "platform/codec/base64.hpp"
#include "platform/codec/hex.hpp"
#include "platform/codec/random.hpp"
#include "platform/codec/uuid.hpp"

namespace qm::codec {
namespace {

TEST(Hex, EncodesLowerCaseAndDecodesStrictly) {
  const std::vector<std::uint8_t> b{0x00, 0x0a, 0x7f, 0xff};
  EXPECT_EQ(hex_encode(b), "000a7fff");
  EXPECT_EQ(hex_encode(std::vector<std::uint8_t>{}), "");
  EXPECT_EQ(hex_decode("000a7fff").value(), b);
  EXPECT_EQ(hex_decode("000A7FFF").value(), b);
  // The list covers odd lengths as well as even-length texts with a non-hex character, so "0x00"
  // fails on its 'x' and no prefix is skipped.
  for (std::string_view bad : {"0", "abc", "0g", "0 ", " 0", "-1", "0x00"}) {
    EXPECT_FALSE(hex_decode(bad)) << bad;
  }
}

TEST(Random, TokensAreUnpaddedUrlSafeBase64Of32Bytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string t = random_token();
    // 32 bytes are 256 bits; 43 characters carry 258, and the strict decoder below accepts the
    // token only if the two spare bits are zero.
    ASSERT_EQ(t.size(), 43u);
    ASSERT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << t;
    auto raw = base64url_decode(t);
    ASSERT_TRUE(raw) << t;
    ASSERT_EQ(raw->size(), 32u);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Random, FillsLargeAndEmptyBuffers) {
  std::vector<std::uint8_t> empty;
  EXPECT_TRUE(try_random_bytes(empty));
  std::vector<std::uint8_t> big(1 << 16, 0);
  ASSERT_TRUE(try_random_bytes(big));
  // 64 KiB of zeros from a working source is not a realistic outcome.
  EXPECT_NE(std::count(big.begin(), big.end(), 0), static_cast<std::ptrdiff_t>(big.size()));
}

TEST(Uuid, Version4LowerCaseHyphenated) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    const std::string u = uuid_v4();
    ASSERT_TRUE(is_uuid_text(u)) << u;
    // Groups of 8 and 4 digits with their hyphens put the version digit at index 14. Index 19
    // starts the fourth group, whose top bits 10 allow only 8, 9, a or b.
    ASSERT_EQ(u[14], '4') << u;
    ASSERT_NE(std::string_view("89ab").find(u[19]), std::string_view::npos) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 500u);
}

TEST(Uuid, TextCheck) {
  EXPECT_TRUE(is_uuid_text("123e4567-e89b-42d3-a456-426614174000"));
  // Several bad texts keep the full 36 characters, for example the one with a missing hyphen and
  // an extra final digit, so a length check alone would not refuse them.
  for (std::string_view bad : {"", "123e4567-e89b-42d3-a456-42661417400", "123E4567-e89b-42d3-a456-426614174000",
                               "123e4567e89b-42d3-a456-4266141740000", "123e4567-e89b-42d3-a456-42661417400g",
                               "{23e4567-e89b-42d3-a456-426614174000"}) {
    EXPECT_FALSE(is_uuid_text(bad)) << bad;
  }
}

}  // namespace
}  // namespace qm::codec
