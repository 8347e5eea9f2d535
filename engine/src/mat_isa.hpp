// The AVX2 and AVX-512 builds of the row-block products. Each lives in its own translation unit
// compiled for its instruction set; the interface is plain records of pointers and counts so that
// no inline or template code is shared with the plain build. The entry points in mat.cpp check
// every bound before they build these records: the kernels read without checking.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelko::engine::isa {

// One row block of a packed matrix. cols is a multiple of 32, subblock_len is 16 or 32,
// code_bits is 4, 5, 6 or 8 with tiles of 32, 40, 48 or 64 bytes, and every tile and sub-block of
// the row block lies inside the lists. When cols < subblock_len the kernels only write zeros.
struct RowBlock {
  const std::uint8_t* codes;  // tile 0 of the row block; tile j at codes + j × tile_bytes
  const float* scales;        // sub-block s's 16 row scales at scales + 16s
  const float* offsets;       // likewise
  std::size_t cols;
  std::size_t code_bits;
  std::size_t subblock_len;
  std::size_t tile_bytes;
};

// The quantised activation rows of the consecutive tokens that one call handles, from its first
// token on: token u's values at values + u × cols, its group scales, sums and scaled sums at
// u × cols / 32, its half sums at u × cols / 16.
struct TokenRows {
  const std::int8_t* values;
  const float* scales;
  const std::int32_t* sums;
  const float* scaled_sums;
  const float* half_sums;
};

// One token, 16 values: fused order for widths 4, 5 and 6, separate order for width 8.
void row_block_dot_avx2(const RowBlock& block, const TokenRows& tokens, float* out16);

// One, three or eight tokens, 16 values per token, fused order. unpacked is either null (read the
// codes as packed) or the row block unpacked to one byte per code, tile j at unpacked + 64j.
void row_block_dot_avx512(const RowBlock& block, const TokenRows& tokens,
                          const std::uint8_t* unpacked, float* out16);
void row_block_dot3_avx512(const RowBlock& block, const TokenRows& tokens,
                           const std::uint8_t* unpacked, float* out48);
void row_block_dot8_avx512(const RowBlock& block, const TokenRows& tokens,
                           const std::uint8_t* unpacked, float* out128);

// Writes the cols / 4 tiles of a row block of width 4, 5 or 6 as one byte per code, tile j at
// dest + 64j.
void unpack_row_block_avx512(const RowBlock& block, std::uint8_t* dest);

}  // namespace pelko::engine::isa
