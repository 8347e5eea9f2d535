// GCC 12's AVX-512 headers fill unused result operands with a self-initialised
// _mm512_undefined_*, which the uninitialised-use warnings report at the headers' lines once the
// intrinsics are inlined: the warnings are off for those lines only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "recall_kernels.hpp"

namespace pelko::engine {

float group_bound_avx512(const float* u, const std::int8_t* high, float high_scale,
                         const std::int8_t* low, float low_scale, std::size_t w) {
  const __m512 hs = _mm512_set1_ps(high_scale);
  const __m512 ls = _mm512_set1_ps(low_scale);
  __m512 sums = _mm512_setzero_ps();  // partial sum j in lane j
  for (std::size_t i = 0; i < w; i += 16) {
    const __m512 q = _mm512_loadu_ps(u + i);
    const __m512 h = _mm512_cvtepi32_ps(
        _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(high + i))));
    const __m512 l = _mm512_cvtepi32_ps(
        _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low + i))));
    const __m512 a = _mm512_mul_ps(_mm512_mul_ps(q, h), hs);
    const __m512 b = _mm512_mul_ps(_mm512_mul_ps(q, l), ls);
    sums = _mm512_add_ps(sums, _mm512_max_ps(a, b));
  }
  // Sum j + 8 with sum j, then halves of what is left, down to one lane.
  const __m256 eight = _mm256_add_ps(_mm512_castps512_ps256(sums), _mm512_extractf32x8_ps(sums, 1));
  __m128 four = _mm_add_ps(_mm256_castps256_ps128(eight), _mm256_extractf128_ps(eight, 1));
  four = _mm_add_ps(four, _mm_movehl_ps(four, four));
  four = _mm_add_ss(four, _mm_shuffle_ps(four, four, 1));
  return _mm_cvtss_f32(four);
}

}  // namespace pelko::engine
