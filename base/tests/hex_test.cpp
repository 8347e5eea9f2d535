/*
 * Checks that hex encoding is lower case and reversible for all 256 byte values, and that decoding
 * also takes upper-case digits but answers malformed text with nullopt.
 */
#include "pelko/base/hex.hpp"

#include <gtest/gtest.h>

namespace pelko::base {
namespace {

TEST(Hex, EncodesLowerCaseTwoDigitsPerByte) {
  const std::vector<std::uint8_t> bytes{0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_encode(bytes), "000fa5ff");
  EXPECT_EQ(hex_encode({}), "");
}

TEST(Hex, DecodeRoundTripsEveryByte) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(hex_decode(hex_encode(all)), all);
  EXPECT_EQ(hex_decode("A5fF"), (std::vector<std::uint8_t>{0xa5, 0xff}));
}

TEST(Hex, DecodeRefusesMalformedText) {
  // "0x00" and "-1" have even lengths, so they must fail on their characters.
  for (const char* bad : {"0", "abc", "0g", "g0", " 00", "00 ", "0x00", "-1"}) {
    EXPECT_EQ(hex_decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace pelko::base
