// AVX2 band kernel. Same bytes as the plain build: every step below is an exact rewrite of its
// integer arithmetic, not an approximation.
#include <immintrin.h>

#include "scale_kernels.hpp"

namespace pelko::media::detail {
namespace {

// Layout of the scratch: the intermediate row, then (for four-tap windows) the windows' weights
// spread into the pairs the multiply-add wants.
constexpr std::size_t kSpreadValues = 16;  // per destination pixel: w0 w1 x4, w2 w3 x4

std::size_t row_values(const Band& band) { return (std::size_t{band.src_w} * 4 + 15) / 16 * 16; }

std::uint16_t* row_of(const Band& band) { return reinterpret_cast<std::uint16_t*>(band.scratch); }

// Vertical pass, 16 values at a time. Each weight w is split as 64 * (w >> 6) + (w & 63), so
//   (sum w * b) >> 6 == sum (w >> 6) * b + (sum (w & 63) * b) >> 6,
// and every partial sum fits 16 bits: the high parts add up to at most 256 * 255, the low parts
// of four taps to at most 4 * 63 * 255. With `flip` 0x8000, values are stored XOR 0x8000 (read
// as signed 16-bit by the horizontal pass).

// One to four taps with their weights held in registers; returns how many values were done.
template <int kTaps>
std::size_t weigh_few(const std::uint8_t* first, std::size_t stride, const std::uint16_t* weights,
                      std::size_t values, std::uint16_t* out, __m256i flip) {
  const std::uint8_t* rows[kTaps];
  __m256i high_weights[kTaps];
  __m256i low_weights[kTaps];
  for (int k = 0; k < kTaps; ++k) {
    rows[k] = first + k * stride;
    high_weights[k] = _mm256_set1_epi16(static_cast<short>(weights[k] >> 6));
    low_weights[k] = _mm256_set1_epi16(static_cast<short>(weights[k] & 63));
  }
  std::size_t i = 0;
  for (; i + 16 <= values; i += 16) {
    __m256i high = _mm256_setzero_si256();
    __m256i low = _mm256_setzero_si256();
    for (int k = 0; k < kTaps; ++k) {
      const __m256i b =
          _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + i)));
      high = _mm256_add_epi16(high, _mm256_mullo_epi16(b, high_weights[k]));
      low = _mm256_add_epi16(low, _mm256_mullo_epi16(b, low_weights[k]));
    }
    const __m256i value = _mm256_add_epi16(high, _mm256_srli_epi16(low, 6));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_xor_si256(value, flip));
  }
  return i;
}

// Any number of taps: the low remainder is folded into the high sum after every four taps.
std::size_t weigh_many(const std::uint8_t* first, std::size_t stride, const std::uint16_t* weights,
                       std::uint32_t count, std::size_t values, std::uint16_t* out, __m256i flip) {
  const __m256i low_bits = _mm256_set1_epi16(63);
  std::size_t i = 0;
  for (; i + 16 <= values; i += 16) {
    __m256i high = _mm256_setzero_si256();
    __m256i rest = _mm256_setzero_si256();
    for (std::uint32_t k0 = 0; k0 < count; k0 += 4) {
      const std::uint32_t k1 = count - k0 < 4 ? count : k0 + 4;
      __m256i low = _mm256_setzero_si256();
      for (std::uint32_t k = k0; k < k1; ++k) {
        const __m256i b = _mm256_cvtepu8_epi16(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + k * stride + i)));
        const short w = static_cast<short>(weights[k]);
        high = _mm256_add_epi16(high, _mm256_mullo_epi16(b, _mm256_set1_epi16(w >> 6)));
        low = _mm256_add_epi16(low, _mm256_mullo_epi16(b, _mm256_set1_epi16(w & 63)));
      }
      rest = _mm256_add_epi16(rest, low);
      high = _mm256_add_epi16(high, _mm256_srli_epi16(rest, 6));
      rest = _mm256_and_si256(rest, low_bits);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_xor_si256(high, flip));
  }
  return i;
}

void vertical_pass(const Band& band, std::uint32_t y, bool bias) {
  const std::uint32_t count = band.vertical.counts[y];
  const std::uint16_t* weights = band.vertical.weights + band.vertical.offsets[y];
  const std::uint8_t* first = band.src + std::size_t{band.vertical.starts[y]} * band.src_stride;
  const std::size_t stride = band.src_stride;
  const std::size_t values = std::size_t{band.src_w} * 4;
  std::uint16_t* out = row_of(band);
  const __m256i flip = _mm256_set1_epi16(bias ? -32768 : 0);
  std::size_t done = 0;
  switch (count) {
    case 1:
      done = weigh_few<1>(first, stride, weights, values, out, flip);
      break;
    case 2:
      done = weigh_few<2>(first, stride, weights, values, out, flip);
      break;
    case 3:
      done = weigh_few<3>(first, stride, weights, values, out, flip);
      break;
    case 4:
      done = weigh_few<4>(first, stride, weights, values, out, flip);
      break;
    default:
      done = weigh_many(first, stride, weights, count, values, out, flip);
      break;
  }
  const std::uint16_t flip_bits = bias ? 0x8000 : 0;
  for (std::size_t i = done; i < values; ++i) {
    std::uint32_t sum = 0;
    for (std::uint32_t k = 0; k < count; ++k)
      sum += std::uint32_t{weights[k]} * first[k * stride + i];
    out[i] = static_cast<std::uint16_t>((sum >> 6) ^ flip_bits);
  }
}

// Per destination pixel: 8 words w0 w1 w0 w1 .. (for source pixels g, g+1) and 8 words w2 w3 ..
// (for g+2, g+3).
void spread_windows(const PackedWindow* windows, std::uint32_t dst_w, std::uint16_t* spread) {
  for (std::uint32_t x = 0; x < dst_w; ++x) {
    const std::uint16_t* w = windows[x].weights;
    std::uint16_t* s = spread + std::size_t{x} * kSpreadValues;
    for (int j = 0; j < 4; ++j) {
      s[2 * j] = w[0];
      s[2 * j + 1] = w[1];
      s[8 + 2 * j] = w[2];
      s[8 + 2 * j + 1] = w[3];
    }
  }
}

// The row holds values v XOR 0x8000, read as signed t = v - 32768. The four weights of a window
// sum to 16384, so sum w * v = sum w * t + 16384 * 32768; that constant joins the rounding term.
constexpr int kBiasedRound = (1 << 29) + (1 << 21);

// Two destination pixels a (low lane) and b (high lane): the four channel sums of each.
inline __m256i window_pair(const std::uint16_t* row, const PackedWindow* windows,
                           const std::uint16_t* spread, std::uint32_t a, std::uint32_t b) {
  // Words of pixels g and g+1 reordered to channel pairs: c0 of g, c0 of g+1, c1 of g, ...
  const __m256i pairs = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1,
                                         8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  const std::uint16_t* ra = row + std::size_t{windows[a].first} * 4;
  const std::uint16_t* rb = row + std::size_t{windows[b].first} * 4;
  const std::uint16_t* sa = spread + std::size_t{a} * kSpreadValues;
  const std::uint16_t* sb = spread + std::size_t{b} * kSpreadValues;
  const auto load2 = [](const std::uint16_t* lo, const std::uint16_t* hi) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
  };
  const __m256i near = _mm256_shuffle_epi8(load2(ra, rb), pairs);
  const __m256i far = _mm256_shuffle_epi8(load2(ra + 8, rb + 8), pairs);
  return _mm256_add_epi32(_mm256_madd_epi16(near, load2(sa, sb)),
                          _mm256_madd_epi16(far, load2(sa + 8, sb + 8)));
}

void horizontal_windows(const Band& band, const std::uint16_t* spread, std::uint8_t* out) {
  const std::uint16_t* row = row_of(band);
  const PackedWindow* windows = band.horizontal.packed;
  const __m256i round = _mm256_set1_epi32(kBiasedRound);
  const __m256i opaque = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  std::uint32_t x = 0;
  for (; x + 8 <= band.dst_w; x += 8) {
    __m256i sums[4];
    for (std::uint32_t j = 0; j < 4; ++j) {
      sums[j] = _mm256_srli_epi32(
          _mm256_add_epi32(window_pair(row, windows, spread, x + j, x + 4 + j), round), 22);
    }
    // Lanes: (x, x+1 | x+4, x+5) and (x+2, x+3 | x+6, x+7), then bytes x .. x+3 | x+4 .. x+7.
    const __m256i words = _mm256_packus_epi16(_mm256_packus_epi32(sums[0], sums[1]),
                                              _mm256_packus_epi32(sums[2], sums[3]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + std::size_t{x} * 4),
                        _mm256_or_si256(words, opaque));
  }
  for (; x < band.dst_w; ++x) {
    const PackedWindow& window = windows[x];
    const std::uint16_t* taps = row + std::size_t{window.first} * 4;
    for (int c = 0; c < 3; ++c) {
      int sum = kBiasedRound;
      for (int k = 0; k < 4; ++k) {
        sum += window.weights[k] * static_cast<std::int16_t>(taps[k * 4 + c]);
      }
      out[x * 4 + c] = static_cast<std::uint8_t>(sum >> 22);
    }
    out[x * 4 + 3] = 255;
  }
}

// 2x2 averages, 8 destination pixels at a time: bytes of horizontal neighbours are brought side
// by side, summed in 16 bits by the multiply-add with ones, then top and bottom are added.
void halve_row(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* out,
               std::uint32_t dst_w) {
  const __m256i neighbours = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,
                                              0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i two = _mm256_set1_epi16(2);
  const __m256i opaque = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  const auto pair_sums = [&](const std::uint8_t* p) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    return _mm256_maddubs_epi16(_mm256_shuffle_epi8(v, neighbours), ones);
  };
  std::uint32_t x = 0;
  for (; x + 8 <= dst_w; x += 8) {
    const std::uint8_t* t = top + std::size_t{x} * 8;
    const std::uint8_t* b = bottom + std::size_t{x} * 8;
    // Each holds 4 destination pixels: x .. x+1 | x+2 .. x+3, and x+4 .. x+5 | x+6 .. x+7.
    const __m256i first =
        _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(pair_sums(t), pair_sums(b)), two), 2);
    const __m256i second = _mm256_srli_epi16(
        _mm256_add_epi16(_mm256_add_epi16(pair_sums(t + 32), pair_sums(b + 32)), two), 2);
    const __m256i packed =
        _mm256_permute4x64_epi64(_mm256_packus_epi16(first, second), _MM_SHUFFLE(3, 1, 2, 0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + std::size_t{x} * 4),
                        _mm256_or_si256(packed, opaque));
  }
  halve_pixels_plain(top, bottom, out, x, dst_w);
}

}  // namespace

std::size_t band_scratch_avx2(const Band& band) {
  if (band.halving) return 0;
  const std::size_t spread =
      band.horizontal.packed != nullptr ? std::size_t{band.dst_w} * kSpreadValues : 0;
  return (row_values(band) + spread) * 2;
}

void band_avx2(const Band& band) {
  const bool windows = !band.halving && band.horizontal.packed != nullptr;
  std::uint16_t* spread = windows ? row_of(band) + row_values(band) : nullptr;
  if (windows) spread_windows(band.horizontal.packed, band.dst_w, spread);
  for (std::uint32_t r = 0; r < band.rows; ++r) {
    const std::uint32_t y = band.first_row + r;
    std::uint8_t* out = band.dst + std::size_t{r} * band.dst_stride;
    if (band.halving) {
      const std::uint8_t* top = band.src + std::size_t{y} * 2 * band.src_stride;
      halve_row(top, top + band.src_stride, out, band.dst_w);
      continue;
    }
    vertical_pass(band, y, windows);
    if (windows) {
      horizontal_windows(band, spread, out);
    } else {
      horizontal_taps_plain(band.horizontal, row_of(band), out, 0, band.dst_w);
    }
  }
}

}  // namespace pelko::media::detail
