// The AVX-512 build of the activation quantisation: 16 blocks per step, one block's 32 values in
// two 16-lane registers, the 16 maxima and sums gathered into one register each. No fused
// multiply-add.

// GCC 12's AVX-512 headers fill unused result operands with a self-initialised
// _mm512_undefined_*, which the uninitialised-use warnings report at the headers' lines once the
// intrinsics are inlined: the warnings are off for those lines only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cstddef>
#include <cstdint>

#include "quantise_isa.hpp"

namespace pelko::engine::isa {
namespace {

constexpr std::size_t kBlock = 32;
constexpr std::size_t kStep = 16;

__m512 as_ps(__m512i v) { return _mm512_castsi512_ps(v); }
__m512i as_si(__m512 v) { return _mm512_castps_si512(v); }

// Lane b of the result is the largest lane of m[b].
__m512 lane_max16(const __m512* m) {
  __m512 x[8];
  for (int i = 0; i < 8; ++i) {
    x[i] = _mm512_max_ps(_mm512_unpacklo_ps(m[2 * i], m[2 * i + 1]),
                         _mm512_unpackhi_ps(m[2 * i], m[2 * i + 1]));
  }
  __m512 y[4];
  for (int i = 0; i < 4; ++i) {
    y[i] = _mm512_max_ps(_mm512_shuffle_ps(x[2 * i], x[2 * i + 1], _MM_SHUFFLE(1, 0, 1, 0)),
                         _mm512_shuffle_ps(x[2 * i], x[2 * i + 1], _MM_SHUFFLE(3, 2, 3, 2)));
  }
  __m512 z[2];
  for (int i = 0; i < 2; ++i) {
    z[i] = _mm512_max_ps(_mm512_shuffle_f32x4(y[2 * i], y[2 * i + 1], _MM_SHUFFLE(2, 0, 2, 0)),
                         _mm512_shuffle_f32x4(y[2 * i], y[2 * i + 1], _MM_SHUFFLE(3, 1, 3, 1)));
  }
  return _mm512_max_ps(_mm512_shuffle_f32x4(z[0], z[1], _MM_SHUFFLE(2, 0, 2, 0)),
                       _mm512_shuffle_f32x4(z[0], z[1], _MM_SHUFFLE(3, 1, 3, 1)));
}

// Lane b of the result is the sum of the lanes of v[b]; the same shuffles as lane_max16.
__m512i lane_sum16(const __m512i* v) {
  __m512i x[8];
  for (int i = 0; i < 8; ++i) {
    x[i] = _mm512_add_epi32(_mm512_unpacklo_epi32(v[2 * i], v[2 * i + 1]),
                            _mm512_unpackhi_epi32(v[2 * i], v[2 * i + 1]));
  }
  __m512i y[4];
  for (int i = 0; i < 4; ++i) {
    const __m512 a = as_ps(x[2 * i]);
    const __m512 b = as_ps(x[2 * i + 1]);
    y[i] = _mm512_add_epi32(as_si(_mm512_shuffle_ps(a, b, _MM_SHUFFLE(1, 0, 1, 0))),
                            as_si(_mm512_shuffle_ps(a, b, _MM_SHUFFLE(3, 2, 3, 2))));
  }
  __m512i z[2];
  for (int i = 0; i < 2; ++i) {
    z[i] = _mm512_add_epi32(_mm512_shuffle_i32x4(y[2 * i], y[2 * i + 1], _MM_SHUFFLE(2, 0, 2, 0)),
                            _mm512_shuffle_i32x4(y[2 * i], y[2 * i + 1], _MM_SHUFFLE(3, 1, 3, 1)));
  }
  return _mm512_add_epi32(_mm512_shuffle_i32x4(z[0], z[1], _MM_SHUFFLE(2, 0, 2, 0)),
                          _mm512_shuffle_i32x4(z[0], z[1], _MM_SHUFFLE(3, 1, 3, 1)));
}

// The value with non-finite lanes set to 0.
__m512 finite_or_zero(__m512 v) {
  const __m512 magnitude = _mm512_abs_ps(v);
  const __mmask16 finite =
      _mm512_cmp_ps_mask(magnitude, _mm512_set1_ps(__builtin_inff()), _CMP_LT_OQ);
  return _mm512_maskz_mov_ps(finite, v);
}

// Quantises 16 whole blocks of x.
void quantise_step(const float* x, std::int8_t* values, float* scales, std::int32_t* sums,
                   float* scaled_sums, float* half_sums) {
  const __m512 sign = _mm512_set1_ps(-0.0f);
  const __m512 half = _mm512_set1_ps(0.5f);
  __m512 maxima[kStep];
  for (std::size_t b = 0; b < kStep; ++b) {
    const __m512 v0 = finite_or_zero(_mm512_loadu_ps(x + kBlock * b));
    const __m512 v1 = finite_or_zero(_mm512_loadu_ps(x + kBlock * b + 16));
    maxima[b] = _mm512_max_ps(_mm512_abs_ps(v0), _mm512_abs_ps(v1));
  }
  const __m512 a = lane_max16(maxima);
  const __m512 scale = _mm512_div_ps(a, _mm512_set1_ps(127.0f));
  const __m512 quotient = _mm512_div_ps(_mm512_set1_ps(127.0f), a);
  // a = 0, or a so small that 127 / a overflows, gives inverse 0.
  const __m512 inv = _mm512_maskz_mov_ps(
      _mm512_cmp_ps_mask(quotient, _mm512_set1_ps(__builtin_inff()), _CMP_LT_OQ), quotient);

  __m512i low[kStep];
  __m512i high[kStep];
  for (std::size_t b = 0; b < kStep; ++b) {
    const __m512 inv_b =
        _mm512_permutexvar_ps(_mm512_set1_epi32(static_cast<std::int32_t>(b)), inv);
    __m512i q[2];
    for (std::size_t r = 0; r < 2; ++r) {
      const __m512 v =
          _mm512_mul_ps(finite_or_zero(_mm512_loadu_ps(x + kBlock * b + 16 * r)), inv_b);
      const __m512 rounding = _mm512_or_ps(_mm512_and_ps(v, sign), half);
      q[r] = _mm512_cvttps_epi32(_mm512_add_ps(v, rounding));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(values + kBlock * b + 16 * r),
                       _mm512_cvtepi32_epi8(q[r]));
    }
    low[b] = q[0];
    high[b] = q[1];
  }
  const __m512i s0 = lane_sum16(low);
  const __m512i s1 = lane_sum16(high);
  const __m512i total = _mm512_add_epi32(s0, s1);
  _mm512_storeu_ps(scales, scale);
  _mm512_storeu_si512(sums, total);
  _mm512_storeu_ps(scaled_sums, _mm512_mul_ps(_mm512_cvtepi32_ps(total), scale));
  const __m512 h0 = _mm512_mul_ps(_mm512_cvtepi32_ps(s0), scale);
  const __m512 h1 = _mm512_mul_ps(_mm512_cvtepi32_ps(s1), scale);
  const __m512i first = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
  const __m512i second =
      _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
  _mm512_storeu_ps(half_sums, _mm512_permutex2var_ps(h0, first, h1));
  _mm512_storeu_ps(half_sums + 16, _mm512_permutex2var_ps(h0, second, h1));
}

}  // namespace

void quantise_blocks_avx512(const float* x, std::size_t blocks, std::int8_t* values, float* scales,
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
