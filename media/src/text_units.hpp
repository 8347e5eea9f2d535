#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelko::media {

// The text of a fixed-width system array: up to its first NUL, at most `width` units.
std::u16string_view fixed_text(std::u16string_view units, std::size_t width);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view units);

// UTF-8 to UTF-16; each malformed sequence becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);

// The next code point of UTF-8 text at `pos`, advancing it; a malformed sequence (bad lead or
// continuation byte, overlong form, surrogate, beyond U+10FFFF, cut short) yields U+FFFD and
// advances by its maximal valid prefix, at least one byte.
char32_t next_code_point(std::string_view text, std::size_t& pos);

}  // namespace pelko::media
