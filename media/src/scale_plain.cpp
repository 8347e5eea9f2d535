#include "scale_kernels.hpp"

namespace pelko::media::detail {
namespace {

// One destination row through the intermediate row: vertical taps of source rows into `row`
// (filtered bytes times 256), then the horizontal taps into `out`.
void vertical_pass(const Band& band, std::uint32_t y) {
  const std::uint32_t start = band.vertical.starts[y];
  const std::uint32_t count = band.vertical.counts[y];
  const std::uint16_t* weights = band.vertical.weights + band.vertical.offsets[y];
  const std::size_t values = std::size_t{band.src_w} * 4;
  for (std::size_t i = 0; i < values; ++i) {
    std::uint32_t sum = 0;
    for (std::uint32_t k = 0; k < count; ++k) {
      sum += std::uint32_t{weights[k]} * band.src[(start + k) * band.src_stride + i];
    }
    band.row[i] = static_cast<std::uint16_t>(sum >> 6);
  }
}

void horizontal_windows(const PackedWindow* windows, const std::uint16_t* row, std::uint8_t* out,
                        std::uint32_t dst_w) {
  for (std::uint32_t x = 0; x < dst_w; ++x) {
    const PackedWindow& window = windows[x];
    const std::uint16_t* taps = row + std::size_t{window.first} * 4;
    for (int c = 0; c < 3; ++c) {
      std::uint32_t sum = 1u << 21;
      for (int k = 0; k < 4; ++k) sum += std::uint32_t{window.weights[k]} * taps[k * 4 + c];
      out[x * 4 + c] = static_cast<std::uint8_t>(sum >> 22);
    }
    out[x * 4 + 3] = 255;
  }
}

}  // namespace

void halve_pixels_plain(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* out,
                        std::uint32_t x0, std::uint32_t x1) {
  for (std::uint32_t x = x0; x < x1; ++x) {
    const std::uint8_t* a = top + std::size_t{x} * 8;
    const std::uint8_t* b = bottom + std::size_t{x} * 8;
    for (int c = 0; c < 3; ++c) {
      out[x * 4 + c] = static_cast<std::uint8_t>((a[c] + a[c + 4] + b[c] + b[c + 4] + 2) >> 2);
    }
    out[x * 4 + 3] = 255;
  }
}

void horizontal_taps_plain(const AxisView& axis, const std::uint16_t* row, std::uint8_t* out,
                           std::uint32_t x0, std::uint32_t x1) {
  for (std::uint32_t x = x0; x < x1; ++x) {
    const std::uint16_t* taps = row + std::size_t{axis.starts[x]} * 4;
    const std::uint16_t* weights = axis.weights + axis.offsets[x];
    for (int c = 0; c < 3; ++c) {
      std::uint32_t sum = 1u << 21;
      for (std::uint32_t k = 0; k < axis.counts[x]; ++k) {
        sum += std::uint32_t{weights[k]} * taps[k * 4 + c];
      }
      out[x * 4 + c] = static_cast<std::uint8_t>(sum >> 22);
    }
    out[x * 4 + 3] = 255;
  }
}

void band_plain(const Band& band) {
  for (std::uint32_t r = 0; r < band.rows; ++r) {
    const std::uint32_t y = band.first_row + r;
    std::uint8_t* out = band.dst + std::size_t{r} * band.dst_stride;
    if (band.halving) {
      const std::uint8_t* top = band.src + std::size_t{y} * 2 * band.src_stride;
      halve_pixels_plain(top, top + band.src_stride, out, 0, band.dst_w);
      continue;
    }
    vertical_pass(band, y);
    if (band.horizontal.packed != nullptr) {
      horizontal_windows(band.horizontal.packed, band.row, out, band.dst_w);
    } else {
      horizontal_taps_plain(band.horizontal, band.row, out, 0, band.dst_w);
    }
  }
}

}  // namespace pelko::media::detail
