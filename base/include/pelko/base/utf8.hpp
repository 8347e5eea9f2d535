#pragma once

// UTF-8 text by Unicode scalar values. Where input may be invalid, every ill-formed sequence
// counts as one U+FFFD: the longest start of a valid sequence that the bytes hold (the "maximal
// subpart"), or else a single byte. Safe from any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelko::base {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// One step of decoding.
struct Utf8Char {
  char32_t value;      // the scalar value, or U+FFFD when !valid
  std::size_t length;  // bytes taken: 1-4 when valid, the maximal subpart (at least 1) otherwise
  bool valid;
};

// Decodes the character at the start of `text`. An empty text gives {U+FFFD, 0, false}.
Utf8Char utf8_decode(std::string_view text);

// True when the whole text is well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF).
bool utf8_valid(std::string_view text);

// The text with each ill-formed sequence replaced by U+FFFD; valid text comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of `c`; a value that is not a scalar value appends U+FFFD.
void utf8_append(std::string& out, char32_t c);

// The scalar values of the text (lossy), and the UTF-8 text of scalar values.
std::u32string utf8_to_u32(std::string_view text);
std::string u32_to_utf8(std::u32string_view text);

// The number of characters (scalar values; each ill-formed sequence counts one).
std::size_t utf8_count(std::string_view text);

// The first `max_chars` characters of the text (all of it when shorter); never ends inside a
// character or an ill-formed sequence.
std::string_view utf8_cut(std::string_view text, std::size_t max_chars);

// The text without Unicode White_Space at both ends, or at its end only.
std::string_view utf8_trim(std::string_view text);
std::string_view utf8_trim_end(std::string_view text);

}  // namespace pelko::base
