// The AVX-512 build of the row quantisation. Only intrinsics, builtins and this unit's own helpers
// run here: a standard-library template or inline function built with AVX-512 flags could stand in
// for the plain build's copy at link time.

// GCC 12's AVX-512 headers fill unused result operands with a self-initialised
// _mm512_undefined_*, which the uninitialised-use warnings report at the headers' lines once the
// intrinsics are inlined: the warnings are off for those lines only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "notes_kernels.hpp"

namespace pelko::engine {

float quantize_row_avx512(const float* x, std::size_t n, std::int8_t* codes, std::size_t count) {
  const __m512 infinity = _mm512_set1_ps(__builtin_inff());

  __m512 high = _mm512_setzero_ps();
  for (std::size_t i = 0; i < n; i += 16) {
    const __mmask16 lanes =
        n - i >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1U << (n - i)) - 1);
    const __m512 a = _mm512_abs_ps(_mm512_maskz_loadu_ps(lanes, x + i));
    high = _mm512_max_ps(high, _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(a, infinity, _CMP_LT_OQ), a));
  }
  const float m = _mm512_reduce_max_ps(high);

  const float scale = m / 127.0F;
  const __m512 multiplier = _mm512_set1_ps(quantize_multiplier(m));
  const __m512 half = _mm512_set1_ps(0.5F);
  const __m512i sign = _mm512_set1_epi32(static_cast<int>(0x80000000U));
  const std::size_t end = n < count ? n : count;
  for (std::size_t j = 0; j < end; j += 16) {
    const __mmask16 lanes =
        end - j >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1U << (end - j)) - 1);
    const __m512 v = _mm512_maskz_loadu_ps(lanes, x + j);
    const __mmask16 finite = _mm512_cmp_ps_mask(_mm512_abs_ps(v), infinity, _CMP_LT_OQ);
    const __m512 t = _mm512_mul_ps(_mm512_maskz_mov_ps(finite, v), multiplier);
    const __m512 bias = _mm512_castsi512_ps(
        _mm512_or_si512(_mm512_and_si512(_mm512_castps_si512(t), sign), _mm512_castps_si512(half)));
    const __m512i q = _mm512_cvttps_epi32(_mm512_add_ps(t, bias));
    _mm_mask_storeu_epi8(codes + j, lanes, _mm512_cvtsepi32_epi8(q));
  }
  return scale;
}

}  // namespace pelko::engine
