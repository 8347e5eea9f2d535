#pragma once

// The band kernels behind scaler_run, in a plain and an AVX2 build. Everything here is plain data
// and raw pointers so that the AVX2 unit instantiates no library code that the plain build could
// end up sharing with it.

#include <cstddef>
#include <cstdint>

#include "pelko/media/scale.hpp"

namespace pelko::media::detail {

struct AxisView {
  const std::uint32_t* starts;
  const std::uint16_t* counts;
  const std::uint32_t* offsets;
  const std::uint16_t* weights;
  const PackedWindow* packed;  // null when the axis has no four-tap windows
};

// One band: destination rows first_row .. first_row + rows - 1, with `dst` pointing at the band's
// first row. `scratch` holds the bytes the build asked for (band_scratch_*), owned by the caller
// and aligned to 16.
struct Band {
  std::uint32_t src_w;
  std::uint32_t dst_w;
  AxisView horizontal;
  AxisView vertical;
  bool halving;
  const std::uint8_t* src;
  std::size_t src_stride;
  std::uint8_t* dst;
  std::size_t dst_stride;
  std::uint32_t first_row;
  std::uint32_t rows;
  std::byte* scratch;
};

void band_plain(const Band& band);
void band_avx2(const Band& band);

// How many scratch bytes one band of each build needs (the fields other than dst,
// first_row, rows and scratch are set).
std::size_t band_scratch_plain(const Band& band);
std::size_t band_scratch_avx2(const Band& band);

// Pieces of the plain build that the AVX2 build reuses for its edges and rare cases.
// 2x2 averages of source pixels [x0, x1) pairs of one destination row.
void halve_pixels_plain(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* out,
                        std::uint32_t x0, std::uint32_t x1);
// The horizontal pass over destination pixels [x0, x1) with the variable taps.
void horizontal_taps_plain(const AxisView& axis, const std::uint16_t* row, std::uint8_t* out,
                           std::uint32_t x0, std::uint32_t x1);

// Rows per band for a destination height and a thread count.
std::uint32_t band_rows(std::uint32_t dst_h, unsigned threads);

}  // namespace pelko::media::detail
