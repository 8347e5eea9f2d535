#pragma once

#include <cstdint>

namespace pelko::core {

// The mouse button a phone's tap presses.
enum class Button : std::uint8_t { left = 0, right = 1 };

}  // namespace pelko::core
