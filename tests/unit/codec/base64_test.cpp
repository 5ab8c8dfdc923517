/*
 * Checks the padded and URL-safe Base64 encoders and their strict decoders. Fixed vectors come
 * first, then random input of each length from 0 to 100 is compared with OpenSSL and decoded back.
 * The expected URL-safe text is derived from the already checked standard text, so OpenSSL stands
 * behind both encoders. Two refusal tables then pin the error kind for malformed text, which also
 * fixes which check wins when a text breaks more than one rule.
 */
#include "platform/codec/base64.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

namespace qm::codec {
namespace {

using Kind = DecodeError::Kind;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// OpenSSL's encoder, as an independent reference for the encoding direction.
std::string openssl_encode(const std::vector<std::uint8_t>& in) {
  // Every started group of three bytes takes four characters, and EVP_EncodeBlock also writes a
  // terminating NUL, hence the extra byte. Four input bytes need 4 * 2 + 1 = 9; the call returns
  // 8, and the resize below drops the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST(Base64, Rfc4648VectorsRoundTrip) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(base64_encode(bytes(plain)), text);
    auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(*decoded, bytes(plain)) << text;
  }
}

TEST(Base64, MatchesOpensslEncoderAndDecodesBackForEveryLength) {
  // The fixed seed gives the same bytes on every run, so a failing length can be reproduced.
  std::mt19937 rng(7);
  for (std::size_t len = 0; len <= 100; ++len) {
    std::vector<std::uint8_t> in(len);
    for (auto& b : in) b = static_cast<std::uint8_t>(rng());
    const std::string std_text = base64_encode(in);
    ASSERT_EQ(std_text, openssl_encode(in)) << len;
    ASSERT_EQ(base64_decode(std_text).value(), in) << len;

    std::string url = std_text;
    // The two alphabets differ only in the characters for 62 and 63. After the swap and the
    // removal of padding, "Zg==" becomes "Zg".
    for (auto& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!url.empty() && url.back() == '=') url.pop_back();
    ASSERT_EQ(base64url_encode(in), url) << len;
    ASSERT_EQ(base64url_decode(url).value(), in) << len;
  }
}

TEST(Base64, AllByteValuesUseBothSpecialCharacters) {
  // The 24 bits split into 111110 111111 111110 111111, that is 62, 63, 62, 63, so both special
  // characters appear twice.
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{0xfb, 0xff, 0xbf}), "+/+/");
  EXPECT_EQ(base64url_encode(std::vector<std::uint8_t>{0xfb, 0xff, 0xbf}), "-_-_");
  EXPECT_EQ(base64_decode("+/+/").value(), (std::vector<std::uint8_t>{0xfb, 0xff, 0xbf}));
}

struct Refusal {
  // A view carries its own length, so the case with an embedded NUL stays four characters long.
  std::string_view text;
  Kind kind;
};

TEST(Base64, StrictStandardDecoderRefusals) {
  using namespace std::string_view_literals;
  // A length that is not a multiple of four is reported before a bad character: "Zm 9v" has five
  // characters and gives BadLength, "Zm 9" has four and gives BadCharacter. In "Zh==" the 'h' is
  // 33, binary 100001; the byte uses its top two bits, and the remaining 0001 is not zero.
  const Refusal cases[] = {
      {"Zg", Kind::BadLength},            // unpadded
      {"Zg=", Kind::BadLength},           // short padding
      {"Zm9vYg=", Kind::BadLength},
      {"Zm 9v", Kind::BadLength},         // inner blank that also breaks the length
      {"Zm 9", Kind::BadCharacter},       // inner blank
      {" Zm9", Kind::BadCharacter},       // outer blanks are the caller's to trim
      {"Zm9\n", Kind::BadCharacter},
      {"Zm\t9", Kind::BadCharacter},
      {"-_-_", Kind::BadCharacter},       // URL-safe alphabet
      {"Zm9-", Kind::BadCharacter},
      {"Zm9_", Kind::BadCharacter},
      {"Zm9\xc3", Kind::BadCharacter},    // non-ASCII
      {"Zm9\0"sv, Kind::BadCharacter},
      {"Zg=a", Kind::BadPadding},         // "=" inside
      {"=Zg=", Kind::BadPadding},
      {"Z===", Kind::BadPadding},         // too much padding
      {"====", Kind::BadPadding},
      {"Zg==Zm9v", Kind::BadPadding},     // padding before the last quantum
      {"Zm9vYg==Zg==", Kind::BadPadding},
      {"Zh==", Kind::NonZeroTrailingBits},  // 'h' sets bits beyond the one byte
      {"Zm9=", Kind::NonZeroTrailingBits},  // '9' sets bits beyond the two bytes
      {"AB==", Kind::NonZeroTrailingBits},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    ASSERT_FALSE(r) << "accepted: " << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text << ": " << describe(r.error());
  }
}

TEST(Base64, StrictUrlSafeDecoderRefusals) {
  // Here the character check wins over the length: "Zm 9v" is BadCharacter although five
  // characters is also an impossible length. A remainder of one character modulo four carries six
  // bits, too few for a byte, so "Z" and "Zm9vY" are BadLength.
  const Refusal cases[] = {
      {"Zg==", Kind::BadCharacter},  // no padding in this form
      {"+/+/", Kind::BadCharacter},  // standard alphabet
      {"Zm9", Kind::NonZeroTrailingBits},
      {"Zh", Kind::NonZeroTrailingBits},
      {"Z", Kind::BadLength},
      {"Zm9vY", Kind::BadLength},
      {"Zm 9v", Kind::BadCharacter},
  };
  for (const auto& c : cases) {
    auto r = base64url_decode(c.text);
    ASSERT_FALSE(r) << "accepted: " << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
  }
}

TEST(Base64, ShareSizedInputHasNoPadding) {
  // 33 is a multiple of three, so the text is 33 / 3 * 4 = 44 characters with no '='.
  std::vector<std::uint8_t> share(33, 0xA5);
  const auto text = base64_encode(share);
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.find('='), std::string::npos);
}

}  // namespace
}  // namespace qm::codec
