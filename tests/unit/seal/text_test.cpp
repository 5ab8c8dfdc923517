#include "seal/text.hpp"

#include <gtest/gtest.h>

namespace qm::seal {
namespace {

TEST(SealTextTest, TrimsUnicodeWhiteSpaceOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"  abc  ", "abc"},
      {"\xC2\xA0"
       "a b"
       "\xE3\x80\x80",
       "a b"},                             // U+00A0, U+3000
      {"\xE2\x80\xA8x\xE2\x80\x8A", "x"},  // U+2028, U+200A
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B is not White_Space
      {"\xC2x", "\xC2x"},                  // a broken sequence is kept
      {"x\x85", "x\x85"},                  // a lone byte 0x85 is not U+0085
      {"x\xC2\x85", "x"},                  // U+0085
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_white_space(in), out) << in;
}

TEST(SealTextTest, FormCountsReadAsUnsignedEightBitDecimals) {
  const std::vector<std::pair<std::string, std::optional<std::uint8_t>>> cases = {
      {"7", 7},
      {" 7 ", 7},
      {"+12", 12},
      {"0", 0},
      {"255", 255},
      {"00255", 255},
      {"256", {}},
      {"300", {}},
      {"", {}},
      {"+", {}},
      {"-1", {}},
      {"abc", {}},
      {"1 2", {}},
      {"1.5", {}},
      {"++1", {}},
      {"99999999999", {}},
      {"\xC2\xA0"
       "9",
       9},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(parse_u8_field(in), out) << in;
}

}  // namespace
}  // namespace qm::seal
