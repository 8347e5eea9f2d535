#pragma once

#include <cstdint>
#include <vector>

namespace pelko::core {

// A still picture of one display.
struct ScreenImage {
  // width × height × 4 bytes: rows top to bottom, each directly after the one before, each pixel
  // B, G, R, A with A always 255.
  std::vector<std::uint8_t> pixels;
  // The size in physical pixels.
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

}  // namespace pelko::core
