#include "text_units.hpp"

#include <gtest/gtest.h>

namespace pelko::media {
namespace {

TEST(FixedText, EndsAtTheFirstNulOrTheArrayWidth) {
  EXPECT_EQ(fixed_text(std::u16string(u"ab\0cd", 5), 32), u"ab");
  EXPECT_EQ(fixed_text(u"abcdef", 4), u"abcd");
  EXPECT_EQ(fixed_text(std::u16string(u"\0x", 2), 32), u"");
  EXPECT_EQ(fixed_text(u"", 32), u"");
}

TEST(Utf16ToUtf8, ConvertsPairsAndReplacesUnpairedSurrogates) {
  EXPECT_EQ(utf16_to_utf8(u"A\u00e9\u20ac"), "A\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(utf16_to_utf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(utf16_to_utf8(std::u16string{u'a', u'\xD83D', u'b'}),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf16_to_utf8(std::u16string{u'\xDE00', u'\xD83D'}), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8ToUtf16, ReplacesEachMalformedSequence) {
  struct Case {
    const char* name;
    std::string text;
    std::u16string units;
  };
  const Case cases[] = {
      {"ascii and pairs", "a\xF0\x9F\x98\x80", u"a\U0001F600"},
      {"stray continuation byte", "\x80z", u"\uFFFDz"},
      {"overlong form", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"cut short", "\xE2\x82", u"\uFFFD"},
      {"cut short before ascii", "\xE2\x82z", u"\uFFFDz"},
      {"largest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_to_utf16(c.text), c.units) << c.name;
}

}  // namespace
}  // namespace pelko::media
