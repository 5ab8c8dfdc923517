/*
 * Runs parse_u8_field over a table of texts, each paired with the number it must yield or with an
 * empty optional where it must be refused.
 */
#include "seal/text.hpp"

#include <gtest/gtest.h>

namespace qm::seal {
namespace {

TEST(SealTextTest, FormCountsReadAsUnsignedEightBitDecimals) {
  // Leading zeros do not count against the range: "00255" is 255, while "256" is refused.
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
