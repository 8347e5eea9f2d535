/*
 * Float vector steps of the forward pass, each overwriting its first span: RMS normalisation,
 * rotary position rotation, the SiLU gate and addition. The public functions settle how many
 * elements can be processed, then choose a build by kernel level, with the plain one serving any
 * level other than AVX2 and AVX-512. The order of float operations is part of the contract, since
 * regrouping them would change the last bits of a result.
 */
#include "pelko/engine/ops.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "ops_isa.hpp"
#include "pelko/engine/fault.hpp"

namespace pelko::engine {
namespace {

// The plain build. It is the readable reference for the other two: the same single roundings in
// the same order, with the sum of squares accumulated as four 4-lane vectors.

float sum_squares_plain(const float* x, std::size_t n) {
  float acc[4][4] = {};
  // For n = 35, 32 values go through the lanes and the last 3 are added one by one after the lanes
  // are summed.
  const std::size_t full = n - n % 16;
  for (std::size_t i = 0; i < full; i += 16) {
    for (std::size_t j = 0; j < 4; ++j) {
      for (std::size_t l = 0; l < 4; ++l) {
        const float v = x[i + 4 * j + l];
        acc[j][l] = acc[j][l] + v * v;
      }
    }
  }
  float s = 0.0f;
  for (const auto& lanes : acc) {
    for (const float lane : lanes) s = s + lane;
  }
  for (std::size_t i = full; i < n; ++i) s = s + x[i] * x[i];
  return s;
}

void scale_by_weights_plain(float* x, const float* w, std::size_t m, float r) {
  // The weight is multiplied by r first; grouping it as w * (r * x) could round differently.
  for (std::size_t i = 0; i < m; ++i) x[i] = (w[i] * r) * x[i];
}

void rope_rotate_plain(float* lo, float* hi, const float* sines, const float* cosines,
                       std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    // Both inputs are copied because lo[i] is overwritten before hi[i] is computed. The pair (1,
    // 0) becomes (cosine, sine).
    const float a = lo[i];
    const float b = hi[i];
    lo[i] = a * cosines[i] - b * sines[i];
    hi[i] = b * cosines[i] + a * sines[i];
  }
}

constexpr float f32_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }

// x * sigmoid(x) * u, with e^(-x) as 2^k times a degree-6 polynomial in the reduced argument.
float silu_one(float x, float u) {
  float c = -x;
  // Written as the SIMD max/min read them, so that a NaN clamps to the same bound everywhere.
  c = c > -87.0f ? c : -87.0f;
  c = c < 88.0f ? c : 88.0f;
  const float t = c * f32_bits(0x3FB8AA3B);  // log2(e)
  // Rounds to the nearest integer, which keeps the reduced argument r within about half of ln 2
  // either way, where the polynomial is accurate.
  const auto k = static_cast<std::int32_t>(t + std::copysign(0.5f, t));
  const float kf = static_cast<float>(k);
  // Subtracting ln 2 in two parts preserves precision: the first constant ends in enough zero bits
  // for its product with kf to be exact.
  const float r = (c + kf * f32_bits(0xBF318000)) + kf * f32_bits(0x395E8083);  // c − k·ln 2
  float p = f32_bits(0x3AB630A9) * r + f32_bits(0x3C0887F9);
  p = p * r + f32_bits(0x3D2AAA99);
  p = p * r + f32_bits(0x3E2AAAAB);
  p = p * r + 0.5f;
  p = p * r + 1.0f;
  p = p * r + 1.0f;
  // Adds k to the exponent field of 1.0f, so k = 3 gives 8. The clamps limit k to -126..127, which
  // keeps the result a normal float, and the unsigned cast makes the shift well defined for
  // negative k.
  const float pow2 = std::bit_cast<float>((static_cast<std::uint32_t>(k) << 23) + 0x3F800000u);
  const float e = pow2 * p;
  // The clamp affects only the exponential, so a NaN in x still reaches the result through the
  // numerator. For very negative x the divisor is huge but finite, and the quotient goes towards
  // 0.
  return (x / (e + 1.0f)) * u;
}

void silu_gate_plain(float* g, const float* u, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) g[i] = silu_one(g[i], u[i]);
}

void add_into_plain(float* x, const float* y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) x[i] = y[i] + x[i];
}

}  // namespace

// The mean square covers all n values, but only the first m, those with a weight, are rescaled.
// For 3 and 4 with unit weights and negligible eps, s is 25, the mean 12.5 and r about 0.283,
// giving 0.849 and 1.131.
void rms_norm(KernelLevel level, std::span<float> x, std::span<const float> w, float eps) {
  const std::size_t n = x.size();
  const std::size_t m = std::min(n, w.size());
  // Returning here also covers an empty x, which would otherwise divide by n = 0.
  if (m == 0) return;
  float s;
  switch (level) {
    case kLevelAvx2:
      s = isa::sum_squares_avx2(x.data(), n);
      break;
    case kLevelAvx512:
      s = isa::sum_squares_avx512(x.data(), n);
      break;
    default:
      s = sum_squares_plain(x.data(), n);
  }
  // A positive eps keeps r finite for an all-zero row.
  const float r = 1.0f / std::sqrt(eps + s / static_cast<float>(n));
  switch (level) {
    case kLevelAvx2:
      isa::scale_by_weights_avx2(x.data(), w.data(), m, r);
      break;
    case kLevelAvx512:
      isa::scale_by_weights_avx512(x.data(), w.data(), m, r);
      break;
    default:
      scale_by_weights_plain(x.data(), w.data(), m, r);
  }
}

// Element i is paired with element i + h, not with its neighbour. The row holds h sines followed
// by the cosines.
void rope_rotate(KernelLevel level, std::span<float> x, std::span<const float> row) {
  const std::size_t h = x.size() / 2;
  if (row.size() < h) {
    engine_fail("rope row holds fewer values than half the head");
  }
  // The check above keeps row.size() - h from wrapping. Pairs without a cosine stay unrotated: h =
  // 32 with a row of 40 rotates 8.
  const std::size_t count = std::min(h, row.size() - h);
  float* lo = x.data();
  float* hi = x.data() + h;
  const float* sines = row.data();
  const float* cosines = row.data() + h;
  switch (level) {
    case kLevelAvx2:
      isa::rope_rotate_avx2(lo, hi, sines, cosines, count);
      break;
    case kLevelAvx512:
      isa::rope_rotate_avx512(lo, hi, sines, cosines, count);
      break;
    default:
      rope_rotate_plain(lo, hi, sines, cosines, count);
  }
}

void silu_gate(KernelLevel level, std::span<float> g, std::span<const float> u) {
  // Values of g beyond the shorter length keep their ungated contents.
  const std::size_t n = std::min(g.size(), u.size());
  switch (level) {
    case kLevelAvx2:
      isa::silu_gate_avx2(g.data(), u.data(), n);
      break;
    case kLevelAvx512:
      isa::silu_gate_avx512(g.data(), u.data(), n);
      break;
    default:
      silu_gate_plain(g.data(), u.data(), n);
  }
}

void add_into(KernelLevel level, std::span<float> x, std::span<const float> y) {
  const std::size_t n = std::min(x.size(), y.size());
  switch (level) {
    case kLevelAvx2:
      isa::add_into_avx2(x.data(), y.data(), n);
      break;
    case kLevelAvx512:
      isa::add_into_avx512(x.data(), y.data(), n);
      break;
    default:
      add_into_plain(x.data(), y.data(), n);
  }
}

}  // namespace pelko::engine
