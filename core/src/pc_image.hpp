#pragma once

#include <cstdint>

#include "pelko/core/screen_image.hpp"

namespace pelko::core {

// The picture shrunk to `width` pixels wide and to the height that keeps its shape (at least 1),
// each new pixel the average of the box of source pixels it covers, byte by byte, rounded down.
// The picture's size must agree with its bytes, be at least 1 × 1 and at most 2^22 a side, and
// be wider than `width`.
ScreenImage box_average(const ScreenImage& image, std::uint32_t width);

}  // namespace pelko::core
