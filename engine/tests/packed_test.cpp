/*
 * Repacks block-quantised tensors into the layout the matrix kernels read and checks that no code
 * or weight changes on the way. The packed form groups rows by 16 and columns by 4 into tiles,
 * stores a scale and an offset per sub-block and row, fills the last row group with zero rows and
 * ends with 64 zero bytes. Random tensors are read back through the packed accessors and compared
 * with the block decoder. Hand-built blocks pin down exact byte positions, and malformed shapes
 * must raise an engine fault.
 */
#include "pelko/engine/packed.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "block_fixtures.hpp"
#include "pelko/engine/fault.hpp"

namespace pelko::engine {
namespace {

using test::format_of;

// Only EngineFault is turned into text. Another exception passes through and fails the test, and
// the marker text tells a normal return from a fault with an empty message.
std::string fault_text(const std::function<void()>& action) {
  try {
    action();
  } catch (const EngineFault& fault) {
    return fault.what();
  }
  return "(no fault)";
}

// Blocks lie row after row in bytes. dims[0] is the column count and dims[1] the row count, so the
// fastest-moving dimension comes first.
struct Tensor {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint64_t> dims;
  std::uint32_t type;
};

Tensor random_tensor(std::uint32_t type, std::uint64_t rows, std::uint64_t blocks_per_row,
                     std::mt19937& rng) {
  const BlockFormat& format = format_of(type);
  return Tensor{test::random_blocks(type, rows * blocks_per_row, rng),
                {blocks_per_row * format.block_elements, rows},
                type};
}

TEST(RepackTensor, RoundTripsRandomBlocksOfEveryType) {
  std::mt19937 rng(31);
  for (const std::uint32_t type : test::kRepackedTypes) {
    const BlockFormat& format = format_of(type);
    // The counts cover a partly filled group, an exact one and several: 37 rows take three groups,
    // or 48 rows, of which 11 are padding.
    for (const std::uint64_t rows : {1, 3, 16, 17, 37}) {
      for (const std::uint64_t blocks_per_row : {1, 3}) {
        const Tensor t = random_tensor(type, rows, blocks_per_row, rng);
        const PackedMatrix m = repack_tensor(t.bytes, t.dims, t.type);
        const std::uint64_t cols = t.dims[0];
        ASSERT_EQ(m.rows, rows);
        ASSERT_EQ(m.cols, cols);
        DecodedBlock decoded;
        std::vector<float> weights(format.block_elements);
        std::vector<float> row_out(cols);
        for (std::uint64_t h = 0; h < rows; ++h) {
          packed_row(m, h, row_out);
          for (std::uint64_t k = 0; k < blocks_per_row; ++k) {
            // Block k of row h is number h * blocks_per_row + k in the source. With 3 blocks per
            // row, block 1 of row 2 is block 7.
            const auto block = std::span(t.bytes).subspan(
                (h * blocks_per_row + k) * format.block_bytes, format.block_bytes);
            decode_block(format, block, decoded);
            dequantise_block(format, block, weights);
            for (std::uint64_t e = 0; e < format.block_elements; ++e) {
              const std::uint64_t c = k * format.block_elements + e;
              ASSERT_EQ(packed_code(m, h, c), decoded.codes[e])
                  << "type " << type << " row " << h << " col " << c;
              // Weights are compared exactly, so the packed scale and offset must give the same
              // float result as dequantising the source block.
              ASSERT_EQ(packed_weight(m, h, c), weights[e])
                  << "type " << type << " row " << h << " col " << c;
              ASSERT_EQ(row_out[c], weights[e]) << "type " << type << " row " << h << " col " << c;
            }
          }
        }
        // Padding rows of the last row block read as zero weights.
        for (std::uint64_t h = rows; h < (rows + 15) / 16 * 16; ++h) {
          for (std::uint64_t c = 0; c < cols; ++c) {
            ASSERT_EQ(packed_code(m, h, c), 0u) << "type " << type << " padding row " << h;
            // Scales are ordered by row group, then sub-block, then row within the group. With 96
            // columns and sub-blocks of 32, row 20 and column 70 give (1 * 3 + 2) * 16 + 4 = 84.
            ASSERT_EQ(
                m.scales[((h / 16) * (cols / m.subblock_len) + c / m.subblock_len) * 16 + h % 16],
                0.0f);
            ASSERT_EQ(packed_weight(m, h, c), 0.0f);
          }
        }
      }
    }
  }
}

TEST(RepackTensor, ShapeOfThePackedMatrix) {
  struct Case {
    std::uint32_t type;
    std::uint64_t rows, blocks_per_row;
    std::size_t codes, scales;
    std::uint64_t bits, subblock, tile;
    std::uint32_t zero_point;
  };
  // A tile holds 16 × 4 codes, so its size is 8 bytes per code bit: 32, 40, 48 or 64. The Q5_0
  // case has 64 columns, hence 16 tiles in each of 2 row groups, and 2 sub-blocks × 2 groups × 16
  // rows of scales. The zero point is half the code range (16, 32, 128) except for Q4_K, where it
  // is 0.
  const Case cases[] = {
      // 3 × 256 Q4_K: one row block of 64 tiles of 32 bytes, 8 sub-blocks × 16 rows.
      {kGgmlQ4_K, 3, 1, 32 * 64 + 64, 8 * 16, 4, 32, 32, 0},
      // 1,000 rows: 63 row blocks.
      {kGgmlQ8_0, 1000, 1, 64 * 8 * 63 + 64, 63 * 16, 8, 32, 64, 128},
      {kGgmlQ5_0, 17, 2, 40 * 16 * 2 + 64, 2 * 2 * 16, 5, 32, 40, 16},
      // Q6_K: sub-blocks of 16 columns, so 16 per 256-column row.
      {kGgmlQ6_K, 16, 1, 48 * 64 + 64, 16 * 16, 6, 16, 48, 32},
  };
  std::mt19937 rng(32);
  for (const Case& c : cases) {
    const Tensor t = random_tensor(c.type, c.rows, c.blocks_per_row, rng);
    const PackedMatrix m = repack_tensor(t.bytes, t.dims, t.type);
    EXPECT_EQ(m.codes.size(), c.codes) << c.type;
    EXPECT_EQ(m.scales.size(), c.scales) << c.type;
    EXPECT_EQ(m.offsets.size(), c.scales) << c.type;
    EXPECT_EQ(m.code_bits, c.bits) << c.type;
    EXPECT_EQ(m.subblock_len, c.subblock) << c.type;
    EXPECT_EQ(m.tile_bytes, c.tile) << c.type;
    EXPECT_EQ(m.zero_point, c.zero_point) << c.type;
    // These 64 bytes follow the last tile and are the + 64 in the expected sizes. They belong to
    // no row or column.
    for (std::size_t i = m.codes.size() - 64; i < m.codes.size(); ++i) {
      ASSERT_EQ(m.codes[i], 0) << "trailing byte " << i;
    }
  }
}

TEST(RepackTensor, Q4_KPaddingRowsHaveZeroScalesAndOffsets) {
  std::mt19937 rng(33);
  const Tensor t = random_tensor(kGgmlQ4_K, 3, 1, rng);
  const PackedMatrix m = repack_tensor(t.bytes, t.dims, t.type);
  // 256 columns make 8 sub-blocks, and 3 rows fit in one row group, so s * 16 + r needs no group
  // term. The offset must be zero as well: with a zero scale, a leftover offset would still give a
  // padding row a nonzero weight.
  for (std::size_t s = 0; s < 8; ++s) {
    for (std::size_t r = 3; r < 16; ++r) {
      EXPECT_EQ(m.scales[s * 16 + r], 0.0f) << s << " " << r;
      EXPECT_EQ(m.offsets[s * 16 + r], 0.0f) << s << " " << r;
    }
  }
}

// Column 4j + 1 of row 16b + 3 is code l = 13 of tile j: the high nibble of byte 6 and, for
// widths 5 and 6, bit 5 of the plane bytes 33 and 41.
TEST(RepackTensor, TilePositionOfOneCode) {
  // With 20 rows the marked row falls in the second row group, so a mistake in the group stride
  // shows up.
  const std::uint64_t rows = 20;
  const std::size_t row_of_code = 16 + 3;  // row block 1, r = 3
  const std::size_t col_of_code = 4 * 2 + 1;
  std::vector<std::uint8_t> q5_codes(32, 0);
  q5_codes[col_of_code] = 25;
  std::vector<std::uint8_t> q6_codes(256, 0);
  q6_codes[col_of_code] = 53;
  const std::vector<std::int8_t> q6_scales(16, 1);
  const std::vector<std::uint8_t> q5_zero =
      test::q5_0_block(0x3C00, std::vector<std::uint8_t>(32, 0));
  const std::vector<std::uint8_t> q6_zero =
      test::q6_k_block(0x3C00, q6_scales, std::vector<std::uint8_t>(256, 0));
  const std::vector<std::uint8_t> q5_one = test::q5_0_block(0x3C00, q5_codes);
  const std::vector<std::uint8_t> q6_one = test::q6_k_block(0x3C00, q6_scales, q6_codes);

  // The two row members are references, so the vectors built above must outlive the cases.
  struct Case {
    std::uint32_t type;
    const std::vector<std::uint8_t>& zero_row;
    const std::vector<std::uint8_t>& marked_row;
    std::uint32_t code;
    std::vector<std::pair<std::size_t, std::uint8_t>> tile_bytes;  // nonzero bytes of the tile
  };
  // The low four bits of a code go into a nibble and each higher bit into its own 8-byte plane,
  // from byte 32 and byte 40. Code 25 is 1 1001 in binary: nibble 9 and a bit in the first plane.
  // Code 53 is 11 0101: nibble 5 and a bit in both planes. For l = 13 the plane byte is 13 / 8 = 1
  // and the bit 13 % 8 = 5, hence 0x20.
  const Case cases[] = {
      {kGgmlQ5_0, q5_zero, q5_one, 25, {{6, 0x90}, {33, 0x20}}},
      {kGgmlQ6_K, q6_zero, q6_one, 53, {{6, 0x50}, {33, 0x20}, {41, 0x20}}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes;
    for (std::uint64_t h = 0; h < rows; ++h) {
      const auto& row = h == row_of_code ? c.marked_row : c.zero_row;
      bytes.insert(bytes.end(), row.begin(), row.end());
    }
    const std::uint64_t cols = format_of(c.type).block_elements;
    const std::vector<std::uint64_t> dims = {cols, rows};
    const PackedMatrix m = repack_tensor(bytes, dims, c.type);
    EXPECT_EQ(packed_code(m, row_of_code, col_of_code), c.code) << c.type;
    // One full row group of cols / 4 tiles comes first, then tiles 0 and 1. For Q5_0 that is (8 +
    // 2) * 40 = 400, for Q6_K (64 + 2) * 48 = 3168.
    const std::size_t tile_start = (1 * (cols / 4) + 2) * m.tile_bytes;
    std::vector<std::uint8_t> expected(m.codes.size(), 0);
    for (const auto& [at, value] : c.tile_bytes) expected[tile_start + at] = value;
    // Comparing the whole buffer also catches stray bits in other tiles and in the trailing bytes.
    EXPECT_EQ(m.codes, expected) << c.type;
  }
}

TEST(RepackTensor, Q8_0CodesScalesAndOffsets) {
  std::vector<std::uint8_t> block(34, 0);
  test::put_f16(block.data(), 0x3400);  // d = 0.25
  block[2] = 0x80;                      // -128
  block[3] = 0x00;
  block[4] = 0x7F;
  const std::vector<std::uint64_t> dims = {32, 1};
  const PackedMatrix m = repack_tensor(block, dims, kGgmlQ8_0);
  // Signed codes are stored with 128 added, so -128, 0 and 127 become 0, 128 and 255. The offset
  // takes this back out: 128 * 0.25 = 32, and code 0 reads as 0 * 0.25 - 32 = -32, the same as
  // -128 * 0.25.
  EXPECT_EQ(m.codes[0], 0);
  EXPECT_EQ(m.codes[1], 128);
  EXPECT_EQ(m.codes[2], 255);
  EXPECT_EQ(m.scales[0], 0.25f);
  EXPECT_EQ(m.offsets[0], 32.0f);
}

TEST(RepackTensor, RefusesWhatItCannotRepack) {
  std::mt19937 rng(34);
  // Four rows of two 34-byte blocks make 272 bytes, and the variants below change what each row
  // holds. Adding 4 * 34 gives each row a third block, and dropping one byte leaves less than two
  // blocks for each. Adding 4 * 33 gives 101 bytes per row, still two whole blocks with 33 bytes
  // over, so that one is accepted.
  const Tensor q8 = random_tensor(kGgmlQ8_0, 4, 2, rng);
  std::vector<std::uint8_t> one_block_more = q8.bytes;
  one_block_more.insert(one_block_more.end(), 4 * 34, 0);
  const std::vector<std::uint8_t> one_byte_short(q8.bytes.begin(), q8.bytes.end() - 1);
  std::vector<std::uint8_t> a_few_bytes_more = q8.bytes;
  a_few_bytes_more.insert(a_few_bytes_more.end(), 4 * 33, 0);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint64_t> dims;
    std::uint32_t type;
    std::string text;  // empty: any text
  };
  // For an unsupported type the message is just the type number. The case with 2^56 rows has no
  // columns, so its element count is 0 and its empty data agrees with that; it must still end in
  // an engine fault, as an allocation failure would escape fault_text.
  const Case cases[] = {
      {"one dimension", q8.bytes, {64}, kGgmlQ8_0, "tensor has fewer than two dimensions"},
      {"no dimensions", q8.bytes, {}, kGgmlQ8_0, ""},
      {"an F16 tensor", q8.bytes, {64, 4}, kGgmlF16, "1"},
      {"an F32 tensor", q8.bytes, {64, 4}, kGgmlF32, "0"},
      {"Q4_0", q8.bytes, {64, 4}, 2, "2"},
      {"no rows", q8.bytes, {64, 0}, kGgmlQ8_0, ""},
      {"no columns", {}, {0, 4}, kGgmlQ8_0, ""},
      {"no columns and 2^56 rows", {}, {0, std::uint64_t{1} << 56}, kGgmlQ4_K, ""},
      {"columns not a whole number of blocks", q8.bytes, {48, 4}, kGgmlQ8_0, ""},
      {"rows hold a block more than their columns", one_block_more, {64, 4}, kGgmlQ8_0, ""},
      {"rows hold a block less than their columns", one_byte_short, {64, 4}, kGgmlQ8_0, ""},
  };
  for (const Case& c : cases) {
    const std::string text = fault_text([&] { repack_tensor(c.bytes, c.dims, c.type); });
    EXPECT_NE(text, "(no fault)") << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(text, c.text) << c.name;
    }
  }
  // Bytes after a row's last whole block are ignored, and dimensions past the second unread.
  const std::vector<std::uint64_t> dims = {64, 4, 1, 1};
  const PackedMatrix loose = repack_tensor(a_few_bytes_more, dims, kGgmlQ8_0);
  EXPECT_EQ(loose.rows, 4u);
  EXPECT_EQ(loose.cols, 64u);
}

TEST(PackedMatrixRead, RefusesPositionsOutsideTheRowBlocks) {
  std::mt19937 rng(35);
  const Tensor t = random_tensor(kGgmlQ5_0, 17, 1, rng);
  const PackedMatrix m = repack_tensor(t.bytes, t.dims, t.type);
  // 17 rows are padded to 32, so row 31 is a readable padding row and row 32 is the first one
  // outside. Columns have no such slack: 32 is already past the end.
  EXPECT_NO_THROW(packed_code(m, 31, 31));
  EXPECT_THROW(packed_code(m, 32, 0), EngineFault);
  EXPECT_THROW(packed_weight(m, 0, 32), EngineFault);
  // One element short of the 32 columns; the output must have room for a full row.
  std::vector<float> short_out(31);
  EXPECT_THROW(packed_row(m, 0, short_out), EngineFault);
}

}  // namespace
}  // namespace pelko::engine
