// Row-block products: the 16 rows 16b ... 16b + 15 of a packed weight matrix multiplied with the
// int8 activation rows of one or more tokens. Every matrix product of the engine is made of these;
// callers spread the row blocks over the worker pool, these functions never use it.
//
// For token t, row r and sub-block s (L columns sharing one scale and offset) with I the exact
// integer sum of code × value, d the token's group scale and D = d × f32(sum of the values), the
// 16 accumulators a(r) = 0 are updated sub-block by sub-block in one of two orders:
//   separate: a = a + (f32(I) × scale) × d;  a = a − offset × D   (each operation rounded)
//   fused:    p = f32(I) × d;  a = fma(p, scale, a);  a = fma(−D, offset, a)
// The plain build uses the separate order; AVX2 the fused order for widths 4, 5 and 6 and the
// separate order for width 8; AVX-512 the fused order throughout. Within a level a token's value
// depends neither on how many tokens one call handles nor on unpacking.
//
// Every entry checks its bounds before it computes anything: the matrix's shape (sub-block length
// 16 or 32, columns a multiple of 32, width 4, 5, 6 or 8 in tiles of 32, 40, 48 or 64 bytes) and
// lists,
// the row block, the record's five lists for the tokens used, and the output's length. A
// violation throws EngineFault and writes nothing. A matrix with fewer columns than one sub-block
// gives zeros. None allocates, except the growth of the calling thread's unpack buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "pelko/engine/level.hpp"
#include "pelko/engine/packed.hpp"
#include "pelko/engine/quantise.hpp"

namespace pelko::engine {

// Fills out[16t + r] for t < m and r < 16 with row 16b + r for token t; writes nothing else.
// Level 5 runs the tokens in batches of 8 and 3 and, for 9 tokens or more over codes narrower
// than 8 bits, unpacks the row block once into the calling thread's unpack buffer.
void row_block_product(const PackedMatrix& matrix, std::uint64_t b,
                       const QuantisedActivations& activations, std::uint64_t m,
                       std::span<float> out, KernelLevel level);

// The 16 values of row block b for token t into out16 (at least 16 long).
void row_block_dot(const PackedMatrix& matrix, std::uint64_t b,
                   const QuantisedActivations& activations, std::uint64_t t, std::span<float> out16,
                   KernelLevel level);

// The AVX2 build of row_block_dot; needs a processor with AVX2 and FMA.
void row_block_dot_avx2(const PackedMatrix& matrix, std::uint64_t b,
                        const QuantisedActivations& activations, std::uint64_t t,
                        std::span<float> out16);

// The AVX-512 kernels; they need a processor of level 5. Tokens t ... t + n − 1 for n = 1, 3 and 8,
// 16 values per token, token after token. unpacked is empty (read the codes as packed) or row
// block b as unpack_row_block wrote it (16 × cols bytes).
void row_block_dot_avx512(const PackedMatrix& matrix, std::uint64_t b,
                          const QuantisedActivations& activations, std::uint64_t t,
                          std::span<float> out16, std::span<const std::uint8_t> unpacked);
void row_block_dot3_avx512(const PackedMatrix& matrix, std::uint64_t b,
                           const QuantisedActivations& activations, std::uint64_t t,
                           std::span<float> out48, std::span<const std::uint8_t> unpacked);
void row_block_dot8_avx512(const PackedMatrix& matrix, std::uint64_t b,
                           const QuantisedActivations& activations, std::uint64_t t,
                           std::span<float> out128, std::span<const std::uint8_t> unpacked);

// Writes the cols / 4 tiles of row block b (width 4, 5 or 6) as one byte per code: code l of tile
// j at dest[64j + l]. dest must hold 16 × cols bytes. Needs a processor of level 5.
void unpack_row_block(const PackedMatrix& matrix, std::uint64_t b, std::span<std::uint8_t> dest);

// The unpacking path of the level-5 row_block_product: unpacks row block b (width 4, 5 or 6) into
// the calling thread's unpack buffer and runs tokens next ... m − 1 on it in batches of 8, 3 and
// 1, leaving next at m. The buffer is borrowed for the whole call; borrowing it again on the same
// thread meanwhile throws.
void row_block_product_unpacked(const PackedMatrix& matrix, std::uint64_t b,
                                const QuantisedActivations& activations, std::uint64_t& next,
                                std::uint64_t m, std::span<float> out);

// The length of the calling thread's unpack buffer: 0 until the thread's first unpacking
// product, then 16 × cols + 64 for the widest matrix it unpacked (for diagnostics and tests).
std::size_t unpack_buffer_length() noexcept;

}  // namespace pelko::engine
