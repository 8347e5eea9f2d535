#pragma once

#include <string>
#include <string_view>

namespace pelko::engine {

// Whether the bytes are well-formed UTF-8 (no surrogates, nothing above U+10FFFF, shortest forms).
bool utf8_valid(std::string_view bytes);

// The bytes as UTF-8 text, each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace pelko::engine
