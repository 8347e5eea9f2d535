/*
 * Pins UTF-8 decoding, encoding, repair, counting, cutting and trimming. The basis is utf8_decode,
 * which takes one step from the front of the input and reports value, length and validity; an
 * ill-formed step yields kReplacementChar and the length of the longest usable start. The other
 * functions are held to the same steps: repair writes one U+FFFD for each bad step, and counting
 * and cutting treat it as one character. Sweeps over all scalar values and over short byte strings
 * back up the fixed cases.
 */
#include "pelko/base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace pelko::base {
namespace {

TEST(Utf8, DecodeTakesWellFormedSequencesAndMaximalSubparts) {
  // Most valid rows sit on an edge: 0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000 and 0x10FFFF are
  // where the encoded length changes or the range ends, and 0xD7FF and 0xE000 enclose the
  // surrogates.
  const struct {
    std::string bytes;
    char32_t value;
    std::size_t length;
    bool valid;
  } cases[] = {
      {"A", U'A', 1, true},
      {"\x7F", 0x7F, 1, true},
      {"\xC2\x80", 0x80, 2, true},
      {"\xDF\xBF", 0x7FF, 2, true},
      {"\xE0\xA0\x80", 0x800, 3, true},
      {"\xED\x9F\xBF", 0xD7FF, 3, true},
      {"\xEE\x80\x80", 0xE000, 3, true},
      {"\xEF\xBF\xBF", 0xFFFF, 3, true},
      {"\xF0\x90\x80\x80", 0x10000, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\xE2\x82\xAC tail", 0x20AC, 3, true},
      {"", kReplacementChar, 0, false},
      {"\x80", kReplacementChar, 1, false},      // lone continuation
      {"\xC0\x80", kReplacementChar, 1, false},  // overlong lead
      {"\xC1\xBF", kReplacementChar, 1, false},
      {"\xE0\x9F\x80", kReplacementChar, 1, false},      // overlong three-byte form
      {"\xED\xA0\x80", kReplacementChar, 1, false},      // surrogate
      {"\xF0\x8F\xBF\xBF", kReplacementChar, 1, false},  // overlong four-byte form
      {"\xF4\x90\x80\x80", kReplacementChar, 1, false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", kReplacementChar, 1, false},
      {"\xFF", kReplacementChar, 1, false},
      {"\xC2", kReplacementChar, 1, false},  // cut short at the end
      {"\xE2\x82", kReplacementChar, 2, false},
      {"\xE2\x82\x41", kReplacementChar, 2, false},
      {"\xF0\x9F\x98", kReplacementChar, 3, false},
      {"\xF0\x9F\x98\xF0", kReplacementChar, 3, false},
  };
  // Length 0 belongs to the empty input; the bad rows report at least 1, which lets a loop that
  // advances by length make progress. E2 82 41 reports 2, because E2 82 could begin a character
  // and the A is left for the next step. E0 9F 80 reports 1, because 9F cannot follow E0.
  for (const auto& row : cases) {
    const Utf8Char c = utf8_decode(row.bytes);
    EXPECT_EQ(c.value, row.value) << testing::PrintToString(row.bytes);
    EXPECT_EQ(c.length, row.length) << testing::PrintToString(row.bytes);
    EXPECT_EQ(c.valid, row.valid) << testing::PrintToString(row.bytes);
  }
}

TEST(Utf8, EveryScalarValueRoundTrips) {
  for (char32_t c = 0; c < 0x110000; ++c) {
    // Surrogates are no scalar values, so utf8_append would write U+FFFD and the round trip could
    // not hold.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string bytes;
    utf8_append(bytes, c);
    const Utf8Char back = utf8_decode(bytes);
    // An assertion that stops at the first failure, since a broken codec could otherwise print
    // over a million messages.
    ASSERT_TRUE(back.valid && back.value == c && back.length == bytes.size())
        << std::hex << static_cast<unsigned>(c);
  }
}

// Against an independent definition: a string of up to three bytes starting with a non-ASCII
// byte is valid exactly when it is the encoding of one scalar value, and an invalid one's first
// step is its longest start that is a start of some encoding (at least one byte).
TEST(Utf8, DecodeAgreesWithTheEncodingsOnEveryShortInput) {
  // Byte strings of up to three bytes packed as length << 24 | bytes.
  const auto key = [](std::string_view s) {
    // The length in the top byte keeps strings apart that differ only by trailing zero bytes: C2
    // packs to 0x01C20000, and C2 00 to 0x02C20000.
    std::uint32_t k = static_cast<std::uint32_t>(s.size()) << 24;
    for (std::size_t i = 0; i < s.size(); ++i) {
      // Going through uint8_t first prevents a negative char from being sign-extended over the
      // length. The bytes land at shifts 16, 8 and 0, so a fourth one would have no place.
      k |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[i])) << (16 - 8 * i);
    }
    return k;
  };
  std::unordered_set<std::uint32_t> encodings, prefixes;
  for (char32_t c = 0x80; c < 0x110000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string bytes;
    utf8_append(bytes, c);
    // Four-byte encodings do not fit a key and are left out, but their starts of one to three
    // bytes go into prefixes, so a cut-short one is still recognised.
    if (bytes.size() <= 3) encodings.insert(key(bytes));
    for (std::size_t n = 1; n < bytes.size(); ++n) prefixes.insert(key(bytes.substr(0, n)));
  }
  const auto check = [&](std::string_view s) {
    // Begins at 1 for bytes that start nothing, such as 0x80. For E2 82 41 the starts of length 1
    // and 2 are prefixes and the whole is neither, so 2 remains.
    std::size_t expected = 1;
    for (std::size_t n = 1; n <= s.size(); ++n) {
      const std::uint32_t k = key(s.substr(0, n));
      if (prefixes.contains(k) || encodings.contains(k)) expected = n;
    }
    const Utf8Char c = utf8_decode(s);
    // The step is valid exactly when this longest start is itself a complete encoding and not just
    // the beginning of one.
    ASSERT_EQ(c.valid, encodings.contains(key(s.substr(0, expected))))
        << testing::PrintToString(std::string(s));
    ASSERT_EQ(c.length, expected) << testing::PrintToString(std::string(s));
    // Compares the whole string with a single encoding, so it holds only for inputs that cannot be
    // several valid characters in a row. The loops below must keep to that.
    ASSERT_EQ(utf8_valid(s), encodings.contains(key(s))) << testing::PrintToString(std::string(s));
  };
  char s[3];
  for (int a = 0x80; a < 0x100; ++a) {
    for (int b = 0; b < 0x100; ++b) {
      s[0] = static_cast<char>(a);
      s[1] = static_cast<char>(b);
      check(std::string_view(s, 2));
      // Third bytes are tried only after a lead of E0 to F4 and a continuation byte; elsewhere the
      // first two bytes settle the first step. Two-byte leads have to stay out: C2 80 41 is valid
      // text of two characters but no single encoding, so the utf8_valid check would fail.
      if (a < 0xE0 || a > 0xF4 || b < 0x80 || b > 0xBF) continue;
      for (int c = 0; c < 0x100; ++c) {
        s[2] = static_cast<char>(c);
        check(std::string_view(s, 3));
      }
    }
  }
}

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      // The examples of the Unicode standard's recommended practice.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
      {"\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41",
       std::string() + "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD" + "A"},
      {"\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFDA"},
      {"\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFDA\uFFFD\uFFFDB"},
      {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", "\uFFFD\uFFFD\uFFFD\uFFFDA"},
      {"end cut \xE2\x82", "end cut \uFFFD"},
      {std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
  };
  // In the first ill-formed row F1 80 80, E1 80 and C2 each begin a character that is not
  // finished, so they give three U+FFFD before the b. In the next, no two neighbouring bytes form
  // such a beginning, so the eight bytes before the A give eight.
  for (const auto& row : cases) {
    EXPECT_EQ(utf8_lossy(row.bytes), row.text) << testing::PrintToString(row.bytes);
    EXPECT_TRUE(utf8_valid(utf8_lossy(row.bytes)));
    // Counting the raw bytes must match counting the repaired text, so callers can count without
    // repairing first.
    EXPECT_EQ(utf8_count(row.bytes), utf8_count(row.text)) << testing::PrintToString(row.bytes);
  }
}

TEST(Utf8, AppendReplacesWhatIsNoScalarValue) {
  for (const char32_t c :
       {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
    std::string out;
    utf8_append(out, c);
    // In the output a replaced value looks the same as a real U+FFFD, so a caller that must tell
    // them apart has to check beforehand.
    EXPECT_EQ(out, "\uFFFD") << std::hex << static_cast<unsigned>(c);
  }
  EXPECT_EQ(u32_to_utf8(U"a\u00E9\u4E2D\U0001F600"), "a\u00E9\u4E2D\U0001F600");
  EXPECT_EQ(utf8_to_u32("a\u00E9\xFF\U0001F600"), U"a\u00E9\uFFFD\U0001F600");
}

TEST(Utf8, CountAndCutGoByCharacters) {
  // Holds one character each of one, two, three and four bytes, so counts in bytes (10) and in
  // characters (4) cannot be confused.
  const std::string text = "a\u00E9\u4E2D\U0001F600";
  EXPECT_EQ(utf8_count(text), 4u);
  EXPECT_EQ(utf8_count(""), 0u);
  EXPECT_EQ(utf8_cut(text, 0), "");
  EXPECT_EQ(utf8_cut(text, 2), "a\u00E9");
  EXPECT_EQ(utf8_cut(text, 3), "a\u00E9\u4E2D");
  EXPECT_EQ(utf8_cut(text, 4), text);
  EXPECT_EQ(utf8_cut(text, 100), text);
  // An ill-formed sequence is one character and is never split.
  EXPECT_EQ(utf8_count("\xE2\x82\x41"), 2u);
  // The cut returns the original bytes unrepaired: E2 82 counts as one character and stays whole.
  EXPECT_EQ(utf8_cut("\xE2\x82\x41", 1), "\xE2\x82");
  EXPECT_EQ(utf8_cut("\xFF\xFE", 1), "\xFF");
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
  const struct {
    std::string text;
    std::string trimmed;
    std::string trimmed_end;
  } cases[] = {
      {"", "", ""},
      {"x", "x", "x"},
      {" \t\n\r\v\f", "", ""},
      {" \t\u3000x y\u00A0\n", "x y", " \t\u3000x y"},
      {"\u0085\u2028a\u2029\u205F", "a", "\u0085\u2028a"},
      {"\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B"},  // zero width space is not white space
      {"\uFEFFx", "\uFEFFx", "\uFEFFx"},
      {"x\xE3\x80", "x\xE3\x80", "x\xE3\x80"},  // a cut-short U+3000
      {"x\xE3\xE3\x80\x80", "x\xE3", "x\xE3"},  // a whole U+3000 after a bad byte
      {"x\x80\x80\x80\x80", "x\x80\x80\x80\x80", "x\x80\x80\x80\x80"},
      {"\x85x\x85", "\x85x\x85", "\x85x\x85"},  // the byte alone is not U+0085
  };
  // The trimmed text keeps its ill-formed bytes as they are. In x E3 E3 80 80 the last three bytes
  // form U+3000 and go, while the E3 before them stays. A bare 0x85 shares its number with the
  // white space U+0085 but is no encoding of it, so it stays too.
  for (const auto& row : cases) {
    EXPECT_EQ(utf8_trim(row.text), row.trimmed) << testing::PrintToString(row.text);
    // Trimming the end must leave white space at the front in place, hence the separate column.
    EXPECT_EQ(utf8_trim_end(row.text), row.trimmed_end) << testing::PrintToString(row.text);
  }
}

}  // namespace
}  // namespace pelko::base
