// The AVX2 build of the activation quantisation: 8 blocks per step, one block's 32 values in
// four 8-lane registers, the 8 maxima and sums gathered into one register each. No fused
// multiply-add.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "quantise_isa.hpp"

namespace pelko::engine::isa {
namespace {

constexpr std::size_t kBlock = 32;
constexpr std::size_t kStep = 8;

// Lane b of the result is the largest lane of m[b].
__m256 lane_max8(const __m256* m) {
  __m256 x[4];
  for (int i = 0; i < 4; ++i) {
    x[i] = _mm256_max_ps(_mm256_unpacklo_ps(m[2 * i], m[2 * i + 1]),
                         _mm256_unpackhi_ps(m[2 * i], m[2 * i + 1]));
  }
  __m256 y[2];
  for (int i = 0; i < 2; ++i) {
    y[i] = _mm256_max_ps(_mm256_shuffle_ps(x[2 * i], x[2 * i + 1], _MM_SHUFFLE(1, 0, 1, 0)),
                         _mm256_shuffle_ps(x[2 * i], x[2 * i + 1], _MM_SHUFFLE(3, 2, 3, 2)));
  }
  return _mm256_max_ps(_mm256_permute2f128_ps(y[0], y[1], 0x20),
                       _mm256_permute2f128_ps(y[0], y[1], 0x31));
}

// Lane b of the result is the sum of the lanes of v[b].
__m256i lane_sum8(const __m256i* v) {
  __m256i h[4];
  for (int i = 0; i < 4; ++i) h[i] = _mm256_hadd_epi32(v[2 * i], v[2 * i + 1]);
  const __m256i lo = _mm256_hadd_epi32(h[0], h[1]);
  const __m256i hi = _mm256_hadd_epi32(h[2], h[3]);
  return _mm256_add_epi32(_mm256_permute2x128_si256(lo, hi, 0x20),
                          _mm256_permute2x128_si256(lo, hi, 0x31));
}

// The value with non-finite lanes set to 0.
__m256 finite_or_zero(__m256 v) {
  const __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v);
  return _mm256_and_ps(v, _mm256_cmp_ps(magnitude, _mm256_set1_ps(__builtin_inff()), _CMP_LT_OQ));
}

// Quantises 8 whole blocks of x.
void quantise_step(const float* x, std::int8_t* values, float* scales, std::int32_t* sums,
                   float* scaled_sums, float* half_sums) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256 half = _mm256_set1_ps(0.5f);
  __m256 maxima[kStep];
  for (std::size_t b = 0; b < kStep; ++b) {
    __m256 m = _mm256_setzero_ps();
    for (std::size_t r = 0; r < 4; ++r) {
      const __m256 v = finite_or_zero(_mm256_loadu_ps(x + kBlock * b + 8 * r));
      m = _mm256_max_ps(m, _mm256_andnot_ps(sign, v));
    }
    maxima[b] = m;
  }
  const __m256 a = lane_max8(maxima);
  const __m256 scale = _mm256_div_ps(a, _mm256_set1_ps(127.0f));
  __m256 inv = _mm256_div_ps(_mm256_set1_ps(127.0f), a);
  // a = 0, or a so small that 127 / a overflows, gives inverse 0.
  inv = _mm256_and_ps(inv, _mm256_cmp_ps(inv, _mm256_set1_ps(__builtin_inff()), _CMP_LT_OQ));

  __m256i low[kStep];
  __m256i high[kStep];
  const __m256i byte_order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (std::size_t b = 0; b < kStep; ++b) {
    const __m256 inv_b =
        _mm256_permutevar8x32_ps(inv, _mm256_set1_epi32(static_cast<std::int32_t>(b)));
    __m256i q[4];
    for (std::size_t r = 0; r < 4; ++r) {
      const __m256 v =
          _mm256_mul_ps(finite_or_zero(_mm256_loadu_ps(x + kBlock * b + 8 * r)), inv_b);
      const __m256 rounding = _mm256_or_ps(_mm256_and_ps(v, sign), half);
      q[r] = _mm256_cvttps_epi32(_mm256_add_ps(v, rounding));
    }
    // Packing works within 128-bit halves; the permutation restores value order.
    const __m256i bytes =
        _mm256_packs_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(values + kBlock * b),
                        _mm256_permutevar8x32_epi32(bytes, byte_order));
    low[b] = _mm256_add_epi32(q[0], q[1]);
    high[b] = _mm256_add_epi32(q[2], q[3]);
  }
  const __m256i s0 = lane_sum8(low);
  const __m256i s1 = lane_sum8(high);
  const __m256i total = _mm256_add_epi32(s0, s1);
  _mm256_storeu_ps(scales, scale);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums), total);
  _mm256_storeu_ps(scaled_sums, _mm256_mul_ps(_mm256_cvtepi32_ps(total), scale));
  const __m256 h0 = _mm256_mul_ps(_mm256_cvtepi32_ps(s0), scale);
  const __m256 h1 = _mm256_mul_ps(_mm256_cvtepi32_ps(s1), scale);
  const __m256 lo = _mm256_unpacklo_ps(h0, h1);
  const __m256 hi = _mm256_unpackhi_ps(h0, h1);
  _mm256_storeu_ps(half_sums, _mm256_permute2f128_ps(lo, hi, 0x20));
  _mm256_storeu_ps(half_sums + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
}

}  // namespace

void quantise_blocks_avx2(const float* x, std::size_t blocks, std::int8_t* values, float* scales,
                          std::int32_t* sums, float* scaled_sums, float* half_sums) {
  std::size_t i = 0;
  for (; i + kStep <= blocks; i += kStep) {
    quantise_step(x + kBlock * i, values + kBlock * i, scales + i, sums + i, scaled_sums + i,
                  half_sums + 2 * i);
  }
  const std::size_t rest = blocks - i;
  if (rest == 0) return;
  // The last blocks go through the same step, padded with zero blocks; only theirs are kept.
  float padded[kBlock * kStep] = {};
  std::int8_t out_values[kBlock * kStep];
  float out_scales[kStep];
  std::int32_t out_sums[kStep];
  float out_scaled[kStep];
  float out_half[2 * kStep];
  for (std::size_t j = 0; j < kBlock * rest; ++j) padded[j] = x[kBlock * i + j];
  quantise_step(padded, out_values, out_scales, out_sums, out_scaled, out_half);
  for (std::size_t j = 0; j < kBlock * rest; ++j) values[kBlock * i + j] = out_values[j];
  for (std::size_t j = 0; j < rest; ++j) {
    scales[i + j] = out_scales[j];
    sums[i + j] = out_sums[j];
    scaled_sums[i + j] = out_scaled[j];
    half_sums[2 * (i + j)] = out_half[2 * j];
    half_sums[2 * (i + j) + 1] = out_half[2 * j + 1];
  }
}

}  // namespace pelko::engine::isa
