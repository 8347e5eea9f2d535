// The AVX2 build of attention over the cache. It follows the plain build operation for operation
// (separate roundings, the same 16 lane sums), so its results equal the plain ones; the integer
// products run as widened 16-bit pairwise multiply-adds.
//
// Only intrinsics, builtins and this unit's own helpers run here: a standard-library template or
// inline function built with AVX2 flags could stand in for the plain build's copy at link time.
#include <immintrin.h>

#include <cstring>

#include "attend_kernels.hpp"

namespace pelko::engine {
namespace {

constexpr float kScoreLimit = 1e30F;

struct Large {
  std::uint32_t row;
  float weight;
};

// One query of the chunk after its softmax.
struct Weighed {
  Large large[kMaxLarge];  // weights of at least 1/16, in row order
  std::size_t large_count;
  float factor;  // dequantisation factor of the small weights
};

std::size_t lesser(std::size_t a, std::size_t b) { return a < b ? a : b; }

__m256 round_away(__m256 t) {
  const __m256 sign = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(0x80000000U)));
  return _mm256_add_ps(t, _mm256_or_ps(_mm256_and_ps(t, sign), _mm256_set1_ps(0.5F)));
}

// exp(d) for d in [-87, 88], as in the plain build.
__m256 exp_approx(__m256 d) {
  const __m256i k = _mm256_cvttps_epi32(round_away(_mm256_mul_ps(d, _mm256_set1_ps(1.44269502F))));
  const __m256 kf = _mm256_cvtepi32_ps(k);
  const __m256 r = _mm256_add_ps(_mm256_add_ps(d, _mm256_mul_ps(kf, _mm256_set1_ps(-0.693359375F))),
                                 _mm256_mul_ps(kf, _mm256_set1_ps(0.000212194442F)));
  __m256 p = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(0.00139F), r), _mm256_set1_ps(0.0083332F));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(0.0416666F));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(0.16666667F));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(0.5F));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(1.0F));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(1.0F));
  const __m256i bits = _mm256_add_epi32(_mm256_slli_epi32(k, 23), _mm256_set1_epi32(0x3F800000));
  return _mm256_mul_ps(p, _mm256_castsi256_ps(bits));
}

// Lanes j with base + j < limit set (all ones), the others clear.
__m256 lanes_below(std::size_t base, std::size_t limit) {
  const __m256i index = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(base)),
                                         _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  return _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(limit)), index));
}

// The 16 lane sums of the plain build (rows j mod 16), added in lane order.
float lane_total(__m256 low, __m256 high) {
  alignas(32) float lanes[16];
  _mm256_store_ps(lanes, low);
  _mm256_store_ps(lanes + 8, high);
  float total = lanes[0];
  for (std::size_t l = 1; l < 16; ++l) total += lanes[l];
  return total;
}

float max_of(__m256 v) {
  __m128 h = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  h = _mm_max_ps(h, _mm_movehl_ps(h, h));
  return _mm_cvtss_f32(_mm_max_ss(h, _mm_shuffle_ps(h, h, 1)));
}

std::int32_t sum_of(__m256i v) {
  __m128i h = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0x4E));
  return _mm_cvtsi128_si32(_mm_add_epi32(h, _mm_shuffle_epi32(h, 0xB1)));
}

// Query codes for one query; returns the sum of its codes.
std::int32_t quantise_query(const float* q, const float* channel_scale, std::size_t w,
                            std::int16_t* code, float* u_out) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  const __m256 infinity = _mm256_set1_ps(__builtin_inff());
  alignas(32) float x[kMaxKeyWidth];
  __m256 high = _mm256_setzero_ps();
  for (std::size_t c = 0; c < w; c += 8) {
    const __m256 v = _mm256_mul_ps(_mm256_loadu_ps(q + c), _mm256_loadu_ps(channel_scale + c));
    const __m256 a = _mm256_and_ps(v, magnitude);
    const __m256 finite = _mm256_cmp_ps(a, infinity, _CMP_LT_OQ);
    _mm256_store_ps(x + c, _mm256_and_ps(v, finite));
    high = _mm256_max_ps(high, _mm256_and_ps(a, finite));
  }
  const float u = max_of(high);
  const __m256 f = _mm256_set1_ps(query_multiplier(u));
  __m256i total = _mm256_setzero_si256();
  for (std::size_t c = 0; c < w; c += 16) {
    const __m256i lo = _mm256_cvttps_epi32(round_away(_mm256_mul_ps(_mm256_load_ps(x + c), f)));
    const __m256i hi = _mm256_cvttps_epi32(round_away(_mm256_mul_ps(_mm256_load_ps(x + c + 8), f)));
    total = _mm256_add_epi32(total, _mm256_add_epi32(lo, hi));
    const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(code + c), words);
  }
  *u_out = u;
  return sum_of(total);
}

// Products of Q queries' codes with one 16-row key tile. Each 16-byte slice of a 64-byte group
// holds 4 rows x 4 channels; widened and multiplied pairwise, it leaves two partial sums per row.
// raw[4q + s] collects slice s of query q. The sums leave through memory: combining them here makes
// GCC 12 keep the accumulators in memory.
template <std::size_t Q>
[[gnu::noinline]] void tile_products(const std::uint8_t* tile, std::size_t w,
                                     const std::int16_t* const* codes, __m256i* raw) {
  const std::int16_t* query[Q];
  __m256i acc[Q * 4];
#pragma GCC unroll 2
  for (std::size_t q = 0; q < Q; ++q) query[q] = codes[q];
#pragma GCC unroll 8
  for (std::size_t i = 0; i < Q * 4; ++i) acc[i] = _mm256_setzero_si256();
  for (std::size_t g = 0; g < w / 4; ++g) {
    const std::uint8_t* group = tile + 64 * g;
    __m256i keys[4];
#pragma GCC unroll 4
    for (std::size_t s = 0; s < 4; ++s) {
      keys[s] =
          _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(group + 16 * s)));
    }
#pragma GCC unroll 2
    for (std::size_t q = 0; q < Q; ++q) {
      long long four;
      std::memcpy(&four, query[q] + 4 * g, sizeof four);
      const __m256i code = _mm256_set1_epi64x(four);
#pragma GCC unroll 4
      for (std::size_t s = 0; s < 4; ++s) {
        acc[4 * q + s] = _mm256_add_epi32(acc[4 * q + s], _mm256_madd_epi16(keys[s], code));
      }
    }
  }
#pragma GCC unroll 8
  for (std::size_t i = 0; i < Q * 4; ++i) _mm256_store_si256(raw + i, acc[i]);
}

// Dot products of one or two queries with one 16-row key tile, in row order.
void tile_dots(std::size_t count, const std::uint8_t* tile, std::size_t w,
               const std::int16_t* const* codes, std::int32_t* const* dots) {
  alignas(32) __m256i raw[8];
  if (count == 2) {
    tile_products<2>(tile, w, codes, raw);
  } else {
    tile_products<1>(tile, w, codes, raw);
  }
  for (std::size_t q = 0; q < count; ++q) {
    // Adding the partial sums of two slices gives rows 0 1 4 5 | 2 3 6 7; the permute restores
    // row order.
    const __m256i low = _mm256_hadd_epi32(raw[4 * q], raw[4 * q + 1]);
    const __m256i high = _mm256_hadd_epi32(raw[4 * q + 2], raw[4 * q + 3]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dots[q]), _mm256_permute4x64_epi64(low, 0xD8));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dots[q] + 8),
                        _mm256_permute4x64_epi64(high, 0xD8));
  }
}

// Scores, softmax and the split into large and small weights of one query over its v visible
// rows, as the plain build computes them; writes the query's r16 weights.
[[gnu::noinline]] Weighed weigh(const AttendChunk& k, const std::int32_t* dot, std::int32_t corr,
                                float qscale, std::size_t v, std::size_t r16, float* p,
                                std::int16_t* weight) {
  const std::size_t end = (v + 15) / 16 * 16;
  const __m256i bias = _mm256_set1_epi32(corr);
  const __m256 qs = _mm256_set1_ps(qscale);
  const __m256 score_low = _mm256_set1_ps(-kScoreLimit);
  const __m256 score_high = _mm256_set1_ps(kScoreLimit);
  __m256 top = _mm256_set1_ps(-__FLT_MAX__);
  for (std::size_t j = 0; j < end; j += 8) {
    const __m256 diff = _mm256_cvtepi32_ps(
        _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(dot + j)), bias));
    __m256 s = _mm256_mul_ps(_mm256_mul_ps(_mm256_loadu_ps(k.key_scales + j), diff), qs);
    s = _mm256_min_ps(_mm256_max_ps(s, score_low), score_high);
    _mm256_storeu_ps(p + j, s);
    top = _mm256_max_ps(top, _mm256_blendv_ps(score_low, s, lanes_below(j, v)));
  }
  const __m256 m_top = _mm256_set1_ps(max_of(top));

  __m256 lanes[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
  for (std::size_t j = 0; j < end; j += 8) {
    __m256 d = _mm256_sub_ps(_mm256_loadu_ps(p + j), m_top);
    d = _mm256_min_ps(_mm256_max_ps(d, _mm256_set1_ps(-87.0F)), _mm256_set1_ps(88.0F));
    const __m256 e = _mm256_and_ps(exp_approx(d), lanes_below(j, v));
    _mm256_storeu_ps(p + j, e);
    lanes[(j / 8) % 2] = _mm256_add_ps(lanes[(j / 8) % 2], e);
  }
  const __m256 inverse = _mm256_set1_ps(1.0F / lane_total(lanes[0], lanes[1]));

  // Blocks of 8 rows holding large weights are noted here and read out after the loop.
  alignas(32) float big_weights[kMaxLarge][8];
  std::size_t big_rows[kMaxLarge];
  int big_masks[kMaxLarge];
  std::size_t big_blocks = 0;
  __m256 small[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
  __m256 u_top = _mm256_setzero_ps();
  const __m256 threshold = _mm256_set1_ps(kLargeWeight);
  for (std::size_t j = 0; j < end; j += 8) {
    const __m256 pj = _mm256_mul_ps(_mm256_loadu_ps(p + j), inverse);
    const __m256 scaled = _mm256_mul_ps(pj, _mm256_loadu_ps(k.value_scales + j));
    const __m256 visible = lanes_below(j, v);
    const __m256 big = _mm256_and_ps(_mm256_cmp_ps(pj, threshold, _CMP_GE_OQ), visible);
    const int mask = _mm256_movemask_ps(big);
    if (mask != 0 && big_blocks < kMaxLarge) {
      _mm256_store_ps(big_weights[big_blocks], scaled);
      big_rows[big_blocks] = j;
      big_masks[big_blocks] = mask;
      ++big_blocks;
    }
    const __m256 u = _mm256_andnot_ps(big, _mm256_and_ps(scaled, visible));
    _mm256_storeu_ps(p + j, u);
    u_top = _mm256_max_ps(u_top, u);
    small[(j / 8) % 2] = _mm256_add_ps(small[(j / 8) % 2], u);
  }
  Weighed out;
  out.large_count = 0;
  for (std::size_t b = 0; b < big_blocks; ++b) {
    for (int bits = big_masks[b]; bits != 0 && out.large_count < kMaxLarge; bits &= bits - 1) {
      const int lane = __builtin_ctz(static_cast<unsigned>(bits));
      out.large[out.large_count++] = {static_cast<std::uint32_t>(big_rows[b] + lane),
                                      big_weights[b][lane]};
    }
  }

  const float multiplier = weight_multiplier(max_of(u_top), lane_total(small[0], small[1]));
  const __m256 wm = _mm256_set1_ps(multiplier);
  for (std::size_t j = 0; j < end; j += 16) {
    const __m256i lo = _mm256_cvttps_epi32(round_away(_mm256_mul_ps(_mm256_loadu_ps(p + j), wm)));
    const __m256i hi =
        _mm256_cvttps_epi32(round_away(_mm256_mul_ps(_mm256_loadu_ps(p + j + 8), wm)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(weight + j),
                        _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), 0xD8));
  }
  std::memset(weight + end, 0, (r16 - end) * sizeof(std::int16_t));
  out.factor = multiplier > 0.0F ? 1.0F / multiplier : 0.0F;
  return out;
}

// Adds the weighted value row pairs of rows first ... end - 1 to G groups of 8 channel sums, from
// channel 8 * first_group on; pairs without weight are skipped.
template <std::size_t G>
[[gnu::noinline]] void rows_values(const std::int8_t* values, const std::int16_t* weight,
                                   std::size_t first, std::size_t end, std::size_t w,
                                   std::size_t first_group, std::int32_t* sums) {
  __m256i acc[G];
#pragma GCC unroll 8
  for (std::size_t g = 0; g < G; ++g) {
    acc[g] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + 8 * g));
  }
  for (std::size_t row = first; row < end; row += 2) {
    std::int32_t pair_weights;
    std::memcpy(&pair_weights, weight + row, sizeof pair_weights);
    if (pair_weights == 0) continue;
    const __m256i both = _mm256_set1_epi32(pair_weights);
    const std::int8_t* pair = values + row * w + 16 * first_group;
#pragma GCC unroll 8
    for (std::size_t g = 0; g < G; ++g) {
      const __m256i codes =
          _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pair + 16 * g)));
      acc[g] = _mm256_add_epi32(acc[g], _mm256_madd_epi16(codes, both));
    }
  }
#pragma GCC unroll 8
  for (std::size_t g = 0; g < G; ++g) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + 8 * g), acc[g]);
  }
}

using RowsValues = void (*)(const std::int8_t*, const std::int16_t*, std::size_t, std::size_t,
                            std::size_t, std::size_t, std::int32_t*);
// Indexed by the number of 8-channel groups in a block: w is a multiple of 16, so it is even.
constexpr RowsValues kRowsValues[] = {nullptr,        nullptr,        rows_values<2>,
                                      nullptr,        rows_values<4>, nullptr,
                                      rows_values<6>, nullptr,        rows_values<8>};

}  // namespace

void attend_chunk_avx2(const AttendChunk& k) {
  const std::size_t w = k.w;
  const std::size_t n = k.n;
  const std::size_t r16 = k.r16;

  float qscale[kChunkQueries];
  std::int32_t corr[kChunkQueries];
  std::size_t ends[kChunkQueries];
  const float root = __builtin_sqrtf(static_cast<float>(w));
  for (std::size_t m = 0; m < n; ++m) {
    float u = 0.0F;
    const std::int32_t total =
        quantise_query(k.queries + m * w, k.channel_scale, w, k.codes + m * w, &u);
    qscale[m] = (u / kQueryCodeMax) / root;
    corr[m] = 128 * total;
    ends[m] = (k.extents[m] + 15) / 16 * 16;
  }

  // Dot products, tile by tile, two queries sharing each widened key group.
  for (std::size_t tile = 0; tile < r16; tile += 16) {
    const std::int16_t* codes[kChunkQueries];
    std::int32_t* dots[kChunkQueries];
    std::size_t active = 0;
    for (std::size_t m = 0; m < n; ++m) {
      if (ends[m] <= tile) continue;
      codes[active] = k.codes + m * w;
      dots[active] = k.dots + m * r16 + tile;
      ++active;
    }
    const std::uint8_t* keys = k.keys + tile * w;
    for (std::size_t q = 0; q < active; q += 2) {
      tile_dots(lesser(2, active - q), keys, w, codes + q, dots + q);
    }
  }

  Weighed weighed[kChunkQueries];
  for (std::size_t m = 0; m < n; ++m) {
    weighed[m] = weigh(k, k.dots + m * r16, corr[m], qscale[m], k.extents[m], r16, k.probs,
                       k.weights + m * r16);
  }

  // Value sums over row pairs in spans of 128 rows, 64 channels (eight accumulators) at a time.
  std::memset(k.sums, 0, n * w * sizeof(std::int32_t));
  for (std::size_t span = 0; span < r16; span += kSpanRows) {
    const std::size_t span_end = lesser(span + kSpanRows, r16);
    for (std::size_t m = 0; m < n; ++m) {
      if (k.extents[m] <= span) continue;
      const std::int16_t* weight = k.weights + m * r16;
      const std::size_t end = lesser(span_end, ends[m]);
      for (std::size_t block = 0; block < w; block += 64) {
        const std::size_t groups = lesser(8, (w - block) / 8);
        kRowsValues[groups](k.values, weight, span, end, w, block / 8, k.sums + m * w + block);
      }
    }
  }

  // Output: the small weights' sums times their factor, then each large weight's value row.
  for (std::size_t m = 0; m < n; ++m) {
    const std::int32_t* sum = k.sums + m * w;
    float* out = k.out + m * w;
    const __m256 f = _mm256_set1_ps(weighed[m].factor);
    for (std::size_t c = 0; c < w; c += 8) {
      const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sum + c));
      _mm256_storeu_ps(out + c, _mm256_mul_ps(_mm256_cvtepi32_ps(s), f));
    }
    for (std::size_t e = 0; e < weighed[m].large_count; ++e) {
      const Large& large = weighed[m].large[e];
      const std::size_t row = large.row;
      const std::int8_t* pairs = k.values + w * (row - row % 2);
      const __m128i pick =
          row % 2 == 0 ? _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, -1, -1, -1, -1, -1, -1, -1, -1)
                       : _mm_setr_epi8(1, 3, 5, 7, 9, 11, 13, 15, -1, -1, -1, -1, -1, -1, -1, -1);
      const __m256 wt = _mm256_set1_ps(large.weight);
      for (std::size_t c = 0; c < w; c += 8) {
        const __m128i bytes = _mm_shuffle_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs + 2 * c)), pick);
        const __m256 codes = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes));
        _mm256_storeu_ps(out + c,
                         _mm256_add_ps(_mm256_loadu_ps(out + c), _mm256_mul_ps(codes, wt)));
      }
    }
  }
}

}  // namespace pelko::engine
