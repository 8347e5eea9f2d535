#pragma once

// Pictures the phone tool saves: a JPEG frame or a screen's pixels written as PNG.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace pelko::relay {

struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // width × height × 3, top row first
};

// Decodes a JPEG; an error text when it does not decode or is larger than 16384 a side.
std::expected<RgbImage, std::string> decode_jpeg(std::span<const std::uint8_t> jpeg);
// Writes an 8-bit RGB PNG (to a temporary sibling, then renamed into place).
std::expected<void, std::string> write_png(const std::filesystem::path& path,
                                           const RgbImage& image);

}  // namespace pelko::relay
