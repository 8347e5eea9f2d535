// The AVX2 build of the vector operations: 8-lane registers, separate roundings (no fused
// multiply-add even though the unit may use it), scalar or masked tails.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "ops_isa.hpp"

namespace pelko::engine::isa {
namespace {

// Puts one 32-bit pattern in all 8 lanes and reinterprets it as floats without conversion, so a
// constant is exact to the last bit rather than subject to decimal parsing.
__m256 f32_bits8(std::int32_t bits) { return _mm256_castsi256_ps(_mm256_set1_epi32(bits)); }

// Lanes i < count set, for maskload and maskstore.
__m256i first_lanes(std::size_t count) {
  // Lane i compares count > i, so count = 3 sets lanes 0 to 2 to all ones. The masked loads and
  // stores look only at each lane's top bit.
  const __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<std::int32_t>(count)), index);
}

// Computes x / (1 + exp(-x)) * u in each lane. The exponential is built as 2^k times a polynomial
// in a small remainder r.
__m256 silu_lanes(__m256 x, __m256 u) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 half = _mm256_set1_ps(0.5f);
  __m256 c = _mm256_xor_ps(x, sign);
  // The clamp keeps k within -126 to 127, so 2^k below stays a normal float. With a NaN the max
  // yields its second operand, -87, which keeps the integer conversion defined; the NaN still
  // reaches the result through the division by x's lane.
  c = _mm256_max_ps(c, _mm256_set1_ps(-87.0f));
  c = _mm256_min_ps(c, _mm256_set1_ps(88.0f));
  const __m256 t = _mm256_mul_ps(c, f32_bits8(0x3FB8AA3B));
  // Half with the sign of t, then truncation, rounds to nearest with ties away from zero: t = -2.7
  // becomes -3.2 and then k = -3.
  const __m256 rounding = _mm256_or_ps(_mm256_and_ps(t, sign), half);
  const __m256i k = _mm256_cvttps_epi32(_mm256_add_ps(t, rounding));
  const __m256 kf = _mm256_cvtepi32_ps(k);
  // The part of c covered by k is removed in two products added in turn; merging them would change
  // the rounding of r.
  const __m256 r = _mm256_add_ps(_mm256_add_ps(c, _mm256_mul_ps(kf, f32_bits8(0xBF318000))),
                                 _mm256_mul_ps(kf, f32_bits8(0x395E8083)));
  __m256 p = _mm256_add_ps(_mm256_mul_ps(f32_bits8(0x3AB630A9), r), f32_bits8(0x3C0887F9));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), f32_bits8(0x3D2AAA99));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), f32_bits8(0x3E2AAAAB));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), half);
  p = _mm256_add_ps(_mm256_mul_ps(p, r), one);
  p = _mm256_add_ps(_mm256_mul_ps(p, r), one);
  // Shifting k by 23 places it in the exponent field, so an integer add turns 1.0 into 2^k.
  const __m256 pow2 = _mm256_castsi256_ps(
      _mm256_add_epi32(_mm256_slli_epi32(k, 23), _mm256_set1_epi32(0x3F800000)));
  const __m256 e = _mm256_mul_ps(pow2, p);
  return _mm256_mul_ps(_mm256_div_ps(x, _mm256_add_ps(e, one)), u);
}

}  // namespace

// Two 8-lane accumulators over groups of 16 (elements 0-7 and 8-15), reduced lane by lane; the
// last n mod 16 squares are added one by one.
float sum_squares_avx2(const float* x, std::size_t n) {
  __m256 acc0 = _mm256_setzero_ps();
  __m256 acc1 = _mm256_setzero_ps();
  const std::size_t full = n - n % 16;
  for (std::size_t i = 0; i < full; i += 16) {
    const __m256 v0 = _mm256_loadu_ps(x + i);
    const __m256 v1 = _mm256_loadu_ps(x + i + 8);
    acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(v0, v0));
    acc1 = _mm256_add_ps(acc1, _mm256_mul_ps(v1, v1));
  }
  // The lanes are added in index order 0 to 15, matching the single register of the 16-lane build.
  // Another order could round differently.
  float lanes[16];
  _mm256_storeu_ps(lanes, acc0);
  _mm256_storeu_ps(lanes + 8, acc1);
  float s = 0.0f;
  for (const float lane : lanes) s = s + lane;
  for (std::size_t i = full; i < n; ++i) s = s + x[i] * x[i];
  return s;
}

void scale_by_weights_avx2(float* x, const float* w, std::size_t m, float r) {
  const __m256 rv = _mm256_set1_ps(r);
  std::size_t i = 0;
  for (; i + 8 <= m; i += 8) {
    const __m256 scaled = _mm256_mul_ps(_mm256_loadu_ps(w + i), rv);
    _mm256_storeu_ps(x + i, _mm256_mul_ps(scaled, _mm256_loadu_ps(x + i)));
  }
  // The brackets keep the vector loop's order, weight times r first, so tail elements round in the
  // same way.
  for (; i < m; ++i) x[i] = (w[i] * r) * x[i];
}

void rope_rotate_avx2(float* lo, float* hi, const float* sines, const float* cosines,
                      std::size_t count) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256 a = _mm256_loadu_ps(lo + i);
    const __m256 b = _mm256_loadu_ps(hi + i);
    const __m256 s = _mm256_loadu_ps(sines + i);
    const __m256 c = _mm256_loadu_ps(cosines + i);
    // Both results need the old a and b, which is why all loads come before this store. lo and hi
    // must not overlap.
    _mm256_storeu_ps(lo + i, _mm256_sub_ps(_mm256_mul_ps(a, c), _mm256_mul_ps(b, s)));
    _mm256_storeu_ps(hi + i, _mm256_add_ps(_mm256_mul_ps(b, c), _mm256_mul_ps(a, s)));
  }
  for (; i < count; ++i) {
    const float a = lo[i];
    const float b = hi[i];
    lo[i] = a * cosines[i] - b * sines[i];
    hi[i] = b * cosines[i] + a * sines[i];
  }
}

void silu_gate_avx2(float* g, const float* u, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm256_storeu_ps(g + i, silu_lanes(_mm256_loadu_ps(g + i), _mm256_loadu_ps(u + i)));
  }
  // One to seven elements remain. Masked-off lanes load as zero without touching memory beyond n,
  // and the masked store leaves them alone.
  if (i < n) {
    const __m256i mask = first_lanes(n - i);
    const __m256 result =
        silu_lanes(_mm256_maskload_ps(g + i, mask), _mm256_maskload_ps(u + i, mask));
    _mm256_maskstore_ps(g + i, mask, result);
  }
}

void add_into_avx2(float* x, const float* y, std::size_t n) {
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (std::size_t j = i; j < i + 32; j += 8) {
      _mm256_storeu_ps(x + j, _mm256_add_ps(_mm256_loadu_ps(y + j), _mm256_loadu_ps(x + j)));
    }
  }
  // Up to 31 leftovers go four at a time, then singly: n = 63 takes one group of 32, seven of 4
  // and 3 single elements.
  for (; i + 4 <= n; i += 4) {
    _mm_storeu_ps(x + i, _mm_add_ps(_mm_loadu_ps(y + i), _mm_loadu_ps(x + i)));
  }
  for (; i < n; ++i) x[i] = y[i] + x[i];
}

}  // namespace pelko::engine::isa
