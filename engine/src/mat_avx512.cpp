// The AVX-512 row-block kernels: one 512-bit register holds a tile (16 rows × 4 columns) and one
// VNNI byte dot product per tile and token adds its 64 products into the 16 row sums. Every value
// is evaluated in the fused order, so neither the batch size nor unpacking changes a result.

// GCC 12's AVX-512 headers fill unused result operands with a self-initialised
// _mm512_undefined_*, which the uninitialised-use warnings report at the headers' lines once the
// intrinsics are inlined: the warnings are off for those lines only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cstring>

#include "mat_isa.hpp"

namespace pelko::engine::isa {
namespace {

// How a kernel gets the 64 codes of a tile: decoded from the packed nibbles and bit planes of
// that width, or as 64 bytes (width 8, or a row block unpacked before).
enum class Source { kNibbles4, kNibbles5, kNibbles6, kBytes };

std::uint64_t load_u64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::int32_t load_i32(const std::int8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The distance between tiles: 64 bytes for one byte per code, else the packed tile size.
template <Source kSource>
constexpr std::size_t kStride = kSource == Source::kNibbles4   ? 32
                                : kSource == Source::kNibbles5 ? 40
                                : kSource == Source::kNibbles6 ? 48
                                                               : 64;

template <Source kSource>
__m512i load_tile(const std::uint8_t* tile) {
  if constexpr (kSource == Source::kBytes) {
    return _mm512_loadu_si512(tile);
  } else {
    // Byte i widened to 16 bits and OR-ed with itself shifted by 4: its low nibble lands in byte
    // 2i and its high nibble in byte 2i + 1, once both bytes are masked to 4 bits.
    const __m512i wide =
        _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(tile)));
    __m512i codes = _mm512_ternarylogic_epi32(wide, _mm512_slli_epi16(wide, 4),
                                              _mm512_set1_epi8(15), 0xA8);  // (a | b) & c
    if constexpr (kSource != Source::kNibbles4) {
      // The bit planes are 64-bit masks: bit l of the word at byte 32 is bit 4 of code l. Adding
      // 16 under the mask sets that bit, which the nibble leaves clear.
      codes = _mm512_mask_add_epi8(codes, _cvtu64_mask64(load_u64(tile + 32)), codes,
                                   _mm512_set1_epi8(16));
    }
    if constexpr (kSource == Source::kNibbles6) {
      codes = _mm512_mask_add_epi8(codes, _cvtu64_mask64(load_u64(tile + 40)), codes,
                                   _mm512_set1_epi8(32));
    }
    return codes;
  }
}

// How far ahead the one-token kernel prefetches: the codes 4 KiB ahead of the next sub-block, the
// scales and offsets 1 KiB ahead. A single token does little work per byte, so without this the
// hardware prefetchers alone do not keep enough of the three streams in flight to reach memory
// bandwidth.
constexpr std::size_t kCodesAhead = 4096;
constexpr std::size_t kFactorsAhead = 1024;

// Prefetches into all cache levels the line `ahead` bytes past p. A prefetch never faults, so the
// address may lie past the end of a list; it is formed as an integer for that reason.
void prefetch_ahead(const void* p, std::size_t ahead) {
  _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(p) + ahead),
               _MM_HINT_T0);
}

// n tokens over one row block, the sub-block's L / 4 tiles unrolled.
template <int kTokens, Source kSource, std::size_t kSubLen>
void kernel(const RowBlock& block, const TokenRows& tokens, const std::uint8_t* codes, float* out) {
  const std::size_t cols = block.cols;
  const std::size_t subblocks = cols / kSubLen;
  const std::size_t groups = cols / 32;
  constexpr std::size_t kTiles = kSubLen / 4;
  const float* sub_sums = kSubLen == 16 ? tokens.half_sums : tokens.scaled_sums;

  __m512 acc[kTokens];
#pragma GCC unroll 8
  for (int u = 0; u < kTokens; ++u) acc[u] = _mm512_setzero_ps();

  const std::uint8_t* tile = codes;
  for (std::size_t s = 0; s < subblocks; ++s) {
    __m512i sums[kTokens];
#pragma GCC unroll 8
    for (int u = 0; u < kTokens; ++u) sums[u] = _mm512_setzero_si512();
    const std::int8_t* values = tokens.values + s * kSubLen;
#pragma GCC unroll 8
    for (std::size_t j = 0; j < kTiles; ++j) {
      const __m512i c = load_tile<kSource>(tile);
      tile += kStride<kSource>;
#pragma GCC unroll 8
      for (int u = 0; u < kTokens; ++u) {
        const __m512i q = _mm512_set1_epi32(load_i32(values + u * cols + 4 * j));
        sums[u] = _mm512_dpbusd_epi32(sums[u], c, q);
      }
    }
    const float* scales = block.scales + 16 * s;
    const float* offsets = block.offsets + 16 * s;
    const __m512 scale = _mm512_loadu_ps(scales);
    const __m512 offset = _mm512_loadu_ps(offsets);
    const std::size_t group = kSubLen == 16 ? s / 2 : s;
#pragma GCC unroll 8
    for (int u = 0; u < kTokens; ++u) {
      const __m512 d = _mm512_set1_ps(tokens.scales[u * groups + group]);
      const __m512 sub_sum = _mm512_set1_ps(sub_sums[u * subblocks + s]);
      const __m512 p = _mm512_mul_ps(_mm512_cvtepi32_ps(sums[u]), d);
      acc[u] = _mm512_fmadd_ps(p, scale, acc[u]);
      acc[u] = _mm512_fnmadd_ps(sub_sum, offset, acc[u]);
    }
    if constexpr (kTokens == 1) {
      // Every line of a sub-block's codes, kCodesAhead past the next one.
#pragma GCC unroll 8
      for (std::size_t at = 0; at < kTiles * kStride<kSource>; at += 64) {
        prefetch_ahead(tile, kCodesAhead + at);
      }
      prefetch_ahead(scales, kFactorsAhead);
      prefetch_ahead(offsets, kFactorsAhead);
    }
  }
#pragma GCC unroll 8
  for (int u = 0; u < kTokens; ++u) _mm512_storeu_ps(out + 16 * u, acc[u]);
}

template <int kTokens, Source kSource>
void kernel_for_length(const RowBlock& block, const TokenRows& tokens, const std::uint8_t* codes,
                       float* out) {
  if (block.subblock_len == 16) {
    kernel<kTokens, kSource, 16>(block, tokens, codes, out);
  } else {
    kernel<kTokens, kSource, 32>(block, tokens, codes, out);
  }
}

template <int kTokens>
void run(const RowBlock& block, const TokenRows& tokens, const std::uint8_t* unpacked, float* out) {
  if (block.subblock_len > block.cols) {
    for (int i = 0; i < 16 * kTokens; ++i) out[i] = 0.0f;
    return;
  }
  if (unpacked != nullptr) {
    kernel_for_length<kTokens, Source::kBytes>(block, tokens, unpacked, out);
    return;
  }
  const std::uint8_t* codes = block.codes;
  switch (block.code_bits) {
    case 8:
      kernel_for_length<kTokens, Source::kBytes>(block, tokens, codes, out);
      break;
    case 6:
      kernel_for_length<kTokens, Source::kNibbles6>(block, tokens, codes, out);
      break;
    case 5:
      kernel_for_length<kTokens, Source::kNibbles5>(block, tokens, codes, out);
      break;
    default:
      kernel_for_length<kTokens, Source::kNibbles4>(block, tokens, codes, out);
      break;
  }
}

template <Source kSource>
void unpack_tiles(const RowBlock& block, std::uint8_t* dest) {
  const std::size_t tiles = block.cols / 4;
  const std::uint8_t* tile = block.codes;
  for (std::size_t j = 0; j < tiles; ++j) {
    _mm512_storeu_si512(dest + 64 * j, load_tile<kSource>(tile));
    tile += kStride<kSource>;
  }
}

}  // namespace

void row_block_dot_avx512(const RowBlock& block, const TokenRows& tokens,
                          const std::uint8_t* unpacked, float* out16) {
  run<1>(block, tokens, unpacked, out16);
}

void row_block_dot3_avx512(const RowBlock& block, const TokenRows& tokens,
                           const std::uint8_t* unpacked, float* out48) {
  run<3>(block, tokens, unpacked, out48);
}

void row_block_dot8_avx512(const RowBlock& block, const TokenRows& tokens,
                           const std::uint8_t* unpacked, float* out128) {
  run<8>(block, tokens, unpacked, out128);
}

void unpack_row_block_avx512(const RowBlock& block, std::uint8_t* dest) {
  switch (block.code_bits) {
    case 6:
      unpack_tiles<Source::kNibbles6>(block, dest);
      break;
    case 5:
      unpack_tiles<Source::kNibbles5>(block, dest);
      break;
    default:
      unpack_tiles<Source::kNibbles4>(block, dest);
      break;
  }
}

}  // namespace pelko::engine::isa
