/*
 * Bounds a group's dot product with a scaled query, taking 16 channels per turn as two 8-lane
 * halves. Each half widens its signed codes to floats, forms the products with both ends of the
 * range and keeps the larger. The results gather in sixteen partial sums, which are folded into
 * one float at the end.
 */
#include <immintrin.h>

#include "recall_kernels.hpp"

namespace pelko::engine {
namespace {

__m256 widen(const std::int8_t* codes) {
  const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes));
  return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes));
}

// The larger of the two products of eight channels.
__m256 larger_product(const float* u, const std::int8_t* high, __m256 high_scale,
                      const std::int8_t* low, __m256 low_scale) {
  const __m256 q = _mm256_loadu_ps(u);
  const __m256 a = _mm256_mul_ps(_mm256_mul_ps(q, widen(high)), high_scale);
  const __m256 b = _mm256_mul_ps(_mm256_mul_ps(q, widen(low)), low_scale);
  // Operand order matters: for a NaN or a tie this instruction returns its second operand, as the
  // plain build's a > b ? a : b does.
  return _mm256_max_ps(a, b);
}

}  // namespace

float group_bound_avx2(const float* u, const std::int8_t* high, float high_scale,
                       const std::int8_t* low, float low_scale, std::size_t w) {
  const __m256 hs = _mm256_set1_ps(high_scale);
  const __m256 ls = _mm256_set1_ps(low_scale);
  // Partial sums 0 … 7 and 8 … 15.
  __m256 first = _mm256_setzero_ps();
  __m256 second = _mm256_setzero_ps();
  for (std::size_t i = 0; i < w; i += 16) {
    first = _mm256_add_ps(first, larger_product(u + i, high + i, hs, low + i, ls));
    second = _mm256_add_ps(second, larger_product(u + i + 8, high + i + 8, hs, low + i + 8, ls));
  }
  // Sum j + 8 with sum j, then halves of what is left, down to one lane.
  const __m256 eight = _mm256_add_ps(first, second);
  __m128 four = _mm_add_ps(_mm256_castps256_ps128(eight), _mm256_extractf128_ps(eight, 1));
  four = _mm_add_ps(four, _mm_movehl_ps(four, four));
  four = _mm_add_ss(four, _mm_shuffle_ps(four, four, 1));
  return _mm_cvtss_f32(four);
}

}  // namespace pelko::engine
