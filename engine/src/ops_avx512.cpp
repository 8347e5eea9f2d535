// The AVX-512 build of the vector operations: 16-lane registers, separate roundings (no fused
// multiply-add even though the unit may use it), masked or narrower tails.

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

#include "ops_isa.hpp"

namespace pelko::engine::isa {
namespace {

// Reinterprets the bits, with no integer-to-float conversion; a plain conversion would turn the
// pattern into a huge number.
__m512 f32_bits16(std::int32_t bits) { return _mm512_castsi512_ps(_mm512_set1_epi32(bits)); }

// Lanes i < count (count < 16) set.
__mmask16 first_lanes(std::size_t count) { return static_cast<__mmask16>((1U << count) - 1U); }

// Takes the same steps with the same constants as the 8-lane version, so a change to one belongs
// in the other too if the builds are to agree.
__m512 silu_lanes(__m512 x, __m512 u) {
  const __m512 sign = _mm512_set1_ps(-0.0f);
  const __m512 one = _mm512_set1_ps(1.0f);
  const __m512 half = _mm512_set1_ps(0.5f);
  // Flipping the sign bit gives -x, the argument of the exponential. The float forms of xor, and
  // and or on 512-bit registers need AVX-512DQ, not just the foundation set.
  __m512 c = _mm512_xor_ps(x, sign);
  c = _mm512_max_ps(c, _mm512_set1_ps(-87.0f));
  // For x = -100 the argument stops at 88, so e stays finite and the quotient is a tiny negative
  // number instead of a division by infinity.
  c = _mm512_min_ps(c, _mm512_set1_ps(88.0f));
  const __m512 t = _mm512_mul_ps(c, f32_bits16(0x3FB8AA3B));
  const __m512 rounding = _mm512_or_ps(_mm512_and_ps(t, sign), half);
  // The conversion truncates toward zero, which is correct only because the signed half has been
  // added first.
  const __m512i k = _mm512_cvttps_epi32(_mm512_add_ps(t, rounding));
  const __m512 kf = _mm512_cvtepi32_ps(k);
  const __m512 r = _mm512_add_ps(_mm512_add_ps(c, _mm512_mul_ps(kf, f32_bits16(0xBF318000))),
                                 _mm512_mul_ps(kf, f32_bits16(0x395E8083)));
  // Horner evaluation from the highest coefficient down, ending in 1 + r + r²/2 and higher terms.
  // At r = 0 it gives exactly 1.
  __m512 p = _mm512_add_ps(_mm512_mul_ps(f32_bits16(0x3AB630A9), r), f32_bits16(0x3C0887F9));
  p = _mm512_add_ps(_mm512_mul_ps(p, r), f32_bits16(0x3D2AAA99));
  p = _mm512_add_ps(_mm512_mul_ps(p, r), f32_bits16(0x3E2AAAAB));
  p = _mm512_add_ps(_mm512_mul_ps(p, r), half);
  p = _mm512_add_ps(_mm512_mul_ps(p, r), one);
  p = _mm512_add_ps(_mm512_mul_ps(p, r), one);
  const __m512 pow2 = _mm512_castsi512_ps(
      _mm512_add_epi32(_mm512_slli_epi32(k, 23), _mm512_set1_epi32(0x3F800000)));
  const __m512 e = _mm512_mul_ps(pow2, p);
  // Dividing x itself, not the clamped c, keeps large inputs right: x = 100 gives 100 * u, since e
  // is far too small to change 1.
  return _mm512_mul_ps(_mm512_div_ps(x, _mm512_add_ps(e, one)), u);
}

}  // namespace

// One 16-lane accumulator over groups of 16, reduced lane by lane; the last n mod 16 squares are
// added one by one.
float sum_squares_avx512(const float* x, std::size_t n) {
  // Lane i gathers the elements whose index is i modulo 16, the same grouping that the 8-lane
  // build gets from two registers.
  __m512 acc = _mm512_setzero_ps();
  const std::size_t full = n - n % 16;
  for (std::size_t i = 0; i < full; i += 16) {
    const __m512 v = _mm512_loadu_ps(x + i);
    acc = _mm512_add_ps(acc, _mm512_mul_ps(v, v));
  }
  float lanes[16];
  _mm512_storeu_ps(lanes, acc);
  float s = 0.0f;
  for (const float lane : lanes) s = s + lane;
  for (std::size_t i = full; i < n; ++i) s = s + x[i] * x[i];
  return s;
}

void scale_by_weights_avx512(float* x, const float* w, std::size_t m, float r) {
  const __m512 rv = _mm512_set1_ps(r);
  std::size_t i = 0;
  for (; i + 16 <= m; i += 16) {
    const __m512 scaled = _mm512_mul_ps(_mm512_loadu_ps(w + i), rv);
    _mm512_storeu_ps(x + i, _mm512_mul_ps(scaled, _mm512_loadu_ps(x + i)));
  }
  // With m = 21, five elements remain and the mask is 0x1F. Lanes outside it are neither read nor
  // written, so memory past m is untouched.
  if (i < m) {
    const __mmask16 mask = first_lanes(m - i);
    const __m512 scaled = _mm512_mul_ps(_mm512_maskz_loadu_ps(mask, w + i), rv);
    _mm512_mask_storeu_ps(x + i, mask, _mm512_mul_ps(scaled, _mm512_maskz_loadu_ps(mask, x + i)));
  }
}

void rope_rotate_avx512(float* lo, float* hi, const float* sines, const float* cosines,
                        std::size_t count) {
  for (std::size_t i = 0; i < count; i += 16) {
    // The full mask is a separate case because first_lanes shifts by its count, and a shift of 32
    // or more is undefined. With count = 20 the second pass has mask 0x000F.
    const __mmask16 mask = count - i >= 16 ? __mmask16{0xFFFF} : first_lanes(count - i);
    const __m512 a = _mm512_maskz_loadu_ps(mask, lo + i);
    const __m512 b = _mm512_maskz_loadu_ps(mask, hi + i);
    const __m512 s = _mm512_maskz_loadu_ps(mask, sines + i);
    const __m512 c = _mm512_maskz_loadu_ps(mask, cosines + i);
    // a and b were loaded before either store, so hi is computed from the old lo.
    _mm512_mask_storeu_ps(lo + i, mask, _mm512_sub_ps(_mm512_mul_ps(a, c), _mm512_mul_ps(b, s)));
    _mm512_mask_storeu_ps(hi + i, mask, _mm512_add_ps(_mm512_mul_ps(b, c), _mm512_mul_ps(a, s)));
  }
}

void silu_gate_avx512(float* g, const float* u, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    _mm512_storeu_ps(g + i, silu_lanes(_mm512_loadu_ps(g + i), _mm512_loadu_ps(u + i)));
  }
  // The tail runs through silu_lanes as well, so an element's result does not depend on whether it
  // falls in a full group.
  if (i < n) {
    const __mmask16 mask = first_lanes(n - i);
    const __m512 result =
        silu_lanes(_mm512_maskz_loadu_ps(mask, g + i), _mm512_maskz_loadu_ps(mask, u + i));
    _mm512_mask_storeu_ps(g + i, mask, result);
  }
}

void add_into_avx512(float* x, const float* y, std::size_t n) {
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    for (std::size_t j = i; j < i + 64; j += 16) {
      _mm512_storeu_ps(x + j, _mm512_add_ps(_mm512_loadu_ps(y + j), _mm512_loadu_ps(x + j)));
    }
  }
  // Up to 63 leftovers go through 8-lane registers and then singly: n = 100 takes one group of 64,
  // four of 8 and 4 single elements.
  for (; i + 8 <= n; i += 8) {
    _mm256_storeu_ps(x + i, _mm256_add_ps(_mm256_loadu_ps(y + i), _mm256_loadu_ps(x + i)));
  }
  for (; i < n; ++i) x[i] = y[i] + x[i];
}

}  // namespace pelko::engine::isa
