/*
 * Decodes, checks, repairs, measures and trims UTF-8, with utf8_decode deciding what is
 * well-formed beyond ASCII. The other readers step by the length it returns, so they agree on
 * where a character or ill-formed sequence ends. That length is zero only for empty text, so the
 * loops test for the end first and then are sure to advance.
 */
#include "pelko/base/utf8.hpp"

#include "pelko/base/unicode.hpp"

namespace pelko::base {
namespace {

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

Utf8Char utf8_decode(std::string_view text) {
  if (text.empty()) return {kReplacementChar, 0, false};
  const auto lead = static_cast<std::uint8_t>(text[0]);
  if (lead < 0x80) return {lead, 1, true};
  // Length and the allowed range of the second byte, from the table of well-formed sequences;
  // the narrower ranges after E0, ED, F0 and F4 exclude overlong forms, surrogates and values
  // above U+10FFFF.
  std::size_t length;
  // The range of an ordinary continuation byte, narrowed below for some lead bytes.
  std::uint8_t low = 0x80, high = 0xBF;
  char32_t value;
  // C0 and C1 could start only overlong forms, so they fall to the last branch with stray
  // continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {kReplacementChar, 1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    // The bytes accepted so far count as one sequence: a text ending after E2 82 gives length 2.
    if (i >= text.size()) return {kReplacementChar, i, false};
    const auto b = static_cast<std::uint8_t>(text[i]);
    // The byte that does not fit is left for the next call: E2 41 gives length 1, and then "A"
    // decodes normally.
    if (b < low || b > high) return {kReplacementChar, i, false};
    // The narrowed range applies to the second byte only.
    low = 0x80;
    high = 0xBF;
    // Adds six bits per byte: E2 82 AC goes from 2 to 0x82 to 0x20AC.
    value = value << 6 | (b & 0x3F);
  }
  return {value, length, true};
}

bool utf8_valid(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<std::uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char c = utf8_decode(text.substr(i));
    if (!c.valid) return false;
    i += c.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  if (utf8_valid(bytes)) return std::string(bytes);
  std::string out;
  // A bad byte can grow to three, so a little room is added; the string still grows when there are
  // many.
  out.reserve(bytes.size() + 8);
  while (!bytes.empty()) {
    const Utf8Char c = utf8_decode(bytes);
    if (c.valid) {
      out.append(bytes.substr(0, c.length));
    } else {
      utf8_append(out, kReplacementChar);
    }
    bytes.remove_prefix(c.length);
  }
  return out;
}

void utf8_append(std::string& out, char32_t c) {
  // What remains is a scalar value and fits one of the four forms below.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // U+00E9 becomes C3 A9: the top bits 3 go here and the low six bits 0x29 in the next byte.
    out.push_back(static_cast<char>(0xC0 | c >> 6));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | c >> 12));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | c >> 18));
    out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::u32string utf8_to_u32(std::string_view text) {
  std::u32string out;
  // There are never more characters than bytes, so this is enough.
  out.reserve(text.size());
  while (!text.empty()) {
    const Utf8Char c = utf8_decode(text);
    out.push_back(c.value);
    text.remove_prefix(c.length);
  }
  return out;
}

std::string u32_to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t c : text) utf8_append(out, c);
  return out;
}

std::size_t utf8_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    // ASCII skips the decoder, with the same step of one byte.
    i += static_cast<std::uint8_t>(text[i]) < 0x80 ? 1 : utf8_decode(text.substr(i)).length;
  }
  return count;
}

std::string_view utf8_cut(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t count = 0; count < max_chars && i < text.size(); ++count) {
    i += static_cast<std::uint8_t>(text[i]) < 0x80 ? 1 : utf8_decode(text.substr(i)).length;
  }
  // The decoder's length stays inside the text, so i is at most its size. The result views the
  // caller's memory.
  return text.substr(0, i);
}

std::string_view utf8_trim_end(std::string_view text) {
  while (!text.empty()) {
    // Every White_Space character is a valid sequence, so only a lead byte followed by exactly
    // its continuation bytes up to the end can be one; anything else ends the trimming.
    std::size_t start = text.size() - 1;
    // Steps back three bytes at most, as a sequence has no more than four.
    while (start > 0 && text.size() - start < 4 &&
           is_continuation(static_cast<std::uint8_t>(text[start]))) {
      --start;
    }
    const Utf8Char c = utf8_decode(text.substr(start));
    // The length test stops at a space followed by a stray 80: the space decodes with length 1,
    // but two bytes remain.
    if (!c.valid || start + c.length != text.size() || !is_white_space(c.value)) break;
    text.remove_suffix(c.length);
  }
  return text;
}

std::string_view utf8_trim(std::string_view text) {
  while (!text.empty()) {
    const Utf8Char c = utf8_decode(text);
    if (!c.valid || !is_white_space(c.value)) break;
    text.remove_prefix(c.length);
  }
  // Text made of white space alone arrives here empty and comes back empty.
  return utf8_trim_end(text);
}

}  // namespace pelko::base
