#pragma once

// Unicode character properties and lower-casing, from tables generated out of the Unicode
// Character Database (base/gen_unicode_tables.py). Code points that are not Unicode scalar values
// have no property and lower-case to themselves. Safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace pelko::base {

namespace unicode_detail {
bool is_alphabetic_table(char32_t c);
bool is_letter_table(char32_t c);
bool is_number_table(char32_t c);
bool is_white_space_table(char32_t c);
}  // namespace unicode_detail

// The Unicode version the tables were generated from, such as "15.0.0".
std::string_view unicode_version();

// The Alphabetic property (letters, and marks such as U+0345 or Devanagari vowel signs).
inline bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c | 0x20) - U'a' < 26;
  return unicode_detail::is_alphabetic_table(c);
}

// General category L: Lu, Ll, Lt, Lm or Lo (no marks, no letter numbers such as U+2164).
inline bool is_letter(char32_t c) {
  if (c < 0x80) return (c | 0x20) - U'a' < 26;
  return unicode_detail::is_letter_table(c);
}

// General category Nd, Nl or No (decimal digits, letter numbers such as U+2164, other numbers
// such as U+00B2).
inline bool is_number(char32_t c) {
  if (c < 0x80) return c - U'0' < 10;
  return unicode_detail::is_number_table(c);
}

// The White_Space property: U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
inline bool is_white_space(char32_t c) {
  if (c < 0x80) return c == U' ' || c - U'\t' < 5;
  return unicode_detail::is_white_space_table(c);
}

// The full lower-case form of one character on its own: one to three characters.
struct LowerChar {
  char32_t chars[3];
  std::uint8_t size;

  const char32_t* begin() const { return chars; }
  const char32_t* end() const { return chars + size; }
};

// Lower-cases one character without looking at its neighbours: the unconditional full mapping
// (U+0130 gives "i" followed by U+0307), never the final-sigma or language-specific rules, so
// U+03A3 always gives U+03C3.
LowerChar lower_char(char32_t c);

// Lower-cases a text with the full mapping plus the language-independent Final_Sigma rule:
// U+03A3 at the end of a word becomes U+03C2. No language-specific rule is applied. Invalid
// UTF-8 in the input comes out as U+FFFD, as utf8_lossy gives it.
std::string to_lower(std::string_view text);
std::u32string to_lower(std::u32string_view text);

}  // namespace pelko::base
