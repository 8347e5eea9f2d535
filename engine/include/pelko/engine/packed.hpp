// The engine's own layout of a quantised weight matrix: the codes of 16 rows side by side in
// tiles of 4 columns, every code unsigned, and an f32 scale and offset per row and sub-block, so
// that weight = scale × code − offset. Built once per matrix while the model loads.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace pelko::engine {

// Row block b holds rows 16b ... 16b + 15 (rows past `rows` have codes, scales and offsets 0).
// Tile j of row block b covers columns 4j ... 4j + 3 and starts at byte (b × cols/4 + j) ×
// tile_bytes of `codes`; its code l = 4r + c belongs to row 16b + r and column 4j + c:
//   width 8:        byte l;
//   widths 4, 5, 6: bits 0-3 in byte l/2 (low nibble for even l, high for odd l);
//   widths 5, 6:    bit 4 is bit l mod 8 of byte 32 + l/8;  width 6: bit 5 of byte 40 + l/8.
// The scale and offset of row 16b + r in sub-block s are entry (b × S + s) × 16 + r, S = cols /
// subblock_len.
struct PackedMatrix {
  std::vector<std::uint8_t> codes;  // the tiles, then 64 zero bytes
  std::vector<float> scales;
  std::vector<float> offsets;
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::uint64_t code_bits = 0;
  std::uint64_t subblock_len = 0;
  std::uint64_t tile_bytes = 0;
  std::uint32_t zero_point = 0;  // code of a zero weight when the offset derives from the scale
};

// Repacks a tensor as the GGUF reader returns it: raw bytes, dimensions (the first is the column
// count, the second the row count; later ones are not read) and GGML type number (Q5_0, Q8_0,
// Q4_K or Q6_K). Throws EngineFault for fewer than two dimensions, no rows or no columns, a column
// count that is not a whole number of blocks, rows that do not hold exactly their columns' blocks,
// or storage that cannot be had; for any other type the fault's text is the type number alone.
PackedMatrix repack_tensor(std::span<const std::uint8_t> bytes, std::span<const std::uint64_t> dims,
                           std::uint32_t ggml_type);

// The code of (row, col), read from the tiles. row may name a padding row of the last row block;
// anything outside the row blocks or columns throws EngineFault.
std::uint32_t packed_code(const PackedMatrix& matrix, std::uint64_t row, std::uint64_t col);

// scale × code − offset of (row, col); the same bounds as packed_code.
float packed_weight(const PackedMatrix& matrix, std::uint64_t row, std::uint64_t col);

// The cols weights of one row into out (at least cols long), as packed_weight gives them.
void packed_row(const PackedMatrix& matrix, std::uint64_t row, std::span<float> out);

}  // namespace pelko::engine
