// The AVX-512 build of attention over the cache. Key dot products run as four-way unsigned-by-
// signed byte products (each 16-bit query code split into two signed bytes), value sums as 16-bit
// pair products. Scores and the softmax work tile by tile: a 16-row tile whose every score lies 13
// or more below the maximum gets no weight and takes no further part.
//
// Only intrinsics, builtins and this unit's own helpers run here: a standard-library template or
// inline function built with AVX-512 flags could stand in for the plain build's copy at link time.

// GCC 12's AVX-512 headers fill unused result operands with a self-initialised
// _mm512_undefined_*, which the uninitialised-use warnings report at the headers' lines once the
// intrinsics are inlined: the warnings are off for those lines only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cstring>

#include "attend_kernels.hpp"

namespace pelko::engine {
namespace {

constexpr float kScoreLimit = 1e30F;
constexpr std::size_t kGroupsPerBlock = 8;  // 16-channel groups of value sums kept in registers

struct Large {
  std::uint32_t row;
  float weight;
};

// One query of the chunk as the kernels see it.
struct Query {
  const std::int8_t* hi;  // w bytes: floor((code + 64) / 128)
  const std::int8_t* lo;  // w bytes: code - 128 * hi
  std::int32_t corr;
  float qscale;
  std::size_t extent;
  float* scores;           // r16 scores, stored over the query's dot products
  __m512 top;              // running maximum of the scores, per lane
  std::int32_t* tiles;     // tiles that carry weight, in row order
  std::size_t listed;      // entries of tiles
  std::int16_t* weights;   // r16 quantised small weights
  Large large[kMaxLarge];  // weights of at least 1/16, in row order
  std::size_t large_count;
  float factor;  // dequantisation factor of the small weights
};

std::size_t lesser(std::size_t a, std::size_t b) { return a < b ? a : b; }

__mmask16 first_lanes(std::size_t count) {
  return count >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1U << count) - 1U);
}

std::int32_t load_i32(const void* p) {
  std::int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// exp(d) for d in (-13, 0]: 2^k, k rounded to nearest, times a degree-5 polynomial.
__m512 exp_approx(__m512 d) {
  const __m512 k = _mm512_roundscale_ps(_mm512_mul_ps(d, _mm512_set1_ps(1.44269502F)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fmadd_ps(k, _mm512_set1_ps(-0.693359375F), d);
  r = _mm512_fmadd_ps(k, _mm512_set1_ps(0.000212194442F), r);
  __m512 p = _mm512_fmadd_ps(_mm512_set1_ps(0.0083332F), r, _mm512_set1_ps(0.0416666F));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.16666667F));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.5F));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0F));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0F));
  return _mm512_scalef_ps(p, k);
}

// Query codes split into the two signed bytes of the byte products; returns the codes' sum.
std::int32_t quantise_query(const float* q, const float* channel_scale, std::size_t w,
                            std::int8_t* hi, std::int8_t* lo, float* u_out) {
  const __m512 infinity = _mm512_set1_ps(__builtin_inff());
  alignas(64) float x[kMaxKeyWidth];
  __m512 high = _mm512_setzero_ps();
  for (std::size_t c = 0; c < w; c += 16) {
    const __m512 v = _mm512_mul_ps(_mm512_loadu_ps(q + c), _mm512_loadu_ps(channel_scale + c));
    const __m512 a = _mm512_abs_ps(v);
    const __mmask16 finite = _mm512_cmp_ps_mask(a, infinity, _CMP_LT_OQ);
    _mm512_store_ps(x + c, _mm512_maskz_mov_ps(finite, v));
    high = _mm512_max_ps(high, _mm512_maskz_mov_ps(finite, a));
  }
  const float u = _mm512_reduce_max_ps(high);
  const __m512 f = _mm512_set1_ps(query_multiplier(u));
  const __m512i sign = _mm512_set1_epi32(static_cast<int>(0x80000000U));
  const __m512i half = _mm512_castps_si512(_mm512_set1_ps(0.5F));
  __m512i total = _mm512_setzero_si512();
  for (std::size_t c = 0; c < w; c += 16) {
    const __m512 t = _mm512_mul_ps(_mm512_load_ps(x + c), f);
    const __m512 bias =
        _mm512_castsi512_ps(_mm512_or_si512(_mm512_and_si512(_mm512_castps_si512(t), sign), half));
    const __m512i code = _mm512_cvttps_epi32(_mm512_add_ps(t, bias));
    total = _mm512_add_epi32(total, code);
    const __m512i h = _mm512_srai_epi32(_mm512_add_epi32(code, _mm512_set1_epi32(64)), 7);
    const __m512i l = _mm512_sub_epi32(code, _mm512_slli_epi32(h, 7));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(hi + c), _mm512_cvtepi32_epi8(h));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lo + c), _mm512_cvtepi32_epi8(l));
  }
  *u_out = u;
  return _mm512_reduce_add_epi32(total);
}

// Byte products of Q queries' split codes with one 16-row key tile: raw[2i] collects the high
// bytes' products and raw[2i + 1] the low bytes', for i = p * Q + q. The groups rotate through P
// sets of sums, so that one or two queries still keep eight independent sums in flight. The sums
// leave through memory: combining them here makes GCC 12 copy every accumulator on each turn of the
// loop.
template <std::size_t Q, std::size_t P>
[[gnu::noinline]] void tile_products(const std::uint8_t* tile, std::size_t w, Query* const* queries,
                                     __m512i* raw) {
  const std::int8_t* his[Q];
  const std::int8_t* los[Q];
  __m512i hi[Q * P];
  __m512i lo[Q * P];
#pragma GCC unroll 4
  for (std::size_t q = 0; q < Q; ++q) {
    his[q] = queries[q]->hi;
    los[q] = queries[q]->lo;
  }
#pragma GCC unroll 8
  for (std::size_t i = 0; i < Q * P; ++i) {
    hi[i] = _mm512_setzero_si512();
    lo[i] = _mm512_setzero_si512();
  }
  for (std::size_t g = 0; g < w / 4; g += P) {
#pragma GCC unroll 4
    for (std::size_t p = 0; p < P; ++p) {
      const __m512i keys = _mm512_load_si512(tile + 64 * (g + p));
#pragma GCC unroll 4
      for (std::size_t q = 0; q < Q; ++q) {
        const std::size_t i = p * Q + q;
        hi[i] = _mm512_dpbusd_epi32(hi[i], keys, _mm512_set1_epi32(load_i32(his[q] + 4 * (g + p))));
        lo[i] = _mm512_dpbusd_epi32(lo[i], keys, _mm512_set1_epi32(load_i32(los[q] + 4 * (g + p))));
      }
    }
  }
#pragma GCC unroll 8
  for (std::size_t i = 0; i < Q * P; ++i) {
    _mm512_store_si512(raw + 2 * i, hi[i]);
    _mm512_store_si512(raw + 2 * i + 1, lo[i]);
  }
}

// Dot products (128 x high + low) and scores of `count` queries (1 ... 4) over the 16-row tile
// starting at row; rows at or beyond a query's extent score -1e30.
void tile_scores(std::size_t count, const std::uint8_t* tile, std::size_t row, std::size_t w,
                 const float* key_scales, Query* const* queries) {
  alignas(64) __m512i raw[16];
  std::size_t sets = 1;
  switch (count) {
    case 4:
      tile_products<4, 1>(tile, w, queries, raw);
      break;
    case 3:
      tile_products<3, 1>(tile, w, queries, raw);
      break;
    case 2:
      tile_products<2, 2>(tile, w, queries, raw);
      sets = 2;
      break;
    default:
      tile_products<1, 4>(tile, w, queries, raw);
      sets = 4;
      break;
  }
  const __m512 scales = _mm512_loadu_ps(key_scales + row);
  for (std::size_t q = 0; q < count; ++q) {
    Query& query = *queries[q];
    __m512i h = raw[2 * q];
    __m512i l = raw[2 * q + 1];
    for (std::size_t set = 1; set < sets; ++set) {
      h = _mm512_add_epi32(h, raw[2 * (set * count + q)]);
      l = _mm512_add_epi32(l, raw[2 * (set * count + q) + 1]);
    }
    const __m512i dot = _mm512_add_epi32(_mm512_slli_epi32(h, 7), l);
    const __m512 diff = _mm512_cvtepi32_ps(_mm512_sub_epi32(dot, _mm512_set1_epi32(query.corr)));
    __m512 s = _mm512_mul_ps(_mm512_mul_ps(scales, diff), _mm512_set1_ps(query.qscale));
    s = _mm512_min_ps(_mm512_max_ps(s, _mm512_set1_ps(-kScoreLimit)), _mm512_set1_ps(kScoreLimit));
    s = _mm512_mask_mov_ps(_mm512_set1_ps(-kScoreLimit), first_lanes(query.extent - row), s);
    _mm512_storeu_ps(query.scores + row, s);
    query.top = _mm512_max_ps(query.top, s);
  }
}

// The softmax of one query over the tiles within kTileScoreDrop of its maximum score, and the split
// of its weights into large ones (f32) and small ones (16-bit, with their factor). Fills the
// query's tile list with the tiles whose small weights are not all zero.
[[gnu::noinline]] void weigh(Query& query, const float* value_scales, float* p) {
  const std::size_t end = (query.extent + 15) / 16 * 16;
  const __m512 top = _mm512_set1_ps(_mm512_reduce_max_ps(query.top));
  const __m512 cutoff = _mm512_set1_ps(-kTileScoreDrop);
  std::int32_t* tiles = query.tiles;
  std::size_t kept = 0;
  __m512 total = _mm512_setzero_ps();
  for (std::size_t row = 0; row < end; row += 16) {
    const __m512 d = _mm512_sub_ps(_mm512_loadu_ps(query.scores + row), top);
    const __mmask16 live =
        _mm512_cmp_ps_mask(d, cutoff, _CMP_GT_OQ) & first_lanes(query.extent - row);
    if (live == 0) continue;
    const __m512 e = _mm512_maskz_mov_ps(live, exp_approx(d));
    _mm512_storeu_ps(p + row, e);
    total = _mm512_add_ps(total, e);
    tiles[kept++] = static_cast<std::int32_t>(row / 16);
  }
  const __m512 inverse = _mm512_set1_ps(1.0F / _mm512_reduce_add_ps(total));

  // Tiles holding large weights are noted here and read out after the loop.
  alignas(64) float big_weights[kMaxLarge][16];
  std::size_t big_rows[kMaxLarge];
  __mmask16 big_masks[kMaxLarge];
  std::size_t big_tiles = 0;
  __m512 u_top = _mm512_setzero_ps();
  __m512 u_sum = _mm512_setzero_ps();
  const __m512 threshold = _mm512_set1_ps(kLargeWeight);
  for (std::size_t t = 0; t < kept; ++t) {
    const std::size_t row = static_cast<std::size_t>(tiles[t]) * 16;
    const __m512 pj = _mm512_mul_ps(_mm512_loadu_ps(p + row), inverse);
    const __m512 scaled = _mm512_mul_ps(pj, _mm512_loadu_ps(value_scales + row));
    const __mmask16 big = _mm512_cmp_ps_mask(pj, threshold, _CMP_GE_OQ);
    if (big != 0 && big_tiles < kMaxLarge) {
      _mm512_store_ps(big_weights[big_tiles], scaled);
      big_rows[big_tiles] = row;
      big_masks[big_tiles] = big;
      ++big_tiles;
    }
    const __m512 u = _mm512_maskz_mov_ps(static_cast<__mmask16>(~big), scaled);
    _mm512_storeu_ps(p + row, u);
    u_top = _mm512_max_ps(u_top, u);
    u_sum = _mm512_add_ps(u_sum, u);
  }
  query.large_count = 0;
  for (std::size_t b = 0; b < big_tiles; ++b) {
    for (unsigned bits = big_masks[b]; bits != 0 && query.large_count < kMaxLarge;
         bits &= bits - 1) {
      const unsigned lane = static_cast<unsigned>(__builtin_ctz(bits));
      query.large[query.large_count++] = {static_cast<std::uint32_t>(big_rows[b] + lane),
                                          big_weights[b][lane]};
    }
  }

  const float multiplier =
      weight_multiplier(_mm512_reduce_max_ps(u_top), _mm512_reduce_add_ps(u_sum));
  const __m512 wm = _mm512_set1_ps(multiplier);
  std::size_t carrying = 0;
  for (std::size_t t = 0; t < kept; ++t) {
    const std::size_t row = static_cast<std::size_t>(tiles[t]) * 16;
    const __m512i rounded = _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_loadu_ps(p + row), wm));
    if (_mm512_test_epi32_mask(rounded, rounded) == 0) continue;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(query.weights + row),
                        _mm512_cvtsepi32_epi16(rounded));
    tiles[carrying++] = tiles[t];
  }
  query.listed = carrying;
  query.factor = multiplier > 0.0F ? 1.0F / multiplier : 0.0F;
}

// Adds the weighted value rows of `tiles` consecutive 16-row tiles to Q queries' sums of G groups
// of 16 channels, from channel 16 * first_group on; the queries share each widened row pair.
template <std::size_t Q, std::size_t G>
void run_values(const std::int8_t* values, const std::int16_t* const* weights, std::size_t tiles,
                std::size_t w, std::size_t first_group, std::int32_t* const* sums) {
  __m512i acc[Q][G];
#pragma GCC unroll 2
  for (std::size_t q = 0; q < Q; ++q) {
#pragma GCC unroll 8
    for (std::size_t g = 0; g < G; ++g) acc[q][g] = _mm512_loadu_si512(sums[q] + 16 * g);
  }
  for (std::size_t row = 0; row < 16 * tiles; row += 16) {
#pragma GCC unroll 8
    for (std::size_t pair = 0; pair < 8; ++pair) {
      __m512i both[Q];
#pragma GCC unroll 2
      for (std::size_t q = 0; q < Q; ++q) {
        both[q] = _mm512_set1_epi32(load_i32(weights[q] + row + 2 * pair));
      }
      const std::int8_t* rows = values + (row + 2 * pair) * w + 32 * first_group;
#pragma GCC unroll 8
      for (std::size_t g = 0; g < G; ++g) {
        const __m512i codes = _mm512_cvtepi8_epi16(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + 32 * g)));
#pragma GCC unroll 2
        for (std::size_t q = 0; q < Q; ++q) {
          acc[q][g] = _mm512_dpwssd_epi32(acc[q][g], codes, both[q]);
        }
      }
    }
  }
#pragma GCC unroll 2
  for (std::size_t q = 0; q < Q; ++q) {
#pragma GCC unroll 8
    for (std::size_t g = 0; g < G; ++g) _mm512_storeu_si512(sums[q] + 16 * g, acc[q][g]);
  }
}

using RunValues = void (*)(const std::int8_t*, const std::int16_t* const*, std::size_t, std::size_t,
                           std::size_t, std::int32_t* const*);
template <std::size_t Q>
constexpr RunValues kRunValues[kGroupsPerBlock + 1] = {
    nullptr,          run_values<Q, 1>, run_values<Q, 2>, run_values<Q, 3>, run_values<Q, 4>,
    run_values<Q, 5>, run_values<Q, 6>, run_values<Q, 7>, run_values<Q, 8>};

// Adds the weighted value rows of `tiles` consecutive tiles from `row` on to one or two queries'
// sums, 8 channel groups at a time.
void values_all(std::size_t count, const std::int8_t* values, std::size_t row, std::size_t tiles,
                std::size_t w, Query* const* queries, std::int32_t* const* sums) {
  const std::size_t groups = w / 16;
  const std::int16_t* weights[2] = {queries[0]->weights + row,
                                    count == 2 ? queries[1]->weights + row : nullptr};
  for (std::size_t g = 0; g < groups; g += kGroupsPerBlock) {
    const std::size_t block = lesser(kGroupsPerBlock, groups - g);
    std::int32_t* group_sums[2] = {sums[0] + 16 * g, count == 2 ? sums[1] + 16 * g : nullptr};
    (count == 2 ? kRunValues<2> : kRunValues<1>)[block](values + row * w, weights, tiles, w, g,
                                                        group_sums);
  }
}

}  // namespace

void attend_chunk_avx512(const AttendChunk& k) {
  const std::size_t w = k.w;
  const std::size_t n = k.n;
  const std::size_t r16 = k.r16;
  const std::size_t tile_count = r16 / 16;

  alignas(64) std::int8_t hi[kChunkQueries][kMaxKeyWidth];
  alignas(64) std::int8_t lo[kChunkQueries][kMaxKeyWidth];
  Query queries[kChunkQueries];
  const float root = __builtin_sqrtf(static_cast<float>(w));
  for (std::size_t m = 0; m < n; ++m) {
    float u = 0.0F;
    const std::int32_t total =
        quantise_query(k.queries + m * w, k.channel_scale, w, hi[m], lo[m], &u);
    Query& query = queries[m];
    query.hi = hi[m];
    query.lo = lo[m];
    query.corr = 128 * total;
    query.qscale = (u / kQueryCodeMax) / root;
    query.extent = k.extents[m];
    query.scores = reinterpret_cast<float*>(k.dots + m * r16);
    query.top = _mm512_set1_ps(-kScoreLimit);
    query.tiles = k.tiles + m * tile_count;
    query.weights = k.weights + m * r16;
  }

  // Dot products and scores, tile by tile, up to four queries sharing each loaded key group.
  for (std::size_t row = 0; row < r16; row += 16) {
    Query* active[kChunkQueries];
    std::size_t count = 0;
    for (std::size_t m = 0; m < n; ++m) {
      if (queries[m].extent > row) active[count++] = &queries[m];
    }
    const std::uint8_t* tile = k.keys + row * w;
    for (std::size_t q = 0; q < count; q += 4) {
      tile_scores(lesser(4, count - q), tile, row, w, k.key_scales, active + q);
    }
  }

  for (std::size_t m = 0; m < n; ++m) weigh(queries[m], k.value_scales, k.probs);

  // Value sums over the tiles that carry weight, span by span; two queries at a time walk their
  // tile lists together and share the tiles that both list.
  std::memset(k.sums, 0, n * w * sizeof(std::int32_t));
  std::size_t next[kChunkQueries] = {};
  for (std::size_t span = 0; span < r16; span += kSpanRows) {
    const std::size_t span_tiles = (span + kSpanRows) / 16;
    for (std::size_t m = 0; m < n; m += 2) {
      const std::size_t pair = lesser(2, n - m);
      Query* both[2] = {&queries[m], pair == 2 ? &queries[m + 1] : nullptr};
      std::int32_t* sums[2] = {k.sums + m * w, k.sums + (m + 1) * w};
      const auto pending = [&](std::size_t q) -> std::size_t {
        if (q >= pair || next[m + q] >= both[q]->listed) return tile_count;
        const auto tile = static_cast<std::size_t>(both[q]->tiles[next[m + q]]);
        return tile < span_tiles ? tile : tile_count;
      };
      // The length of the run of consecutive tiles from tile on in query q's list, up to limit.
      const auto run = [&](std::size_t q, std::size_t tile, std::size_t limit) {
        const std::int32_t* tiles = both[q]->tiles + next[m + q];
        const std::size_t left = both[q]->listed - next[m + q];
        std::size_t length = 1;
        while (length < left && tile + length < limit &&
               static_cast<std::size_t>(tiles[length]) == tile + length) {
          ++length;
        }
        return length;
      };
      for (;;) {
        const std::size_t a = pending(0);
        const std::size_t b = pending(1);
        if (a == tile_count && b == tile_count) break;
        if (a == b) {
          const std::size_t length = lesser(run(0, a, span_tiles), run(1, a, span_tiles));
          values_all(2, k.values, 16 * a, length, w, both, sums);
          next[m] += length;
          next[m + 1] += length;
        } else {
          const std::size_t q = a < b ? 0 : 1;
          const std::size_t tile = q == 0 ? a : b;
          const std::size_t length = run(q, tile, lesser(span_tiles, q == 0 ? b : a));
          values_all(1, k.values, 16 * tile, length, w, both + q, sums + q);
          next[m + q] += length;
        }
      }
    }
  }

  // Output: the small weights' sums times their factor, then each large weight's value row.
  for (std::size_t m = 0; m < n; ++m) {
    const Query& query = queries[m];
    const std::int32_t* sums = k.sums + m * w;
    float* out = k.out + m * w;
    const __m512 f = _mm512_set1_ps(query.factor);
    for (std::size_t c = 0; c < w; c += 16) {
      _mm512_storeu_ps(out + c, _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_loadu_si512(sums + c)), f));
    }
    for (std::size_t e = 0; e < query.large_count; ++e) {
      const std::size_t row = query.large[e].row;
      const std::int8_t* pairs = k.values + w * (row - row % 2);
      // Each 16-bit word holds one channel of both rows; shift this row's byte to the top.
      const __m128i shift = _mm_cvtsi32_si128(row % 2 == 0 ? 24 : 16);
      const __m512 wt = _mm512_set1_ps(query.large[e].weight);
      for (std::size_t c = 0; c < w; c += 16) {
        const __m512i words = _mm512_cvtepu16_epi32(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pairs + 2 * c)));
        const __m512i codes = _mm512_srai_epi32(_mm512_sll_epi32(words, shift), 24);
        _mm512_storeu_ps(out + c,
                         _mm512_fmadd_ps(_mm512_cvtepi32_ps(codes), wt, _mm512_loadu_ps(out + c)));
      }
    }
  }
}

}  // namespace pelko::engine
