/*
 * Rearranges a block-quantised tensor into tiles of 16 rows by 4 columns and reads single codes or
 * weights back out of them. Repacking decodes each source block once, spreading its codes over
 * tiles and its scales and offsets over arrays grouped by 16 rows. The readers repeat the same
 * index arithmetic, so writer and readers must change together. A final group of fewer than 16
 * rows is padded with zeros.
 */
#include "pelko/engine/packed.hpp"

#include <new>
#include <string>

#include "pelko/engine/blocks.hpp"
#include "pelko/engine/fault.hpp"

namespace pelko::engine {
namespace {

// Rounds up: 20 rows need 2 blocks, the second with 12 padding rows.
std::uint64_t row_blocks(const PackedMatrix& matrix) { return (matrix.rows + 15) / 16; }

// ORs one code into its tile at position l = 4r + c.
void place_code(std::uint8_t* tile, std::size_t code_bits, std::size_t l, std::uint8_t code) {
  // Eight-bit codes fill a byte each. Narrower ones are ORed in, so the tile must start zeroed and
  // each position be written once. For a 6-bit code 43 at l = 13, the low nibble 11 goes to the
  // high half of byte 6, bit 4 (0) to byte 33 and bit 5 (1) to byte 41, both at bit 5.
  if (code_bits == 8) {
    tile[l] = code;
    return;
  }
  tile[l / 2] |= static_cast<std::uint8_t>((code & 15) << (l % 2 == 0 ? 0 : 4));
  const auto bit = static_cast<unsigned>(l % 8);
  if (code_bits >= 5) tile[32 + l / 8] |= static_cast<std::uint8_t>(((code >> 4) & 1) << bit);
  if (code_bits >= 6) tile[40 + l / 8] |= static_cast<std::uint8_t>(((code >> 5) & 1) << bit);
}

// Orders scales by row block, then subblock, then row within the block. With 8 subblocks of 32
// columns, row 18 and column 70 give (1 * 8 + 2) * 16 + 2 = 162.
std::uint64_t scale_index(const PackedMatrix& matrix, std::uint64_t row, std::uint64_t col) {
  const std::uint64_t subblocks = matrix.cols / matrix.subblock_len;
  return ((row / 16) * subblocks + col / matrix.subblock_len) * 16 + row % 16;
}

void check_position(const PackedMatrix& matrix, std::uint64_t row, std::uint64_t col) {
  // The limit is the padded row count, so padding rows may be read; their zero code, scale and
  // offset give weight 0.
  if (row >= row_blocks(matrix) * 16 || col >= matrix.cols) {
    engine_fail("position outside the packed matrix");
  }
}

}  // namespace

PackedMatrix repack_tensor(std::span<const std::uint8_t> bytes, std::span<const std::uint64_t> dims,
                           std::uint32_t ggml_type) {
  if (dims.size() < 2) engine_fail("tensor has fewer than two dimensions");
  const BlockFormat* format = find_block_format(ggml_type);
  if (format == nullptr) engine_fail(std::to_string(ggml_type));
  const std::uint64_t cols = dims[0];
  const std::uint64_t rows = dims[1];
  if (rows == 0) engine_fail("tensor has no rows");
  if (cols == 0) engine_fail("tensor has no columns");
  if (cols % format->block_elements != 0) {
    engine_fail("tensor columns are not a whole number of blocks");
  }
  const std::uint64_t row_bytes = bytes.size() / rows;
  // Compares whole blocks per row. Only two dimensions are read, so data for a larger third one
  // makes row_bytes too big and is refused here.
  if (row_bytes / format->block_bytes != cols / format->block_elements) {
    engine_fail("tensor rows do not hold their columns' blocks");
  }
  // Each row holds its blocks, so cols and rows × cols are bounded by the bytes in memory and the
  // sizes below cannot overflow.
  const std::uint64_t subblocks = cols / format->subblock_len;
  // The division drops a remainder, so cols has to be a multiple of 4 for every column to get a
  // tile.
  const std::uint64_t tiles = cols / 4;
  PackedMatrix matrix;
  matrix.rows = rows;
  matrix.cols = cols;
  matrix.code_bits = format->code_bits;
  matrix.subblock_len = format->subblock_len;
  matrix.tile_bytes = format->tile_bytes;
  matrix.zero_point = format->zero_point;
  const std::uint64_t blocks = row_blocks(matrix);
  try {
    // The 64 extra bytes let a 64-byte read starting at any tile stay inside the buffer.
    matrix.codes.assign(format->tile_bytes * tiles * blocks + 64, 0);
    matrix.scales.assign(blocks * subblocks * 16, 0.0f);
    matrix.offsets.assign(blocks * subblocks * 16, 0.0f);
  } catch (const std::bad_alloc&) {
    engine_fail("no memory for a packed matrix");
  }

  const std::uint64_t blocks_per_row = cols / format->block_elements;
  const std::uint64_t subblocks_per_block = format->block_elements / format->subblock_len;
  DecodedBlock decoded;
  for (std::uint64_t h = 0; h < rows; ++h) {
    const std::uint64_t b = h / 16;
    const std::uint64_t r = h % 16;
    std::uint8_t* row_tiles = matrix.codes.data() + b * tiles * format->tile_bytes;
    for (std::uint64_t k = 0; k < blocks_per_row; ++k) {
      decode_block(*format, bytes.subspan(h * row_bytes + k * format->block_bytes), decoded);
      for (std::uint64_t e = 0; e < subblocks_per_block; ++e) {
        // s numbers the subblocks across the whole row, not within one source block.
        const std::uint64_t s = k * subblocks_per_block + e;
        matrix.scales[(b * subblocks + s) * 16 + r] = decoded.scales[e];
        matrix.offsets[(b * subblocks + s) * 16 + r] = decoded.offsets[e];
      }
      for (std::uint64_t e = 0; e < format->block_elements; ++e) {
        const std::uint64_t c = k * format->block_elements + e;
        // Row 2, column 5 lands in tile 1 at position 4 * 2 + 1 = 9.
        place_code(row_tiles + (c / 4) * format->tile_bytes, format->code_bits, 4 * r + c % 4,
                   decoded.codes[e]);
      }
    }
  }
  return matrix;
}

std::uint32_t packed_code(const PackedMatrix& matrix, std::uint64_t row, std::uint64_t col) {
  check_position(matrix, row, col);
  const std::uint8_t* tile =
      matrix.codes.data() + ((row / 16) * (matrix.cols / 4) + col / 4) * matrix.tile_bytes;
  const std::uint64_t l = 4 * (row % 16) + col % 4;
  if (matrix.code_bits == 8) return tile[l];
  std::uint32_t code = (tile[l / 2] >> (l % 2 == 0 ? 0 : 4)) & 15;
  // Bit k sits in the plane at byte 8k, that is 32 for bit 4 and 40 for bit 5, mirroring
  // place_code.
  for (std::uint64_t k = 4; k < matrix.code_bits; ++k) {
    code |= static_cast<std::uint32_t>((tile[8 * k + l / 8] >> (l % 8)) & 1) << k;
  }
  return code;
}

float packed_weight(const PackedMatrix& matrix, std::uint64_t row, std::uint64_t col) {
  const std::uint32_t code = packed_code(matrix, row, col);
  const std::uint64_t at = scale_index(matrix, row, col);
  return matrix.scales[at] * static_cast<float>(code) - matrix.offsets[at];
}

void packed_row(const PackedMatrix& matrix, std::uint64_t row, std::span<float> out) {
  // A longer output is accepted and its surplus left unchanged.
  if (out.size() < matrix.cols) engine_fail("row output shorter than the matrix's columns");
  for (std::uint64_t col = 0; col < matrix.cols; ++col) out[col] = packed_weight(matrix, row, col);
}

}  // namespace pelko::engine
