#pragma once

// How large a page command's arguments may be, and the refusal of larger ones.

#include <cstddef>
#include <string_view>

namespace pelko::app {

// The largest argument body a page may send.
inline constexpr std::size_t kMaxArgumentBytes = std::size_t{4} << 20;

inline constexpr std::string_view kTooLarge = "The request is too large.";

}  // namespace pelko::app
