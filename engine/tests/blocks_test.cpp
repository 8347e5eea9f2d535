/*
 * Checks half-precision conversion, the table of block formats and the decoding of weight blocks
 * into codes, scales and offsets. Hand-built blocks pin down single bit positions with values
 * worked out by hand, and random blocks then compare each decoded weight with the one from direct
 * dequantisation. In these tests a weight is scale × code − offset, with one scale and offset per
 * sub-block. The random generator has a fixed seed, so a failing block comes back on the next run.
 */
#include "pelko/engine/blocks.hpp"

#include <gtest/gtest.h>
#include <immintrin.h>

#include <bit>
#include <cmath>
#include <limits>

#include "block_fixtures.hpp"
#include "pelko/engine/fault.hpp"

namespace pelko::engine {
namespace {

using test::format_of;

TEST(F16ToF32, KnownValues) {
  struct Case {
    std::uint16_t half;
    float expected;
  };
  const Case cases[] = {
      {0x0000, 0.0f},
      {0x3C00, 1.0f},
      {0xC000, -2.0f},
      {0x3555, 0x1.554p-2f},
      {0x7BFF, 65504.0f},
      {0x0400, 0x1p-14f},      // smallest normal
      {0x0001, 0x1p-24f},      // smallest subnormal
      {0x03FF, 0x1.ff8p-15f},  // largest subnormal
      {0x8200, -0x1p-15f},     // negative subnormal
      {0x7C00, std::numeric_limits<float>::infinity()},
      {0xFC00, -std::numeric_limits<float>::infinity()},
  };
  for (const Case& c : cases) EXPECT_EQ(f16_to_f32(c.half), c.expected) << std::hex << c.half;
  // Bits are compared here because −0 == +0 as floats, so a lost sign would go unnoticed.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(f16_to_f32(0x8000)), 0x80000000u) << "negative zero";
  // The ten mantissa bits move up by 13: 0x201 becomes 0x402000, and with the exponent 0x7F800000
  // that is 0x7FC02000. In the next case 0x101 becomes 0x202000, and the quiet bit 0x400000 is
  // added to it.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(f16_to_f32(0x7E01)), 0x7FC02000u) << "quiet NaN payload";
  EXPECT_EQ(std::bit_cast<std::uint32_t>(f16_to_f32(0xFD01)), 0xFFE02000u)
      << "signalling NaN comes out quiet";
}

// The target attribute allows the F16C instruction in this function alone, without building the
// whole file for it. Call it only after the processor check, as it is an illegal instruction
// elsewhere.
__attribute__((target("f16c"))) float hardware_f16_to_f32(std::uint16_t half) {
  return _cvtsh_ss(half);
}

TEST(F16ToF32, EveryValueMatchesTheHardwareConversion) {
  if (!__builtin_cpu_supports("f16c")) GTEST_SKIP() << "this processor has no F16C";
  // The counter is wider than 16 bits because a 16-bit one would wrap from 0xFFFF to 0 and the
  // loop would not end.
  for (std::uint32_t h = 0; h <= 0xFFFF; ++h) {
    const auto half = static_cast<std::uint16_t>(h);
    // Comparing bits lets NaNs match, which are unequal to themselves as floats, and tells the two
    // zeros apart.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(f16_to_f32(half)),
              std::bit_cast<std::uint32_t>(hardware_f16_to_f32(half)))
        << std::hex << h;
  }
}

TEST(BlockFormats, TheFourRepackedTypes) {
  struct Case {
    std::uint32_t type;
    std::size_t bytes, elements, bits, subblock, tile;
    std::uint32_t zero_point;
  };
  // A tile holds 64 codes, so its size is 8 × bits: 8 × 5 = 40 bytes for Q5_0. The zero point is
  // half the code range, 16 of 32 for Q5_0, except for Q4_K, whose offsets come from stored
  // minimums.
  const Case cases[] = {
      {kGgmlQ5_0, 22, 32, 5, 32, 40, 16},
      {kGgmlQ8_0, 34, 32, 8, 32, 64, 128},
      {kGgmlQ4_K, 144, 256, 4, 32, 32, 0},
      {kGgmlQ6_K, 210, 256, 6, 16, 48, 32},
  };
  for (const Case& c : cases) {
    const BlockFormat* f = find_block_format(c.type);
    ASSERT_NE(f, nullptr) << c.type;
    EXPECT_EQ(f->block_bytes, c.bytes) << c.type;
    EXPECT_EQ(f->block_elements, c.elements) << c.type;
    EXPECT_EQ(f->code_bits, c.bits) << c.type;
    EXPECT_EQ(f->subblock_len, c.subblock) << c.type;
    EXPECT_EQ(f->tile_bytes, c.tile) << c.type;
    EXPECT_EQ(f->zero_point, c.zero_point) << c.type;
  }
  // Other type numbers must give null. format_of dereferences the result unchecked, so it may be
  // used only with the four types above.
  for (const std::uint32_t other : {0u, 1u, 2u, 7u, 10u, 13u, 15u, 30u}) {
    EXPECT_EQ(find_block_format(other), nullptr) << other;
  }
}

TEST(DecodeBlock, Q8_0CodesAreTheBytesWithTheTopBitInverted) {
  std::vector<std::uint8_t> block(34, 0);
  test::put_f16(block.data(), 0x3800);  // 0.5
  block[2] = 0x80;                      // -128
  block[3] = 0x00;
  block[4] = 0x7F;
  block[5] = 0xFF;  // -1
  DecodedBlock d;
  decode_block(format_of(kGgmlQ8_0), block, d);
  EXPECT_EQ(d.codes[0], 0);
  EXPECT_EQ(d.codes[1], 128);
  EXPECT_EQ(d.codes[2], 255);
  EXPECT_EQ(d.codes[3], 127);
  EXPECT_EQ(d.scales[0], 0.5f);
  // The offset is zero point × scale, 128 × 0.5. Code 255 thus weighs 127.5 − 64 = 63.5, the same
  // as the signed byte 127 × 0.5.
  EXPECT_EQ(d.offsets[0], 64.0f);
  EXPECT_EQ(d.weight(format_of(kGgmlQ8_0), 0), -64.0f);
  EXPECT_EQ(d.weight(format_of(kGgmlQ8_0), 2), 63.5f);
}

// Elements 0, 17 and 31 cover both nibble halves and both halves of the high-bit word. Element 0
// checks the sum: 2 × 25 − 32 = 18.
TEST(DecodeBlock, Q5_0TakesBitFourFromTheHighBitWord) {
  std::vector<std::uint8_t> codes(32, 0);
  codes[0] = 25;  // nibble 9, high bit set
  codes[17] = 9;  // nibble 9, high bit clear
  codes[31] = 31;
  const std::vector<std::uint8_t> block = test::q5_0_block(0x4000, codes);  // d = 2
  DecodedBlock d;
  decode_block(format_of(kGgmlQ5_0), block, d);
  for (std::size_t e = 0; e < 32; ++e) EXPECT_EQ(d.codes[e], codes[e]) << e;
  EXPECT_EQ(d.scales[0], 2.0f);
  EXPECT_EQ(d.offsets[0], 32.0f);
  EXPECT_EQ(d.weight(format_of(kGgmlQ5_0), 0), 18.0f);
}

TEST(DecodeBlock, Q4_KScalesAndMinimumsOfLowAndHighSubBlocks) {
  std::vector<std::uint8_t> block(144, 0);
  test::put_f16(block.data(), 0x3800);      // d = 0.5
  test::put_f16(block.data() + 2, 0x3400);  // dmin = 0.25
  std::uint8_t* packed = block.data() + 4;
  // Scales and minimums have six bits. For sub-block 5 the top two are kept in the bytes of
  // sub-block 1, so its scale is 3 × 16 + 2 = 50, times 0.5 is 25, and its minimum is 2 × 16 + 4 =
  // 36, times 0.25 is 9.
  packed[1] = 0xC0 | 7;    // sub-block 1: sc 7; top bits 3 go to sub-block 5's scale
  packed[5] = 0x80 | 9;    // sub-block 1: m 9; top bits 2 go to sub-block 5's minimum
  packed[9] = 4 << 4 | 2;  // sub-block 5: low bits of m (4) and sc (2)
  block[16 + 64] = 0xA3;   // element 128 (sub-block 4) code 3, element 160 (sub-block 5) code 10
  DecodedBlock d;
  decode_block(format_of(kGgmlQ4_K), block, d);
  EXPECT_EQ(d.scales[1], 3.5f);
  EXPECT_EQ(d.offsets[1], 2.25f) << "dmin × m, not derived from the scale";
  EXPECT_EQ(d.scales[5], 25.0f) << "sc 50";
  EXPECT_EQ(d.offsets[5], 9.0f) << "m 36";
  EXPECT_EQ(d.codes[128], 3);
  EXPECT_EQ(d.codes[160], 10);
  // 25 × 10 − 9.
  EXPECT_EQ(d.weight(format_of(kGgmlQ4_K), 160), 241.0f);
}

TEST(DecodeBlock, Q6_KSignedScalesAndSixBitCodes) {
  std::vector<std::int8_t> scales(16, 1);
  scales[3] = -3;
  std::vector<std::uint8_t> codes(256);
  // 7 and 64 share no factor, so each run of 64 elements goes through all 64 codes before the one
  // below is replaced.
  for (std::size_t e = 0; e < 256; ++e) codes[e] = static_cast<std::uint8_t>((e * 7) % 64);
  codes[48] = 53;  // nibble 5 with both high bits
  const std::vector<std::uint8_t> block = test::q6_k_block(0x3C00, scales, codes);
  DecodedBlock d;
  decode_block(format_of(kGgmlQ6_K), block, d);
  for (std::size_t e = 0; e < 256; ++e) ASSERT_EQ(d.codes[e], codes[e]) << e;
  EXPECT_EQ(d.scales[3], -3.0f);
  EXPECT_EQ(d.offsets[3], -96.0f) << "a negative scale gives a negative offset";
  // Element 48 is the first of sub-block 3, as 48 / 16 = 3: −3 × 53 + 96 = −63.
  EXPECT_EQ(d.weight(format_of(kGgmlQ6_K), 48), -63.0f);
}

// The random factors have to be finite, since a NaN weight would fail the equality even when both
// sides agree.
TEST(DecodeBlock, WeightsEqualTheFormatsDequantisation) {
  std::mt19937 rng(21);
  for (const std::uint32_t type : test::kRepackedTypes) {
    const BlockFormat& format = format_of(type);
    const std::size_t count = 400;
    const std::vector<std::uint8_t> bytes = test::random_blocks(type, count, rng);
    std::vector<float> weights(format.block_elements);
    DecodedBlock d;
    for (std::size_t k = 0; k < count; ++k) {
      const auto block = std::span(bytes).subspan(k * format.block_bytes, format.block_bytes);
      decode_block(format, block, d);
      dequantise_block(format, block, weights);
      for (std::size_t e = 0; e < format.block_elements; ++e) {
        // Equal values; the sign of a zero may differ (code 32 of Q6_K is d·sc·0 there, s − s
        // here).
        ASSERT_EQ(d.weight(format, e), weights[e])
            << "type " << type << " block " << k << " e " << e;
      }
    }
  }
}

TEST(DecodeBlock, ShortBlocksAreRefused) {
  for (const std::uint32_t type : test::kRepackedTypes) {
    const BlockFormat& format = format_of(type);
    const std::vector<std::uint8_t> short_block(format.block_bytes - 1, 0);
    DecodedBlock d;
    std::vector<float> out(format.block_elements);
    EXPECT_THROW(decode_block(format, short_block, d), EngineFault) << type;
    EXPECT_THROW(dequantise_block(format, short_block, out), EngineFault) << type;
    const std::vector<std::uint8_t> block(format.block_bytes, 0);
    // The block now has its full length and only the output is one element short, so the throw can
    // come from nothing but the output check.
    out.pop_back();
    EXPECT_THROW(dequantise_block(format, block, out), EngineFault) << type;
  }
}

}  // namespace
}  // namespace pelko::engine
