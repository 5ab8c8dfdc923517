#include "platform/core/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qm {
namespace {

TEST(UnicodeTest, TrimsUnicodeWhiteSpaceOnly) {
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

}  // namespace
}  // namespace qm
