// The plain build of attention over the cache: the reference that the other builds follow.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "attend_kernels.hpp"

namespace pelko::engine {
namespace {

struct Large {
  std::uint32_t row;
  float weight;
};

// One query of the chunk after its softmax.
struct Weighed {
  std::array<Large, kMaxLarge> large;  // weights of at least 1/16, in row order
  std::size_t large_count = 0;
  float factor = 0.0F;  // dequantisation factor of the small weights
};

// Scores beyond this magnitude (only reachable when products overflow f32) are clamped, so that
// the softmax never subtracts infinities.
constexpr float kScoreLimit = 1e30F;

float round_away(float t) { return std::trunc(t + std::copysign(0.5F, t)); }

// exp(d) for d in [-87, 88]: 2^k times a polynomial in the remainder.
float exp_approx(float d) {
  const float t = d * 1.44269502F;
  const float k = round_away(t);
  const float r = (d + k * -0.693359375F) + k * 0.000212194442F;
  float p = 0.00139F * r + 0.0083332F;
  p = p * r + 0.0416666F;
  p = p * r + 0.16666667F;
  p = p * r + 0.5F;
  p = p * r + 1.0F;
  p = p * r + 1.0F;
  const std::uint32_t bits =
      (static_cast<std::uint32_t>(static_cast<std::int32_t>(k)) << 23) + 0x3F800000U;
  return p * std::bit_cast<float>(bits);
}

// Sums 16 lane accumulators in lane order.
float lane_total(const std::array<float, 16>& lanes) {
  float total = lanes[0];
  for (std::size_t l = 1; l < 16; ++l) total += lanes[l];
  return total;
}

}  // namespace

void attend_chunk_plain(const AttendChunk& k) {
  const std::size_t w = k.w;
  const std::size_t n = k.n;
  const std::size_t r16 = k.r16;

  // Query codes: x = q * channel scale, scaled so that the largest magnitude codes as
  // kQueryCodeMax.
  std::array<float, kChunkQueries> qscale{};
  std::array<std::int32_t, kChunkQueries> corr{};
  const float root = std::sqrt(static_cast<float>(w));
  for (std::size_t m = 0; m < n; ++m) {
    const float* q = k.queries + m * w;
    std::array<float, kMaxKeyWidth> x;
    float u = 0.0F;
    for (std::size_t c = 0; c < w; ++c) {
      const float v = q[c] * k.channel_scale[c];
      x[c] = std::isfinite(v) ? v : 0.0F;
      u = std::max(u, std::fabs(x[c]));
    }
    const float f = query_multiplier(u);
    std::int32_t total = 0;
    std::int16_t* code = k.codes + m * w;
    for (std::size_t c = 0; c < w; ++c) {
      code[c] = static_cast<std::int16_t>(round_away(x[c] * f));
      total += code[c];
    }
    qscale[m] = (u / kQueryCodeMax) / root;
    corr[m] = 128 * total;
  }

  // Dot products of the codes with the biased key bytes, tile by tile, in spans of 128 rows.
  for (std::size_t span = 0; span < r16; span += kSpanRows) {
    const std::size_t span_end = std::min(span + kSpanRows, r16);
    for (std::size_t m = 0; m < n; ++m) {
      const std::size_t end = std::min(span_end, (k.extents[m] + 15) / 16 * 16);
      const std::int16_t* code = k.codes + m * w;
      for (std::size_t tile = span; tile < end; tile += 16) {
        const std::uint8_t* keys = k.keys + tile * w;
        std::array<std::int32_t, 16> dot{};
        for (std::size_t g = 0; g < w / 4; ++g) {
          const std::uint8_t* group = keys + 64 * g;
          for (std::size_t j = 0; j < 16; ++j) {
            for (std::size_t i = 0; i < 4; ++i) dot[j] += code[4 * g + i] * group[4 * j + i];
          }
        }
        std::copy(dot.begin(), dot.end(), k.dots + m * r16 + tile);
      }
    }
  }

  // Scores, softmax, and the split into large f32 weights and quantised small ones.
  std::array<Weighed, kChunkQueries> weighed;
  for (std::size_t m = 0; m < n; ++m) {
    const std::size_t v = k.extents[m];
    const std::int32_t* dot = k.dots + m * r16;
    float* p = k.probs;
    float top = -std::numeric_limits<float>::max();
    for (std::size_t j = 0; j < v; ++j) {
      const float s = k.key_scales[j] * static_cast<float>(dot[j] - corr[m]) * qscale[m];
      p[j] = std::clamp(s, -kScoreLimit, kScoreLimit);
      top = std::max(top, p[j]);
    }
    std::array<float, 16> lanes{};
    for (std::size_t j = 0; j < v; ++j) {
      p[j] = exp_approx(std::clamp(p[j] - top, -87.0F, 88.0F));
      lanes[j % 16] += p[j];
    }
    const float inverse = 1.0F / lane_total(lanes);

    Weighed& out = weighed[m];
    std::array<float, 16> small_lanes{};
    float u_max = 0.0F;
    for (std::size_t j = 0; j < v; ++j) {
      const float pj = p[j] * inverse;
      float u = 0.0F;
      if (pj >= kLargeWeight) {
        if (out.large_count < kMaxLarge) {
          out.large[out.large_count++] = {static_cast<std::uint32_t>(j), pj * k.value_scales[j]};
        }
      } else {
        u = pj * k.value_scales[j];
      }
      p[j] = u;
      u_max = std::max(u_max, u);
      small_lanes[j % 16] += u;
    }
    const float multiplier = weight_multiplier(u_max, lane_total(small_lanes));
    std::int16_t* weight = k.weights + m * r16;
    for (std::size_t j = 0; j < v; ++j) {
      weight[j] = static_cast<std::int16_t>(round_away(p[j] * multiplier));
    }
    std::fill(weight + v, weight + r16, std::int16_t{0});
    out.factor = multiplier > 0.0F ? 1.0F / multiplier : 0.0F;
  }

  // Value sums over row pairs, in spans of 128 rows; pairs without weight are skipped.
  std::fill(k.sums, k.sums + n * w, 0);
  for (std::size_t span = 0; span < r16; span += kSpanRows) {
    const std::size_t span_end = std::min(span + kSpanRows, r16);
    for (std::size_t m = 0; m < n; ++m) {
      if (k.extents[m] <= span) continue;
      const std::int16_t* weight = k.weights + m * r16;
      std::int32_t* sum = k.sums + m * w;
      for (std::size_t row = span; row < span_end; row += 2) {
        const std::int32_t w0 = weight[row];
        const std::int32_t w1 = weight[row + 1];
        if (w0 == 0 && w1 == 0) continue;
        const std::int8_t* pair = k.values + row * w;
        for (std::size_t c = 0; c < w; ++c) sum[c] += w0 * pair[2 * c] + w1 * pair[2 * c + 1];
      }
    }
  }

  // Output: the small weights' sums times their factor, then each large weight's value row.
  for (std::size_t m = 0; m < n; ++m) {
    const std::int32_t* sum = k.sums + m * w;
    float* out = k.out + m * w;
    for (std::size_t c = 0; c < w; ++c) out[c] = static_cast<float>(sum[c]) * weighed[m].factor;
    for (std::size_t e = 0; e < weighed[m].large_count; ++e) {
      const Large& large = weighed[m].large[e];
      const std::int8_t* values = k.values + value_index(large.row, 0, w);
      for (std::size_t c = 0; c < w; ++c)
        out[c] += static_cast<float>(values[2 * c]) * large.weight;
    }
  }
}

}  // namespace pelko::engine
