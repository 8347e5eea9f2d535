#pragma once

#include <turbojpeg.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

namespace pelko::core::testing {

// A JPEG decoded to packed B, G, R, x pixels.
struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
  // One byte of the pixel at (x, y): 0 blue, 1 green, 2 red.
  int at(int x, int y, int byte) const {
    return pixels[(static_cast<std::size_t>(y) * width + x) * 4 + byte];
  }
};

inline std::optional<Decoded> decode_jpeg(const std::vector<std::uint8_t>& jpeg) {
  tjhandle handle = tjInitDecompress();
  if (!handle) return std::nullopt;
  Decoded out;
  int subsampling = 0;
  int colourspace = 0;
  auto* data = const_cast<unsigned char*>(jpeg.data());
  const auto size = static_cast<unsigned long>(jpeg.size());
  bool ok = tjDecompressHeader3(handle, data, size, &out.width, &out.height, &subsampling,
                                &colourspace) == 0;
  if (ok) {
    out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 4);
    ok = tjDecompress2(handle, data, size, out.pixels.data(), out.width, 0, out.height, TJPF_BGRX,
                       0) == 0;
  }
  tjDestroy(handle);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace pelko::core::testing
