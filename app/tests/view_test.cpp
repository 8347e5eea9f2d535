#include "pelko/app/view.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>

namespace pelko::app {
namespace {

bool lower_hex(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(PhoneRowTest, RandomIdsGiveSixteenLowerHexDigitsThatReadBackToTheSameBytes) {
  std::mt19937_64 random(34);
  for (int round = 0; round < 2000; ++round) {
    core::Phone phone;
    for (auto& byte : phone.id) byte = static_cast<std::uint8_t>(random());
    phone.added = random();
    const PhoneRow row = phone_row(phone);
    ASSERT_EQ(row.id.size(), 16u) << row.id;
    ASSERT_TRUE(lower_hex(row.id)) << row.id;
    EXPECT_EQ(row.added, phone.added);
    ASSERT_EQ(phone_id_parse(row.id), phone.id) << row.id;
  }
}

TEST(PhoneRowTest, EdgeBytesKeepTheirLeadingZeros) {
  core::Phone phone{.id = {0x00, 0x01, 0x0f, 0x10, 0x7f, 0x80, 0xf0, 0xff}, .added = 5};
  EXPECT_EQ(phone_row(phone), (PhoneRow{.id = "00010f107f80f0ff", .added = 5}));
}

struct ParseCase {
  const char* name;
  std::string text;
  std::optional<core::PhoneId> id;
};

TEST(PhoneIdParseTest, AcceptsExactlySixteenHexDigitsInEitherCase) {
  const core::PhoneId id = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  const ParseCase cases[] = {
      {"lower case", "0123456789abcdef", id},
      {"upper case", "0123456789ABCDEF", id},
      {"mixed case", "0123456789aBcDeF", id},
      {"eight digits", "01234567", std::nullopt},
      {"fifteen digits", "0123456789abcde", std::nullopt},
      {"seventeen digits", "0123456789abcdef0", std::nullopt},
      {"eighteen digits", "0123456789abcdef01", std::nullopt},
      {"a pair that is not hex", "0123456789abcdxz", std::nullopt},
      {"one letter past f", "0123456789abcdeg", std::nullopt},
      {"a leading space", " 123456789abcdef", std::nullopt},
      {"a sign", "+123456789abcdef", std::nullopt},
      {"a NUL inside", std::string("0123456789abcde\0", 16), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(phone_id_parse(c.text), c.id) << c.name;
}

// Independent of the parser: what the page may hand back and be accepted.
bool valid_row_id(std::string_view text) {
  return text.size() == 16 && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

TEST(PhoneIdParseTest, RandomAndTruncatedTextIsReadOnlyWhenItIsSixteenHexDigits) {
  const std::string valid = "00ff10aa7B3c9d2E";
  for (std::size_t size = 0; size <= valid.size(); ++size) {
    const std::string cut = valid.substr(0, size);
    EXPECT_EQ(phone_id_parse(cut).has_value(), size == valid.size()) << cut;
  }
  std::mt19937 random(7);
  const std::string alphabet = "0123456789abcdefABCDEFgxyz -\xff";
  for (int round = 0; round < 20000; ++round) {
    std::string text(random() % 20, '\0');
    for (auto& c : text) {
      c = round % 2 == 0 ? static_cast<char>(random()) : alphabet[random() % alphabet.size()];
    }
    const auto id = phone_id_parse(text);
    ASSERT_EQ(id.has_value(), valid_row_id(text)) << text;
    if (id) {
      std::string lower = text;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      ASSERT_EQ(phone_row(core::Phone{.id = *id}).id, lower);
    }
  }
}

}  // namespace
}  // namespace pelko::app
