#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelko::media {

// The text of a fixed-width system array: up to its first NUL, at most `width` units.
std::u16string_view fixed_text(std::u16string_view units, std::size_t width);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view units);

// UTF-8 to UTF-16; each ill-formed sequence becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);

// Appends the UTF-16 form of a scalar value.
void utf16_append(std::u16string& out, char32_t c);

}  // namespace pelko::media
