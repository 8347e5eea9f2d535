// The AVX2 row-block product of one token: 256-bit registers, the 16 rows in two halves (rows
// 0-7 and rows 8-15). Widths 4, 5 and 6 use byte products in the fused order; width 8, whose
// codes reach 255, multiplies in wider lanes and uses the separate order.
#include <immintrin.h>

#include <cstring>

#include "mat_isa.hpp"

namespace pelko::engine::isa {
namespace {

std::int32_t load_i32(const void* p) {
  std::int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Prefetches into all cache levels the line `ahead` bytes past p; formed as an integer, since the
// address may lie past the end of a list (a prefetch never faults).
void prefetch_ahead(const void* p, std::size_t ahead) {
  _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(p) + ahead),
               _MM_HINT_T0);
}

// Every line of the sub-block's codes 4 KiB past the next one, its scales and offsets 1 KiB
// ahead: one token does little work per byte, so the hardware prefetchers alone fall behind.
void prefetch_next(const std::uint8_t* next_codes, std::size_t codes_bytes, const float* scales,
                   const float* offsets) {
  for (std::size_t at = 0; at < codes_bytes; at += 64) prefetch_ahead(next_codes, 4096 + at);
  prefetch_ahead(scales, 1024);
  prefetch_ahead(offsets, 1024);
}

// Sum of n (16 or 32) int8 values.
std::int32_t sum_values(const std::int8_t* values, std::size_t n) {
  const __m256i ones8 = _mm256_set1_epi8(1);
  const __m256i ones16 = _mm256_set1_epi16(1);
  __m256i bytes;
  if (n == 32) {
    bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values));
  } else {
    bytes = _mm256_zextsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values)));
  }
  const __m256i sums = _mm256_madd_epi16(_mm256_maddubs_epi16(ones8, bytes), ones16);
  __m128i half = _mm_add_epi32(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
  half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0x4E));
  half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0xB1));
  return _mm_cvtsi128_si32(half);
}

// Bit k of the codes from plane bytes plane[0 ... 3] (codes 0-31 of one half): each byte spread
// to the eight codes it covers, tested against the code's bit and turned into 1 << k.
__m256i plane_bits(const std::uint8_t* plane, int k) {
  const __m256i spread =
      _mm256_shuffle_epi8(_mm256_set1_epi32(load_i32(plane)),
                          _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2,
                                           2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3));
  const __m256i bits = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ULL));
  const __m256i set = _mm256_cmpeq_epi8(_mm256_and_si256(spread, bits), bits);
  return _mm256_and_si256(set, _mm256_set1_epi8(static_cast<char>(1 << k)));
}

// Each row's sum of code × value over the tile's four columns: 8 rows per register.
__m256i tile_products(__m256i codes, __m256i values) {
  return _mm256_madd_epi16(_mm256_maddubs_epi16(codes, values), _mm256_set1_epi16(1));
}

// Widths 4, 5 and 6 in tiles of 32, 40 and 48 bytes; the sub-block's L / 4 tiles unrolled.
template <int kBits, std::size_t kLen>
void dot_nibbles(const RowBlock& block, const TokenRows& tokens, float* out16) {
  constexpr std::size_t kTileBytes = 32 + 8 * (kBits - 4);
  const std::size_t subblocks = block.cols / kLen;
  const __m256i low4 = _mm256_set1_epi8(15);

  __m256 acc0 = _mm256_setzero_ps();
  __m256 acc1 = _mm256_setzero_ps();
  const std::uint8_t* tile = block.codes;
  for (std::size_t s = 0; s < subblocks; ++s) {
    __m256i sums0 = _mm256_setzero_si256();
    __m256i sums1 = _mm256_setzero_si256();
    const std::int8_t* values = tokens.values + s * kLen;
#pragma GCC unroll 8
    for (std::size_t j = 0; j < kLen / 4; ++j) {
      const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tile));
      const __m256i lo = _mm256_and_si256(raw, low4);
      const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(raw, 4), low4);
      // Per 128-bit lane: unpacklo gives codes 0-15 | 32-47, unpackhi codes 16-31 | 48-63.
      const __m256i a = _mm256_unpacklo_epi8(lo, hi);
      const __m256i b = _mm256_unpackhi_epi8(lo, hi);
      __m256i c0 = _mm256_permute2x128_si256(a, b, 0x20);
      __m256i c1 = _mm256_permute2x128_si256(a, b, 0x31);
#pragma GCC unroll 2
      for (int k = 4; k < kBits; ++k) {
        c0 = _mm256_or_si256(c0, plane_bits(tile + 8 * k, k));
        c1 = _mm256_or_si256(c1, plane_bits(tile + 8 * k + 4, k));
      }
      const __m256i q = _mm256_set1_epi32(load_i32(values + 4 * j));
      sums0 = _mm256_add_epi32(sums0, tile_products(c0, q));
      sums1 = _mm256_add_epi32(sums1, tile_products(c1, q));
      tile += kTileBytes;
    }
    const float d_value = tokens.scales[(s * kLen) / 32];
    const std::int32_t h = kLen == 32 ? tokens.sums[s] : sum_values(values, kLen);
    const __m256 d = _mm256_set1_ps(d_value);
    const __m256 sub_sum = _mm256_set1_ps(d_value * static_cast<float>(h));
    const float* scales = block.scales + 16 * s;
    const float* offsets = block.offsets + 16 * s;
    const __m256 p0 = _mm256_mul_ps(_mm256_cvtepi32_ps(sums0), d);
    const __m256 p1 = _mm256_mul_ps(_mm256_cvtepi32_ps(sums1), d);
    acc0 = _mm256_fmadd_ps(p0, _mm256_loadu_ps(scales), acc0);
    acc1 = _mm256_fmadd_ps(p1, _mm256_loadu_ps(scales + 8), acc1);
    acc0 = _mm256_fnmadd_ps(sub_sum, _mm256_loadu_ps(offsets), acc0);
    acc1 = _mm256_fnmadd_ps(sub_sum, _mm256_loadu_ps(offsets + 8), acc1);
    prefetch_next(tile, kLen / 4 * kTileBytes, scales, offsets);
  }
  _mm256_storeu_ps(out16, acc0);
  _mm256_storeu_ps(out16 + 8, acc1);
}

// Eight rows of a width-8 tile (32 bytes): codes widened to 16 bits and multiplied with the
// values in pairs, the pair sums added row by row. The result holds rows 0, 1, 4, 5, 2, 3, 6, 7.
__m256i wide_products(const std::uint8_t* half_tile, __m256i values16) {
  const __m256i codes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(half_tile));
  const __m256i rows03 = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(codes));
  const __m256i rows47 = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(codes, 1));
  return _mm256_hadd_epi32(_mm256_madd_epi16(rows03, values16),
                           _mm256_madd_epi16(rows47, values16));
}

template <std::size_t kLen>
void dot_bytes(const RowBlock& block, const TokenRows& tokens, float* out16) {
  const std::size_t subblocks = block.cols / kLen;
  const __m256i row_order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);

  __m256 acc0 = _mm256_setzero_ps();
  __m256 acc1 = _mm256_setzero_ps();
  const std::uint8_t* tile = block.codes;
  for (std::size_t s = 0; s < subblocks; ++s) {
    __m256i sums0 = _mm256_setzero_si256();
    __m256i sums1 = _mm256_setzero_si256();
    const std::int8_t* values = tokens.values + s * kLen;
#pragma GCC unroll 8
    for (std::size_t j = 0; j < kLen / 4; ++j) {
      // The four values as 16-bit lanes, repeated for every row.
      const __m256i values16 = _mm256_cvtepi8_epi16(_mm_set1_epi32(load_i32(values + 4 * j)));
      sums0 = _mm256_add_epi32(sums0, wide_products(tile, values16));
      sums1 = _mm256_add_epi32(sums1, wide_products(tile + 32, values16));
      tile += 64;
    }
    sums0 = _mm256_permutevar8x32_epi32(sums0, row_order);
    sums1 = _mm256_permutevar8x32_epi32(sums1, row_order);
    const float d_value = tokens.scales[(s * kLen) / 32];
    const __m256 d = _mm256_set1_ps(d_value);
    const __m256 sub_sum = _mm256_set1_ps(d_value * static_cast<float>(sum_values(values, kLen)));
    const float* scales = block.scales + 16 * s;
    const float* offsets = block.offsets + 16 * s;
    const __m256 t0 =
        _mm256_mul_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(sums0), _mm256_loadu_ps(scales)), d);
    const __m256 t1 =
        _mm256_mul_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(sums1), _mm256_loadu_ps(scales + 8)), d);
    acc0 = _mm256_add_ps(acc0, t0);
    acc1 = _mm256_add_ps(acc1, t1);
    acc0 = _mm256_sub_ps(acc0, _mm256_mul_ps(_mm256_loadu_ps(offsets), sub_sum));
    acc1 = _mm256_sub_ps(acc1, _mm256_mul_ps(_mm256_loadu_ps(offsets + 8), sub_sum));
    prefetch_next(tile, kLen / 4 * 64, scales, offsets);
  }
  _mm256_storeu_ps(out16, acc0);
  _mm256_storeu_ps(out16 + 8, acc1);
}

}  // namespace

void row_block_dot_avx2(const RowBlock& block, const TokenRows& tokens, float* out16) {
  if (block.subblock_len > block.cols) {
    for (int i = 0; i < 16; ++i) out16[i] = 0.0f;
    return;
  }
  const bool short_subblocks = block.subblock_len == 16;
  switch (block.code_bits) {
    case 8:
      short_subblocks ? dot_bytes<16>(block, tokens, out16) : dot_bytes<32>(block, tokens, out16);
      break;
    case 6:
      short_subblocks ? dot_nibbles<6, 16>(block, tokens, out16)
                      : dot_nibbles<6, 32>(block, tokens, out16);
      break;
    case 5:
      short_subblocks ? dot_nibbles<5, 16>(block, tokens, out16)
                      : dot_nibbles<5, 32>(block, tokens, out16);
      break;
    default:
      short_subblocks ? dot_nibbles<4, 16>(block, tokens, out16)
                      : dot_nibbles<4, 32>(block, tokens, out16);
      break;
  }
}

}  // namespace pelko::engine::isa
