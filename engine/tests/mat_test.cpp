/*
 * Tests the product of packed weight matrices with quantised activations, one block of 16 rows at
 * a time. Seeded helpers build matrices and activation records, and a plain scalar reference
 * computes what each level must return, down to the last bit. The MatAtLevel tests run at each
 * kernel level and cover results, batching, edge shapes and argument checks. The MatAvx512 tests
 * call the level-5 kernels directly, along with the unpacking step and its per-thread buffer. Both
 * fixtures skip where the processor cannot run the build.
 */
#include "pelko/engine/mat.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "block_fixtures.hpp"
#include "levels.hpp"
#include "pelko/engine/fault.hpp"
#include "pelko/engine/gguf.hpp"
#include "pelko/engine/packed.hpp"
#include "pelko/engine/pool.hpp"
#include "pelko/engine/quantise.hpp"

namespace pelko::engine {
namespace {

using test::AtLevel;
using test::bits_of;
using test::cpu_runs;

// A record of m rows of k values with random int8 values and group scales, and the sums that the
// quantisation would give them. Rows listed in `zero_rows` are all zeros with scale 0.
QuantisedActivations random_record(std::size_t m, std::size_t k, std::uint32_t seed,
                                   std::vector<std::size_t> zero_rows = {}) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> value(-127, 127);
  // The lower bound keeps random scales away from zero, so a zero scale marks a row listed in
  // zero_rows.
  std::uniform_real_distribution<float> scale(1e-3f, 2.0f);
  // Whole groups of 32 only: k = 16 gives 0 groups, so the four group arrays are empty and the
  // values stay at the zeros that resize wrote.
  const std::size_t groups = k / 32;
  QuantisedActivations record;
  record.values.resize(m * k);
  record.scales.resize(m * groups);
  record.sums.resize(m * groups);
  record.scaled_sums.resize(m * groups);
  record.half_sums.resize(2 * m * groups);
  for (std::size_t t = 0; t < m; ++t) {
    const bool zero = std::find(zero_rows.begin(), zero_rows.end(), t) != zero_rows.end();
    for (std::size_t i = 0; i < groups; ++i) {
      // A zero row draws nothing from the generator, so listing one also changes the random rows
      // after it, even with the same seed.
      const float d = zero ? 0.0f : scale(rng);
      std::int32_t half[2] = {0, 0};
      for (std::size_t c = 0; c < 32; ++c) {
        const auto q = static_cast<std::int8_t>(zero ? 0 : value(rng));
        record.values[t * k + 32 * i + c] = q;
        // The first 16 values of a group go to half 0 and the other 16 to half 1, so that
        // sub-blocks of 16 have sums of their own.
        half[c / 16] += q;
      }
      const std::size_t g = t * groups + i;
      record.scales[g] = d;
      record.sums[g] = half[0] + half[1];
      // A group sum is at most 32 × 127 = 4064 in size, which a float holds exactly. The product
      // is therefore rounded once and has the same bits as the sub_sum that reference_dot works
      // out for a sub-block of 32.
      record.scaled_sums[g] = static_cast<float>(half[0] + half[1]) * d;
      record.half_sums[2 * g] = static_cast<float>(half[0]) * d;
      record.half_sums[2 * g + 1] = static_cast<float>(half[1]) * d;
    }
  }
  return record;
}

// A matrix repacked from random blocks of a GGML type.
PackedMatrix repacked_matrix(std::uint32_t type, std::uint64_t rows, std::uint64_t cols,
                             std::uint32_t seed) {
  std::mt19937 rng(seed);
  const BlockFormat& format = test::format_of(type);
  const std::vector<std::uint8_t> bytes =
      test::random_blocks(type, rows * cols / format.block_elements, rng);
  // The column count comes first, the reverse of the order in this function's parameters.
  const std::uint64_t dims[] = {cols, rows};
  return repack_tensor(bytes, dims, type);
}

// A packed matrix of any width and sub-block length with random tile bytes (every byte pattern is
// a valid code) and random scales and offsets of both signs.
PackedMatrix random_packed(std::uint64_t bits, std::uint64_t len, std::uint64_t rows,
                           std::uint64_t cols, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> factor(-1.5f, 1.5f);
  PackedMatrix matrix;
  matrix.rows = rows;
  matrix.cols = cols;
  matrix.code_bits = bits;
  matrix.subblock_len = len;
  // Width 8 takes one byte for each of the 64 codes. Narrower widths take 32 bytes of low nibbles
  // and 8 bytes for each further bit: 32, 40 and 48 bytes for widths 4, 5 and 6.
  matrix.tile_bytes = bits == 8 ? 64 : 32 + 8 * (bits - 4);
  // Rounds up, so 20 rows make 2 blocks. The 12 padding rows get random codes, scales and offsets
  // too, and the reference comparison covers them.
  const std::uint64_t blocks = (rows + 15) / 16;
  // A tile spans 4 columns of 16 rows. The 64 bytes at the end lie past the last tile; the loop
  // below stops before them and leaves them zero.
  matrix.codes.resize(matrix.tile_bytes * (cols / 4) * blocks + 64);
  for (std::size_t i = 0; i + 64 < matrix.codes.size(); ++i) {
    matrix.codes[i] = static_cast<std::uint8_t>(rng());
  }
  // Each sub-block has 16 scales, one per row. With fewer columns than one sub-block the division
  // gives 0 and both arrays are empty.
  matrix.scales.resize(blocks * (cols / len) * 16);
  matrix.offsets.resize(matrix.scales.size());
  for (float& s : matrix.scales) s = factor(rng);
  for (float& o : matrix.offsets) o = factor(rng);
  return matrix;
}

// Where the rounding happens: kSeparate rounds each product before it is added, kFused rounds
// product and sum together. The two can differ in the last bit, so a bitwise comparison needs the
// right one.
enum class Order { kSeparate, kFused };

// The 16 values of row block b for token t, from the codes as packed_code reads them, in one of
// the two evaluation orders.
std::vector<float> reference_dot(const PackedMatrix& matrix, std::uint64_t b,
                                 const QuantisedActivations& record, std::size_t t, Order order) {
  const std::size_t k = matrix.cols;
  const std::size_t len = matrix.subblock_len;
  const std::size_t subblocks = k / len;
  std::vector<float> acc(16, 0.0f);
  for (std::size_t r = 0; r < 16; ++r) {
    const std::uint64_t row = 16 * b + r;
    for (std::size_t s = 0; s < subblocks; ++s) {
      std::int32_t sum = 0;
      std::int32_t value_sum = 0;
      for (std::size_t c = s * len; c < (s + 1) * len; ++c) {
        const std::int32_t q = record.values[t * k + c];
        sum += static_cast<std::int32_t>(packed_code(matrix, row, c)) * q;
        value_sum += q;
      }
      // One scale serves 32 values, so two sub-blocks of 16 share it. With k = 64, t = 1 and s = 3
      // the index is (64 + 48) / 32 = 3, the second group of token 1.
      const float d = record.scales[(t * k + s * len) / 32];
      const float sub_sum = d * static_cast<float>(value_sum);
      // Ordered by row block, then sub-block, then row. With 4 sub-blocks, b = 1, s = 2 and r = 3
      // give (4 + 2) × 16 + 3 = 99.
      const std::size_t at = (b * subblocks + s) * 16 + r;
      const float scale = matrix.scales[at];
      const float offset = matrix.offsets[at];
      if (order == Order::kFused) {
        // The activation scale multiplies the integer sum first here, while the separate order
        // applies the weight scale first. Float products are not associative, so regrouping either
        // one would change the expected bits.
        const float p = static_cast<float>(sum) * d;
        acc[r] = std::fma(p, scale, acc[r]);
        acc[r] = std::fma(-sub_sum, offset, acc[r]);
      } else {
        acc[r] = acc[r] + (static_cast<float>(sum) * scale) * d;
        acc[r] = acc[r] - offset * sub_sum;
      }
    }
  }
  return acc;
}

// The order that a level promises for a width.
Order order_of(KernelLevel level, std::uint64_t bits) {
  // Level 5 fuses at each width, while AVX2 fuses below width 8 only. A kernel that changes its
  // arithmetic needs the matching change here.
  if (level == kLevelAvx512) return Order::kFused;
  if (level == kLevelAvx2) return bits == 8 ? Order::kSeparate : Order::kFused;
  return Order::kSeparate;
}

std::uint64_t row_blocks(const PackedMatrix& matrix) { return (matrix.rows + 15) / 16; }

// row_block_product over m tokens for every row block, compared bit for bit with the reference
// in the level's order.
void expect_product_matches_reference(const PackedMatrix& matrix, KernelLevel level, std::size_t m,
                                      std::uint32_t seed) {
  // A row of zeros among the others, once there are enough tokens to spare one.
  std::vector<std::size_t> zero_rows;
  // With 13 tokens this is token 6. A single token is left alone, because a lone zero row would
  // make the whole comparison zero against zero.
  if (m > 2) zero_rows.push_back(m / 2);
  const QuantisedActivations record = random_record(m, matrix.cols, seed, zero_rows);
  const Order order = order_of(level, matrix.code_bits);
  std::vector<float> out(16 * m);
  for (std::uint64_t b = 0; b < row_blocks(matrix); ++b) {
    row_block_product(matrix, b, record, m, out, level);
    for (std::size_t t = 0; t < m; ++t) {
      const std::vector<float> want = reference_dot(matrix, b, record, t, order);
      const std::span<const float> got(out.data() + 16 * t, 16);
      // A failed ASSERT leaves this helper only, so the calling test goes on with its next case.
      ASSERT_EQ(bits_of(got), bits_of(want)) << "row block " << b << ", token " << t;
    }
  }
}

class MatAtLevel : public AtLevel {};

TEST_P(MatAtLevel, RepackedTypesFollowTheLevelsOrderBitForBit) {
  struct Case {
    std::uint32_t type;
    std::uint64_t rows, cols;
  };
  // The row counts cover a block that is exactly full (16), blocks with one real row (17 and 33)
  // and a matrix smaller than one block (3).
  const Case cases[] = {
      {kGgmlQ4_K, 40, 512}, {kGgmlQ6_K, 40, 512}, {kGgmlQ5_0, 40, 96},   {kGgmlQ8_0, 40, 96},
      {kGgmlQ4_K, 3, 256},  {kGgmlQ6_K, 17, 256}, {kGgmlQ5_0, 16, 1024}, {kGgmlQ8_0, 33, 1024},
  };
  std::uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.type << ", " << c.rows << " x " << c.cols);
    const PackedMatrix matrix = repacked_matrix(c.type, c.rows, c.cols, seed++);
    for (const std::size_t m : {1, 13})
      expect_product_matches_reference(matrix, level(), m, seed++);
  }
}

TEST_P(MatAtLevel, EveryWidthAndSubBlockLengthFollowsTheLevelsOrder) {
  std::uint32_t seed = 100;
  for (const std::uint64_t bits : {4, 5, 6, 8}) {
    for (const std::uint64_t len : {16, 32}) {
      SCOPED_TRACE(::testing::Message() << "width " << bits << ", sub-blocks of " << len);
      // 160 columns are an odd number of 32-value groups, 5, and make 10 sub-blocks of 16 or 5 of
      // 32. The token counts lie on both sides of nine, where level 5 starts to unpack codes of
      // fewer than 8 bits.
      const PackedMatrix matrix = random_packed(bits, len, 20, 160, seed++);
      for (const std::size_t m : {1, 4, 9, 20}) {
        expect_product_matches_reference(matrix, level(), m, seed++);
      }
    }
  }
}

// Against the meaning of the product: the dequantised weights times the values the quantised
// activations stand for, summed in double precision.
TEST_P(MatAtLevel, ProductIsTheDotProductOfWhatTheCodesStandFor) {
  constexpr std::size_t kCols = 512;
  constexpr std::size_t kTokens = 3;
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> activation(-2.0f, 2.0f);
  WorkerPool pool = pool_new(1);
  for (const std::uint32_t type : test::kRepackedTypes) {
    const PackedMatrix matrix = repacked_matrix(type, 20, kCols, type);
    std::vector<float> x(kTokens * kCols);
    for (float& v : x) v = activation(rng);
    const QuantisedActivations record = quantise_rows(x, kCols, level(), pool, {});
    std::vector<float> out(16 * kTokens);
    for (std::uint64_t b = 0; b < row_blocks(matrix); ++b) {
      row_block_product(matrix, b, record, kTokens, out, level());
      for (std::size_t t = 0; t < kTokens; ++t) {
        for (std::size_t r = 0; r < 16; ++r) {
          double sum = 0;
          double magnitude = 0;
          for (std::size_t c = 0; c < kCols; ++c) {
            const double a = static_cast<double>(record.scales[(t * kCols + c) / 32]) *
                             record.values[t * kCols + c];
            // r runs over the full block, so with 20 rows the second block also checks padding
            // rows 20 to 31.
            const double term = static_cast<double>(packed_weight(matrix, 16 * b + r, c)) * a;
            sum += term;
            magnitude += std::abs(term);
          }
          // The tolerance grows with the sum of the absolute terms, not with the result, since
          // large terms can cancel to a small sum. The tiny constant keeps it above zero when
          // every term is zero.
          EXPECT_NEAR(out[16 * t + r], sum, 1e-5 * magnitude + 1e-30)
              << "type " << type << ", row " << 16 * b + r << ", token " << t;
        }
      }
    }
  }
}

TEST_P(MatAtLevel, TokenByTokenEqualsAnyBatch) {
  std::uint32_t seed = 200;
  for (const std::uint64_t bits : {4, 5, 6, 8}) {
    const PackedMatrix matrix = random_packed(bits, bits == 6 ? 16 : 32, 32, 256, seed++);
    // Covers zero tokens, the remainders after groups of 3 and 8, and both sides of the step from
    // 8 to 9 tokens. A result must not depend on which kernel its token landed in.
    for (const std::size_t m : {0, 1, 2, 3, 4, 7, 8, 9, 10, 11, 13, 16, 17, 64}) {
      SCOPED_TRACE(::testing::Message() << "width " << bits << ", " << m << " tokens");
      const QuantisedActivations record = random_record(m, matrix.cols, seed++);
      for (std::uint64_t b = 0; b < row_blocks(matrix); ++b) {
        std::vector<float> batch(16 * m);
        row_block_product(matrix, b, record, m, batch, level());
        std::vector<float> single(16 * m);
        for (std::size_t t = 0; t < m; ++t) {
          row_block_dot(matrix, b, record, t, std::span(single).subspan(16 * t, 16), level());
        }
        ASSERT_EQ(bits_of(batch), bits_of(single)) << "row block " << b;
      }
    }
  }
}

TEST_P(MatAtLevel, NoTokensWriteNothing) {
  const PackedMatrix matrix = random_packed(4, 32, 16, 64, 7);
  const QuantisedActivations record = random_record(1, 64, 7);
  // 42 marks untouched memory. The record does hold a token, so a product that ignored the count
  // of 0 would overwrite it.
  std::vector<float> out(16, 42.0f);
  row_block_product(matrix, 0, record, 0, out, level());
  EXPECT_EQ(out, std::vector<float>(16, 42.0f));
}

TEST_P(MatAtLevel, FewerColumnsThanOneSubBlockGiveZeros) {
  for (const std::uint64_t bits : {4, 8}) {
    // 16 columns with sub-blocks of 32 make 16 / 32 = 0 sub-blocks and no scales. The product
    // still has to write its zeros, which the 42s in the output make visible.
    const PackedMatrix matrix = random_packed(bits, 32, 16, 16, 8);
    const QuantisedActivations record = random_record(10, 16, 8);
    for (const std::size_t m : {1, 3, 8, 10}) {
      std::vector<float> out(16 * m, 42.0f);
      row_block_product(matrix, 0, record, m, out, level());
      EXPECT_EQ(out, std::vector<float>(16 * m, 0.0f)) << "width " << bits << ", " << m;
    }
  }
}

TEST_P(MatAtLevel, ARowOfZerosGivesZeros) {
  for (const std::uint32_t type : test::kRepackedTypes) {
    const PackedMatrix matrix = repacked_matrix(type, 16, 256, type);
    const QuantisedActivations record = random_record(9, 256, type, {0, 1, 2, 3, 4, 5, 6, 7, 8});
    std::vector<float> out(16 * 9, 42.0f);
    row_block_product(matrix, 0, record, 9, out, level());
    // Compares values, not bits, so a negative zero, which a negative scale or offset can produce,
    // passes as well.
    for (const float v : out) EXPECT_EQ(v, 0.0f) << "type " << type;
  }
}

// One-hot activations read single codes back: with scale 1 and offset 0 the output of row r is
// the code of (r, column), whatever the build.
TEST_P(MatAtLevel, BitPlanesAddTheHighBitsOfCodes) {
  struct Case {
    std::uint64_t bits;
    std::uint8_t low_nibble;
    bool bit4, bit5;
    float code;
  };
  // Bit 4 adds 16 and bit 5 adds 32 to the nibble: 9 + 16 = 25, 5 + 16 + 32 = 53 and 5 + 32 = 37.
  const Case cases[] = {
      {5, 9, true, false, 25.0f},
      {5, 9, false, false, 9.0f},
      {6, 5, true, true, 53.0f},
      {6, 5, false, true, 37.0f},
  };
  for (const Case& c : cases) {
    PackedMatrix matrix = random_packed(c.bits, 32, 16, 32, 9);
    std::fill(matrix.codes.begin(), matrix.codes.end(), 0);
    std::fill(matrix.scales.begin(), matrix.scales.end(), 1.0f);
    std::fill(matrix.offsets.begin(), matrix.offsets.end(), 0.0f);
    // Row 3, column 4 × 2 + 1: code l = 13 of tile 2, the high nibble of byte 6, bit 5 of the
    // plane bytes 33 and 41.
    std::uint8_t* tile = matrix.codes.data() + 2 * matrix.tile_bytes;
    // A byte holds two codes, so code 13 is in byte 13 / 2 = 6, and being odd it takes the high
    // nibble.
    tile[6] = static_cast<std::uint8_t>(c.low_nibble << 4);
    // The planes follow the 32 nibble bytes with one bit per code, so code 13 is bit 13 % 8 = 5 of
    // byte 32 + 13 / 8 = 33. The next plane starts at byte 40, which gives 41 below.
    if (c.bit4) tile[33] = 1 << 5;
    if (c.bit5) tile[41] = 1 << 5;
    QuantisedActivations record = random_record(1, 32, 9, {0});
    // Value 9 is column 9, in the first half of the only group. The scale and the three kinds of
    // sum are set by hand to agree with it, and the second half sum stays 0.
    record.values[9] = 1;
    record.scales[0] = 1.0f;
    record.sums[0] = 1;
    record.scaled_sums[0] = 1.0f;
    record.half_sums[0] = 1.0f;
    std::vector<float> out(16);
    row_block_product(matrix, 0, record, 1, out, level());
    std::vector<float> want(16, 0.0f);
    want[3] = c.code;
    EXPECT_EQ(out, want) << "width " << c.bits << ", nibble " << int{c.low_nibble};
  }
}

TEST_P(MatAtLevel, TheLastRowBlockKeepsItsPaddingRowsAtZero) {
  const PackedMatrix matrix = repacked_matrix(kGgmlQ8_0, 1000, 32, 11);
  ASSERT_EQ(row_blocks(matrix), 63u);
  const QuantisedActivations record = random_record(1, 32, 11);
  std::vector<float> out(16);
  // Block 62 starts at row 62 × 16 = 992, so rows 992 to 999 are real and the other 8 outputs are
  // padding.
  row_block_dot(matrix, 62, record, 0, out, level());
  const std::vector<float> want = reference_dot(matrix, 62, record, 0, order_of(level(), 8));
  EXPECT_EQ(bits_of(std::span(out).first(8)), bits_of(std::span(want).first(8)));
  EXPECT_EQ(std::vector<float>(out.begin() + 8, out.end()), std::vector<float>(8, 0.0f));
}

// Each bad argument throws before anything is written.
TEST_P(MatAtLevel, BoundsAreCheckedAtTheEntry) {
  struct Case {
    const char* name;
    void (*spoil)(PackedMatrix&, QuantisedActivations&, std::uint64_t& b, std::size_t& out_len);
  };
  // Each entry spoils one argument of a valid call with 2 row blocks, width 6 in 48-byte tiles,
  // sub-blocks of 16 and 64 columns. The entry for short codes removes 65 bytes: the 64 spare ones
  // and one byte of the last tile.
  const Case cases[] = {
      {"row block past the last",
       [](PackedMatrix&, QuantisedActivations&, std::uint64_t& b, std::size_t&) { b = 2; }},
      {"output one value short",
       [](PackedMatrix&, QuantisedActivations&, std::uint64_t&, std::size_t& n) { n -= 1; }},
      {"values one short", [](PackedMatrix&, QuantisedActivations& a, std::uint64_t&,
                              std::size_t&) { a.values.pop_back(); }},
      {"record scales one short", [](PackedMatrix&, QuantisedActivations& a, std::uint64_t&,
                                     std::size_t&) { a.scales.pop_back(); }},
      {"sums one short", [](PackedMatrix&, QuantisedActivations& a, std::uint64_t&,
                            std::size_t&) { a.sums.pop_back(); }},
      {"scaled sums one short", [](PackedMatrix&, QuantisedActivations& a, std::uint64_t&,
                                   std::size_t&) { a.scaled_sums.pop_back(); }},
      {"half sums one short", [](PackedMatrix&, QuantisedActivations& a, std::uint64_t&,
                                 std::size_t&) { a.half_sums.pop_back(); }},
      {"sub-block length 0", [](PackedMatrix& w, QuantisedActivations&, std::uint64_t&,
                                std::size_t&) { w.subblock_len = 0; }},
      {"sub-block length 8", [](PackedMatrix& w, QuantisedActivations&, std::uint64_t&,
                                std::size_t&) { w.subblock_len = 8; }},
      {"width 7", [](PackedMatrix& w, QuantisedActivations&, std::uint64_t&,
                     std::size_t&) { w.code_bits = 7; }},
      {"width 6 in 40-byte tiles", [](PackedMatrix& w, QuantisedActivations&, std::uint64_t&,
                                      std::size_t&) { w.tile_bytes = 40; }},
      {"width 6 in 56-byte tiles", [](PackedMatrix& w, QuantisedActivations&, std::uint64_t&,
                                      std::size_t&) { w.tile_bytes = 56; }},
      {"width 8 in 48-byte tiles", [](PackedMatrix& w, QuantisedActivations&, std::uint64_t&,
                                      std::size_t&) { w.code_bits = 8; }},
      {"columns not a multiple of 32",
       [](PackedMatrix& w, QuantisedActivations&, std::uint64_t&, std::size_t&) { w.cols = 48; }},
      {"codes one byte short", [](PackedMatrix& w, QuantisedActivations&, std::uint64_t&,
                                  std::size_t&) { w.codes.resize(w.codes.size() - 65); }},
      {"matrix scales one short", [](PackedMatrix& w, QuantisedActivations&, std::uint64_t&,
                                     std::size_t&) { w.scales.pop_back(); }},
      {"offsets one short", [](PackedMatrix& w, QuantisedActivations&, std::uint64_t&,
                               std::size_t&) { w.offsets.pop_back(); }},
  };
  // Nine tokens reach the count from which level 5 unpacks, so the checks must also come before
  // that work.
  constexpr std::size_t kTokens = 9;
  for (const Case& c : cases) {
    PackedMatrix matrix = random_packed(6, 16, 32, 64, 12);
    QuantisedActivations record = random_record(kTokens, 64, 12);
    std::uint64_t b = 1;
    std::size_t out_len = 16 * kTokens;
    // Runs before the output is allocated, because one case shortens out_len.
    c.spoil(matrix, record, b, out_len);
    std::vector<float> out(out_len, 42.0f);
    EXPECT_THROW(row_block_product(matrix, b, record, kTokens, out, level()), EngineFault)
        << c.name;
    EXPECT_EQ(out, std::vector<float>(out_len, 42.0f)) << c.name;
  }
}

TEST_P(MatAtLevel, RowBlockDotChecksItsTokenAndOutput) {
  const PackedMatrix matrix = random_packed(4, 32, 16, 64, 13);
  const QuantisedActivations record = random_record(2, 64, 13);
  std::vector<float> out(16);
  EXPECT_NO_THROW(row_block_dot(matrix, 0, record, 1, out, level()));
  // The record holds tokens 0 and 1, so 2 is the first index out of range.
  EXPECT_THROW(row_block_dot(matrix, 0, record, 2, out, level()), EngineFault);
  // The largest 64-bit index: adding 1 to it wraps to 0, so a bounds check that computes t + 1
  // would let it through.
  EXPECT_THROW(row_block_dot(matrix, 0, record, ~std::uint64_t{0}, out, level()), EngineFault);
  std::vector<float> short_out(15);
  EXPECT_THROW(row_block_dot(matrix, 0, record, 0, short_out, level()), EngineFault);
}

// Instantiates the suite for all three levels, whatever the processor; the fixture's SetUp skips
// those it cannot run.
INSTANTIATE_TEST_SUITE_P(Levels, MatAtLevel, ::testing::ValuesIn(test::kAllLevels),
                         test::level_param_name);

// The level-5 building blocks: kernels for 1, 3 and 8 tokens, unpacking and the unpack buffer.
class MatAvx512 : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so the direct calls below never reach
  // AVX-512 instructions on a processor without them.
  void SetUp() override {
    if (!cpu_runs(kLevelAvx512)) GTEST_SKIP() << "this processor cannot run the Avx512 build";
  }
};

TEST_F(MatAvx512, UnpackedCodesAreOneBytePerCode) {
  std::uint32_t seed = 300;
  for (const std::uint64_t bits : {4, 5, 6}) {
    const PackedMatrix matrix = random_packed(bits, 32, 40, 96, seed++);
    std::vector<std::uint8_t> dest(16 * 96);
    for (std::uint64_t b = 0; b < row_blocks(matrix); ++b) {
      unpack_row_block(matrix, b, dest);
      for (std::size_t j = 0; j < 24; ++j) {
        for (std::size_t l = 0; l < 64; ++l) {
          // Within a tile the codes go row by row, four columns each. Code l = 13 of tile 2 is row
          // 3, column 4 × 2 + 1 = 9, and belongs at byte 64 × 2 + 13 = 141.
          ASSERT_EQ(dest[64 * j + l], packed_code(matrix, 16 * b + l / 4, 4 * j + l % 4))
              << "width " << bits << ", row block " << b << ", tile " << j << ", code " << l;
        }
      }
    }
  }
}

TEST_F(MatAvx512, UnpackRefusesWidth8AndAShortDestination) {
  const PackedMatrix bytes = random_packed(8, 32, 16, 64, 14);
  std::vector<std::uint8_t> dest(16 * 64);
  EXPECT_THROW(unpack_row_block(bytes, 0, dest), EngineFault);
  const PackedMatrix nibbles = random_packed(4, 32, 16, 64, 14);
  // One row block of 64 columns unpacks to 16 × 64 = 1024 bytes, so this leaves the destination
  // one byte short.
  dest.pop_back();
  EXPECT_THROW(unpack_row_block(nibbles, 0, dest), EngineFault);
}

TEST_F(MatAvx512, KernelsAgreeOnPackedAndUnpackedCodes) {
  std::uint32_t seed = 400;
  for (const std::uint64_t bits : {4, 5, 6}) {
    for (const std::uint64_t len : {16, 32}) {
      SCOPED_TRACE(::testing::Message() << "width " << bits << ", sub-blocks of " << len);
      const PackedMatrix matrix = random_packed(bits, len, 32, 128, seed++);
      const QuantisedActivations record = random_record(10, 128, seed++);
      std::vector<std::uint8_t> unpacked(16 * 128);
      for (std::uint64_t b = 0; b < row_blocks(matrix); ++b) {
        unpack_row_block(matrix, b, unpacked);
        std::vector<float> single(16 * 10);
        for (std::size_t t = 0; t < 10; ++t) {
          // The empty span makes the kernel read the packed codes. These one-token results are the
          // baseline for the wider kernels and for the unpacked codes.
          row_block_dot_avx512(matrix, b, record, t, std::span(single).subspan(16 * t, 16), {});
        }
        for (const bool unpack : {false, true}) {
          const std::span<const std::uint8_t> codes =
              unpack ? std::span<const std::uint8_t>(unpacked) : std::span<const std::uint8_t>();
          std::vector<float> one(16 * 10);
          std::vector<float> three(16 * 3);
          std::vector<float> eight(16 * 8);
          for (std::size_t t = 0; t < 10; ++t) {
            row_block_dot_avx512(matrix, b, record, t, std::span(one).subspan(16 * t, 16), codes);
          }
          // Starts at token 7 and covers 7 to 9; the call below covers 2 to 9. Both start above
          // zero and end on the last of the ten tokens, while their output starts at index 0.
          row_block_dot3_avx512(matrix, b, record, 7, three, codes);
          row_block_dot8_avx512(matrix, b, record, 2, eight, codes);
          EXPECT_EQ(bits_of(one), bits_of(single)) << "unpacked " << unpack;
          EXPECT_EQ(bits_of(three), bits_of(std::span(single).subspan(16 * 7, 48)));
          EXPECT_EQ(bits_of(eight), bits_of(std::span(single).subspan(16 * 2, 128)));
        }
      }
    }
  }
}

TEST_F(MatAvx512, KernelsCheckTheirTokensOutputAndUnpackedCodes) {
  const PackedMatrix matrix = random_packed(5, 32, 16, 64, 15);
  const QuantisedActivations record = random_record(8, 64, 15);
  std::vector<float> out(128);
  std::vector<std::uint8_t> unpacked(16 * 64);
  EXPECT_NO_THROW(row_block_dot8_avx512(matrix, 0, record, 0, out, unpacked));
  // Eight tokens from 1 would need token 8 of a record that ends at 7. Three tokens from 6 overrun
  // it in the same way.
  EXPECT_THROW(row_block_dot8_avx512(matrix, 0, record, 1, out, {}), EngineFault);
  EXPECT_THROW(row_block_dot3_avx512(matrix, 0, record, 6, out, {}), EngineFault);
  // Three tokens need 3 × 16 = 48 outputs, so 47 is one short.
  EXPECT_THROW(row_block_dot3_avx512(matrix, 0, record, 0, std::span(out).first(47), {}),
               EngineFault);
  EXPECT_THROW(row_block_dot_avx512(matrix, 0, record, 0, out,
                                    std::span<const std::uint8_t>(unpacked).first(16 * 64 - 1)),
               EngineFault);
}

TEST_F(MatAvx512, ProductUnpackedRunsTheRemainingTokens) {
  const PackedMatrix matrix = random_packed(6, 16, 16, 128, 16);
  const QuantisedActivations record = random_record(13, 128, 16);
  std::vector<float> want(16 * 13);
  row_block_product(matrix, 0, record, 13, want, kLevelAvx512);
  std::vector<float> out(16 * 13, 42.0f);
  // Passed by reference: the call starts at this token and moves it to the end, 13. Token t still
  // writes at 16 × t, so the first 4 × 16 = 64 outputs keep their 42s.
  std::uint64_t next = 4;
  row_block_product_unpacked(matrix, 0, record, next, 13, out);
  EXPECT_EQ(next, 13u);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 64), std::vector<float>(64, 42.0f));
  EXPECT_EQ(bits_of(std::span(out).subspan(64)), bits_of(std::span(want).subspan(64)));

  // A start past the token count is an error, not an empty run.
  next = 14;
  EXPECT_THROW(row_block_product_unpacked(matrix, 0, record, next, 13, out), EngineFault);
  next = 0;
  const PackedMatrix bytes = random_packed(8, 32, 16, 128, 16);
  EXPECT_THROW(row_block_product_unpacked(bytes, 0, record, next, 13, out), EngineFault);
}

// Runs `body` on a thread of its own, whose unpack buffer starts empty.
template <class F>
void on_fresh_thread(F body) {
  // The join comes before the return, so a body may capture the caller's locals by reference and
  // its results can be read straight afterwards.
  std::thread thread(body);
  thread.join();
}

TEST_F(MatAvx512, UnpackingHappensForNineTokensOrMoreBelowWidth8) {
  struct Case {
    std::uint64_t bits, len;
    std::size_t tokens;
    std::size_t buffer;
  };
  // An unpacked block takes 16 bytes per column plus 64 more, 4160 for 256 columns. A buffer
  // length of 0 shows that the packed codes were used directly.
  const Case cases[] = {
      {6, 16, 9, 16 * 256 + 64},
      {8, 32, 9, 0},
      {4, 32, 8, 0},
      {5, 32, 64, 16 * 256 + 64},
  };
  for (const Case& c : cases) {
    const PackedMatrix matrix = random_packed(c.bits, c.len, 16, 256, 17);
    const QuantisedActivations record = random_record(c.tokens, 256, 17);
    // Starts at 1, a length no case expects, so a 0 must have come from the thread.
    std::size_t length = 1;
    on_fresh_thread([&] {
      std::vector<float> out(16 * c.tokens);
      row_block_product(matrix, 0, record, c.tokens, out, kLevelAvx512);
      // Read inside the body, because the buffer belongs to the thread that ran the product.
      length = unpack_buffer_length();
    });
    EXPECT_EQ(length, c.buffer) << "width " << c.bits << ", " << c.tokens << " tokens";
  }
}

TEST_F(MatAvx512, UnpackBufferGrowsToTheWidestMatrixAndNeverShrinks) {
  const PackedMatrix narrow = random_packed(4, 32, 16, 1024, 18);
  const PackedMatrix wide = random_packed(4, 32, 16, 4096, 18);
  const QuantisedActivations narrow_record = random_record(9, 1024, 18);
  const QuantisedActivations wide_record = random_record(9, 4096, 18);
  std::vector<std::size_t> lengths;
  // All four readings share one thread, so they follow a single buffer through its growth.
  on_fresh_thread([&] {
    std::vector<float> out(16 * 9);
    lengths.push_back(unpack_buffer_length());
    row_block_product(narrow, 0, narrow_record, 9, out, kLevelAvx512);
    lengths.push_back(unpack_buffer_length());
    row_block_product(wide, 0, wide_record, 9, out, kLevelAvx512);
    lengths.push_back(unpack_buffer_length());
    row_block_product(narrow, 0, narrow_record, 9, out, kLevelAvx512);
    lengths.push_back(unpack_buffer_length());
  });
  // Empty at first, then 16 × 1024 + 64 = 16448 and 16 × 4096 + 64 = 65600. The second narrow
  // product leaves the larger length in place.
  EXPECT_EQ(lengths, (std::vector<std::size_t>{0, 16448, 65600, 65600}));
}

}  // namespace
}  // namespace pelko::engine
