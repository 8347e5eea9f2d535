/*
 * Converts text between UTF-16 and UTF-8 one code point at a time, joining surrogate pairs in one
 * direction and splitting them in the other.
 */
#include "text_units.hpp"

#include "pelko/base/utf8.hpp"

namespace pelko::media {

namespace {

bool is_high_surrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::u16string_view fixed_text(std::u16string_view units, std::size_t width) {
  units = units.substr(0, width);
  // Without a NUL, find returns npos and substr keeps the whole view.
  return units.substr(0, units.find(u'\0'));
}

std::string utf16_to_utf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t u = units[i];
    if (is_high_surrogate(u) && i + 1 < units.size() && is_low_surrogate(units[i + 1])) {
      // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      base::utf8_append(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else {
      // A lone surrogate is not a scalar value: it is appended as U+FFFD.
      base::utf8_append(out, u);
    }
  }
  return out;
}

void utf16_append(std::u16string& out, char32_t c) {
  if (c >= 0x10000) {
    // For 0x1F600 the remainder 0xF600 splits into 0x3D and 0x200, hence D83D DE00. A value above
    // 0x10FFFF would leave the high surrogate range.
    out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(c));
  }
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  // This is enough without regrowing: no UTF-8 sequence yields more UTF-16 units than it has
  // bytes.
  out.reserve(text.size());
  while (!text.empty()) {
    const base::Utf8Char c = base::utf8_decode(text);
    utf16_append(out, c.value);
    text.remove_prefix(c.length);
  }
  return out;
}

}  // namespace pelko::media
