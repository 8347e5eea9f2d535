// The AVX2 build of the row quantisation. Only intrinsics, builtins and this unit's own helpers run
// here: a standard-library template or inline function built with AVX2 flags could stand in for
// the plain build's copy at link time.
#include <immintrin.h>

#include "notes_kernels.hpp"

namespace pelko::engine {
namespace {

// The plain computation, for the last n mod 8 values.
std::int8_t scalar_code(float x, float f) {
  const float t = (__builtin_isfinite(x) ? x : 0.0F) * f;
  return static_cast<std::int8_t>(__builtin_truncf(t + __builtin_copysignf(0.5F, t)));
}

}  // namespace

float quantize_row_avx2(const float* x, std::size_t n, std::int8_t* codes, std::size_t count) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  const __m256 sign = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(0x80000000U)));
  const __m256 infinity = _mm256_set1_ps(__builtin_inff());

  __m256 high = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 a = _mm256_and_ps(_mm256_loadu_ps(x + i), magnitude);
    high = _mm256_max_ps(high, _mm256_and_ps(a, _mm256_cmp_ps(a, infinity, _CMP_LT_OQ)));
  }
  __m128 h = _mm_max_ps(_mm256_castps256_ps128(high), _mm256_extractf128_ps(high, 1));
  h = _mm_max_ps(h, _mm_movehl_ps(h, h));
  h = _mm_max_ss(h, _mm_shuffle_ps(h, h, 1));
  float m = _mm_cvtss_f32(h);
  for (; i < n; ++i) {
    const float a = __builtin_fabsf(x[i]);
    if (a < __builtin_inff() && a > m) m = a;
  }

  const float scale = m / 127.0F;
  const float f = quantize_multiplier(m);
  const __m256 multiplier = _mm256_set1_ps(f);
  const __m256 half = _mm256_set1_ps(0.5F);
  const std::size_t end = n < count ? n : count;
  std::size_t j = 0;
  for (; j + 8 <= end; j += 8) {
    const __m256 v = _mm256_loadu_ps(x + j);
    const __m256 finite = _mm256_cmp_ps(_mm256_and_ps(v, magnitude), infinity, _CMP_LT_OQ);
    const __m256 t = _mm256_mul_ps(_mm256_and_ps(v, finite), multiplier);
    const __m256 rounded = _mm256_add_ps(t, _mm256_or_ps(_mm256_and_ps(t, sign), half));
    const __m256i q = _mm256_cvttps_epi32(rounded);
    const __m128i words =
        _mm_packs_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(codes + j), _mm_packs_epi16(words, words));
  }
  for (; j < end; ++j) codes[j] = scalar_code(x[j], f);
  return scale;
}

}  // namespace pelko::engine
