/*
 * Scales one band of destination rows with portable C++. band_plain either averages 2x2 blocks
 * straight into the destination or runs two passes for each row: vertical_pass weighs source rows
 * into a 16-bit intermediate row, then a horizontal pass weighs that row's pixels into bytes. Both
 * passes use the band's scratch, so a row must be finished vertically before it is read
 * horizontally. The first pass keeps 8 fractional bits and the second shifts out the remaining 22.
 */
#include <cstring>

#include "scale_kernels.hpp"

namespace pelko::media::detail {
namespace {

// Scratch of the plain build: the intermediate row, then a 32-bit row of sums.
std::uint16_t* plain_row(const Band& band) {
  return reinterpret_cast<std::uint16_t*>(band.scratch);
}

std::uint32_t* plain_sums(const Band& band) {
  // The sums start behind src_w * 4 values of 2 bytes. That offset is a multiple of 8, so the
  // 32-bit values are aligned whenever scratch is.
  return reinterpret_cast<std::uint32_t*>(band.scratch + std::size_t{band.src_w} * 4 * 2);
}

// out[i] = (sum of w[k] * rows[k][i]) >> 6 for one to three rows, as single loops the compiler
// can vectorise (`rows` never alias `out`).
template <int kTaps>
void weigh_rows(const std::uint8_t* const* rows, const std::uint16_t* w, std::size_t values,
                std::uint16_t* __restrict out) {
  const std::uint8_t* __restrict a = rows[0];
  // Taps that kTaps leaves out point at row 0 and weigh zero, so neither array is read past kTaps.
  const std::uint8_t* __restrict b = rows[kTaps > 1 ? 1 : 0];
  const std::uint8_t* __restrict c = rows[kTaps > 2 ? 2 : 0];
  const std::uint32_t w0 = w[0];
  const std::uint32_t w1 = kTaps > 1 ? w[1] : 0;
  const std::uint32_t w2 = kTaps > 2 ? w[2] : 0;
  for (std::size_t i = 0; i < values; ++i) {
    std::uint32_t sum = w0 * a[i];
    if constexpr (kTaps > 1) sum += w1 * b[i];
    if constexpr (kTaps > 2) sum += w2 * c[i];
    // With weights that sum to 16384, a byte of 200 becomes 200 * 16384 >> 6 = 51200, which is 200
    // * 256. The largest byte gives 65280 and still fits 16 bits.
    out[i] = static_cast<std::uint16_t>(sum >> 6);
  }
}

// The vertical taps of destination row y into the intermediate row: filtered bytes times 256.
// Four or more taps sum into a 32-bit row first.
void vertical_pass(const Band& band, std::uint32_t y) {
  const std::uint32_t count = band.vertical.counts[y];
  const std::uint16_t* w = band.vertical.weights + band.vertical.offsets[y];
  const std::uint8_t* first = band.src + std::size_t{band.vertical.starts[y]} * band.src_stride;
  const std::size_t values = std::size_t{band.src_w} * 4;
  std::uint16_t* __restrict out = plain_row(band);
  if (count <= 3) {
    const std::uint8_t* rows[3] = {first, first, first};
    for (std::uint32_t k = 1; k < count; ++k) rows[k] = first + k * band.src_stride;
    if (count == 1) weigh_rows<1>(rows, w, values, out);
    if (count == 2) weigh_rows<2>(rows, w, values, out);
    if (count == 3) weigh_rows<3>(rows, w, values, out);
    return;
  }
  std::uint32_t* __restrict sums = plain_sums(band);
  // The first tap assigns instead of adding, because the scratch still holds the sums of an
  // earlier row.
  for (std::size_t i = 0; i < values; ++i) sums[i] = std::uint32_t{w[0]} * first[i];
  for (std::uint32_t k = 1; k < count; ++k) {
    const std::uint8_t* __restrict row = first + k * band.src_stride;
    const std::uint32_t wk = w[k];
    for (std::size_t i = 0; i < values; ++i) sums[i] += wk * row[i];
  }
  for (std::size_t i = 0; i < values; ++i) out[i] = static_cast<std::uint16_t>(sums[i] >> 6);
}

// Four-tap windows, two channels per 64-bit multiply: a pixel's four 16-bit values are split
// into (c0, c2) and (c1, c3) in 32-bit halves. Each half's sum is below 16384 * 65280 + 2^21 <
// 2^32, so the halves never carry into each other.
void horizontal_windows(const PackedWindow* windows, const std::uint16_t* row, std::uint8_t* out,
                        std::uint32_t dst_w) {
  constexpr std::uint64_t kHalves = 0x0000FFFF0000FFFFull;
  // Half of 2^22 in each 32-bit half, so that the shifts by 22 and 54 round to nearest.
  constexpr std::uint64_t kRound = (1ull << 21) | (1ull << 53);
  for (std::uint32_t x = 0; x < dst_w; ++x) {
    const PackedWindow& window = windows[x];
    const std::uint16_t* taps = row + std::size_t{window.first} * 4;
    std::uint64_t even = kRound;
    std::uint64_t odd = kRound;
    for (int k = 0; k < 4; ++k) {
      std::uint64_t pixel;
      std::memcpy(&pixel, taps + k * 4, sizeof pixel);
      // On a little-endian machine c0 is the lowest 16 bits, so this mask picks c0 and c2, and the
      // shifted one c1 and c3.
      even += window.weights[k] * (pixel & kHalves);
      odd += window.weights[k] * ((pixel >> 16) & kHalves);
    }
    // The high half's result sits at 32 + 22 = 54. For the low halves the cast to a byte also
    // drops the bits of the channel above. The sum of c3 is not stored, as the output is opaque.
    out[x * 4 + 0] = static_cast<std::uint8_t>(even >> 22);
    out[x * 4 + 1] = static_cast<std::uint8_t>(odd >> 22);
    out[x * 4 + 2] = static_cast<std::uint8_t>(even >> 54);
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
      // Adding 2 rounds to nearest: 10, 11, 11 and 11 sum to 43, and 45 >> 2 is 11 where 43 >> 2
      // would be 10.
      out[x * 4 + c] = static_cast<std::uint8_t>((a[c] + a[c + 4] + b[c] + b[c + 4] + 2) >> 2);
    }
    out[x * 4 + 3] = 255;
  }
}

void horizontal_taps_plain(const AxisView& axis, const std::uint16_t* row, std::uint8_t* out,
                           std::uint32_t x0, std::uint32_t x1) {
  // x0 and x1 index the whole row, so a caller filling only an edge passes the same row and out
  // pointers as for a full row.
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

std::size_t band_scratch_plain(const Band& band) {
  // Halving reads the source directly and needs no scratch. Otherwise each of the src_w * 4 values
  // takes 2 bytes in the row and 4 in the sums.
  return band.halving ? 0 : std::size_t{band.src_w} * 4 * (2 + 4);
}

void band_plain(const Band& band) {
  for (std::uint32_t r = 0; r < band.rows; ++r) {
    // y counts in the whole image and selects taps and source rows, while r counts within the band
    // because dst already points at its first row.
    const std::uint32_t y = band.first_row + r;
    std::uint8_t* out = band.dst + std::size_t{r} * band.dst_stride;
    if (band.halving) {
      const std::uint8_t* top = band.src + std::size_t{y} * 2 * band.src_stride;
      halve_pixels_plain(top, top + band.src_stride, out, 0, band.dst_w);
      continue;
    }
    vertical_pass(band, y);
    if (band.horizontal.packed != nullptr) {
      horizontal_windows(band.horizontal.packed, plain_row(band), out, band.dst_w);
    } else {
      horizontal_taps_plain(band.horizontal, plain_row(band), out, 0, band.dst_w);
    }
  }
}

}  // namespace pelko::media::detail
