/*
 * Pins character classes and lower-casing with chosen characters, full sweeps and a comparison
 * with the lookup tables. The class tests also pass surrogates and values past U+10FFFF, which
 * must get a plain false. Lower-casing has two layers: lower_char maps one character without
 * context and may yield several, while to_lower works on whole text and adds the final sigma rule.
 */
#include "pelko/base/unicode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelko::base {
namespace {

// Collects the whole result, because one character may become two: U+0130 gives i followed by
// U+0307.
std::u32string lower_of(char32_t c) {
  const LowerChar lower = lower_char(c);
  return std::u32string(lower.begin(), lower.end());
}

TEST(Unicode, AlphabeticCoversLettersOfEveryScriptAndAlphabeticMarks) {
  for (const char32_t c :
       {U'A', U'z', U'\u00AA', U'\u00E9', U'\u03A9', U'\u0416', U'\u05D0', U'\u0628', U'\u0915',
        U'\u4E2D', U'\uAC00', U'\uD7A3', U'\U00020000', U'\U0001D400', U'\u2164',
        // combining marks with the Alphabetic property
        U'\u0345', U'\u05B0', U'\u093E', U'\u0941'}) {
    // The cast is needed because C++20 deletes output of char32_t to narrow streams.
    EXPECT_TRUE(is_alphabetic(c)) << std::hex << static_cast<unsigned>(c);
  }
  // The signs @, [, ` and { are the direct neighbours of A to Z and a to z, so they catch a range
  // that is off by one. U+00D7 lies in the middle of the Latin-1 letters.
  for (const char32_t c : {U'0', U'_', U'@', U'[', U'`', U'{', U'\u00D7', U'\u0300', U'\u0660',
                           U'\u2019', U'\U0001F600', char32_t{0xD800}, char32_t{0x110000}}) {
    EXPECT_FALSE(is_alphabetic(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(Unicode, LetterIsGeneralCategoryLOnly) {
  for (const char32_t c :
       {U'A', U'z', U'\u00AA', U'\u00E9', U'\u01C5', U'\u02B0', U'\u03A9', U'\u0416', U'\u05D0',
        U'\u0628', U'\u0915', U'\u0E01', U'\u4E2D', U'\uAC00', U'\U00020000', U'\U0001D400'}) {
    EXPECT_TRUE(is_letter(c)) << std::hex << static_cast<unsigned>(c);
  }
  // Alphabetic marks and letter numbers are not letters.
  for (const char32_t c : {U'0',
                           U'_',
                           U'@',
                           U'[',
                           U'`',
                           U'{',
                           U'\u0345',
                           U'\u05B0',
                           U'\u093E',
                           U'\u093F',
                           U'\u0941',
                           U'\u094D',
                           U'\u0E31',
                           U'\u0E34',
                           U'\u064E',
                           U'\u2164',
                           U'\u216B',
                           U'\u0660',
                           char32_t{0xD800},
                           char32_t{0x110000}}) {
    // U+0345, U+05B0, U+093E, U+0941 and U+2164 are expected to be alphabetic in the test above,
    // so the two predicates cannot be swapped for each other.
    EXPECT_FALSE(is_letter(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(Unicode, NumberIsDecimalLetterAndOtherNumbers) {
  for (const char32_t c : {U'0', U'9', U'\u0660', U'\u0967', U'\uFF10', U'\U0001D7CE',  // Nd
                           U'\u2164', U'\u3007', U'\u16EE',                             // Nl
                           U'\u00B2', U'\u00BD', U'\u2460', U'\U0001F100'}) {           // No
    EXPECT_TRUE(is_number(c)) << std::hex << static_cast<unsigned>(c);
  }
  // The slash and the colon are the neighbours of 0 to 9. U+4E00 is the ideograph for one, but its
  // general category is a letter, so it does not count.
  for (const char32_t c : {U'a', U'/', U':', U'\u00B7', U'\u2044', U'\u4E00', char32_t{0x110000}}) {
    EXPECT_FALSE(is_number(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(Unicode, WhiteSpaceIsExactlyTheWhiteSpaceProperty) {
  const std::u32string all =
      U"\t\n\v\f\r \u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008"
      U"\u2009\u200A\u2028\u2029\u202F\u205F\u3000";
  // Goes through all 1,114,112 code points, surrogates included, so a character wrongly accepted
  // fails just as one of the 25 listed would if it were missed.
  for (char32_t c = 0; c < 0x110000; ++c) {
    EXPECT_EQ(is_white_space(c), all.find(c) != std::u32string::npos)
        << std::hex << static_cast<unsigned>(c);
  }
}

TEST(Unicode, AsciiFastPathsAgreeWithTheTables) {
  // Covers all 128 ASCII values, because the tests above sample just a few of them and could miss
  // a shortcut that disagrees with its table.
  for (char32_t c = 0; c < 0x80; ++c) {
    EXPECT_EQ(is_alphabetic(c), unicode_detail::is_alphabetic_table(c)) << static_cast<int>(c);
    EXPECT_EQ(is_letter(c), unicode_detail::is_letter_table(c)) << static_cast<int>(c);
    EXPECT_EQ(is_number(c), unicode_detail::is_number_table(c)) << static_cast<int>(c);
    EXPECT_EQ(is_white_space(c), unicode_detail::is_white_space_table(c)) << static_cast<int>(c);
  }
}

TEST(Unicode, LowerCharIsTheContextFreeFullMapping) {
  const struct {
    char32_t c;
    std::u32string lower;
  } cases[] = {
      {U'A', U"a"},
      {U'Z', U"z"},
      {U'I', U"i"},  // no Turkish or Lithuanian rule
      {U'@', U"@"},
      {U'[', U"["},
      {U'a', U"a"},
      {U'\u00C9', U"\u00E9"},
      {U'\u00DF', U"\u00DF"},
      {U'\u0100', U"\u0101"},  // runs that alternate capital and small
      {U'\u0101', U"\u0101"},
      {U'\u012E', U"\u012F"},
      {U'\u0130', U"i\u0307"},  // the unconditional special mapping
      {U'\u0131', U"\u0131"},
      {U'\u0178', U"\u00FF"},
      {U'\u03A3', U"\u03C3"},  // never the final form on its own
      {U'\u03A9', U"\u03C9"},
      {U'\u0416', U"\u0436"},
      {U'\u1E9E', U"\u00DF"},
      {U'\u2126', U"\u03C9"},
      {U'\u212A', U"k"},
      {U'\u2164', U"\u2174"},
      {U'\U00010400', U"\U00010428"},
      {U'\U0001E900', U"\U0001E922"},
      {U'\u4E2D', U"\u4E2D"},
      {char32_t{0xD800}, std::u32string(1, char32_t{0xD800})},
      {char32_t{0x110000}, std::u32string(1, char32_t{0x110000})},
  };
  // Surrogates and out-of-range values come back unchanged here, not as U+FFFD. The size in UTF-8
  // may change either way: U+212A shrinks from three bytes to the single k, and U+0130 grows from
  // two bytes to three.
  for (const auto& row : cases) {
    EXPECT_EQ(lower_of(row.c), row.lower) << std::hex << static_cast<unsigned>(row.c);
  }
}

TEST(Unicode, ToLowerAppliesFinalSigmaOnly) {
  const struct {
    std::string text;
    std::string lower;
  } cases[] = {
      {"ΟΔΟΣ", "οδος"},
      {"ΟΔΟΣ ΟΔΟΣ.", "οδος οδος."},
      {"ΣΑ", "σα"},              // word start
      {"Σ", "σ"},                // nothing cased before
      {"ΑΣ'Α", "ασ'α"},          // the apostrophe is case-ignorable: not a word end
      {"ΑΣ\u0301", "ας\u0301"},  // a combining mark after the sigma
      {"Α\u0301Σ", "α\u0301ς"},  // and before it
      {"ΑΣΑ", "ασα"},
      {"İSTANBUL", "i\u0307stanbul"},
      {"Straße", "straße"},
      {"ÀB", "àb"},
      {"A\xFF\x42", "a\uFFFDb"},
      {"", ""},
  };
  for (const auto& row : cases) {
    // Invalid bytes are replaced along the way: the 0xFF between A and B becomes one U+FFFD.
    EXPECT_EQ(to_lower(row.text), row.lower) << row.text;
  }
  // The UTF-32 overload has to follow the same sigma rule.
  EXPECT_EQ(to_lower(std::u32string_view(U"ΟΔΟΣ")), U"οδος");
}

}  // namespace
}  // namespace pelko::base
