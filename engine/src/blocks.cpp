/*
 * Unpacks one GGUF weight block at a time, either into unsigned codes with a scale and an offset
 * per sub-block, or straight into floats. A caller looks the format up by its type number with
 * find_block_format and hands it, with the block's bytes, to decode_block or dequantise_block.
 * Both read the same layouts and agree, up to float rounding, that a value is code * scale -
 * offset. Nothing is kept between calls, as the only shared data is the constant format table.
 */
#include "pelko/engine/blocks.hpp"

#include <bit>

#include "le_bytes.hpp"
#include "pelko/engine/fault.hpp"
#include "pelko/engine/gguf.hpp"

namespace pelko::engine {
namespace {

// The sizes follow from the layouts below: Q6_K has 128 + 64 + 16 + 2 = 210 bytes and Q4_K 2 + 2 +
// 12 + 128 = 144. In each row tile_bytes is eight times code_bits. For three formats zero_point is
// the code of the value 0; Q4_K has 0 there because its offsets come from stored minimums. A new
// row also needs a case in both switches below.
constexpr BlockFormat kFormats[] = {
    {.type = kGgmlQ5_0,
     .block_bytes = 22,
     .block_elements = 32,
     .code_bits = 5,
     .subblock_len = 32,
     .tile_bytes = 40,
     .zero_point = 16},
    {.type = kGgmlQ8_0,
     .block_bytes = 34,
     .block_elements = 32,
     .code_bits = 8,
     .subblock_len = 32,
     .tile_bytes = 64,
     .zero_point = 128},
    {.type = kGgmlQ4_K,
     .block_bytes = 144,
     .block_elements = 256,
     .code_bits = 4,
     .subblock_len = 32,
     .tile_bytes = 32,
     .zero_point = 0},
    {.type = kGgmlQ6_K,
     .block_bytes = 210,
     .block_elements = 256,
     .code_bits = 6,
     .subblock_len = 16,
     .tile_bytes = 48,
     .zero_point = 32},
};

float f16_at(const std::uint8_t* p) { return f16_to_f32(get_le<std::uint16_t>(p)); }

// Q4_K packs eight 6-bit scales and eight 6-bit minimums into 12 bytes.
void q4_k_scale_min(const std::uint8_t* packed, std::size_t j, std::uint8_t& sc, std::uint8_t& m) {
  if (j < 4) {
    sc = packed[j] & 63;
    m = packed[j + 4] & 63;
  } else {
    // Entries 4 to 7 keep their low four bits in bytes 8 to 11 and their top two in the spare bits
    // of bytes 0 to 7. For j = 5, packed[9] = 0xA7, packed[1] = 0xC0 and packed[5] = 0x40 give sc
    // = 7 + 48 = 55 and m = 10 + 16 = 26.
    sc = static_cast<std::uint8_t>((packed[j + 4] & 15) | (packed[j - 4] >> 6) << 4);
    m = static_cast<std::uint8_t>((packed[j + 4] >> 4) | (packed[j] >> 6) << 4);
  }
}

// Block layouts (little-endian):
//   Q5_0  f16 d, u32 qh, u8 qs[16]
//   Q8_0  f16 d, i8 qs[32]
//   Q4_K  f16 d, f16 dmin, u8 scales[12], u8 qs[128]
//   Q6_K  u8 ql[128], u8 qh[64], i8 scales[16], f16 d

void decode_q5_0(const std::uint8_t* b, DecodedBlock& out) {
  const float d = f16_at(b);
  const std::uint32_t qh = get_le<std::uint32_t>(b + 2);
  const std::uint8_t* qs = b + 6;
  for (std::size_t e = 0; e < 32; ++e) {
    const unsigned low = e < 16 ? qs[e] & 15 : qs[e - 16] >> 4;
    // Bit e of qh is the fifth bit of code e: a nibble of 5 with its bit set is code 21, which
    // stands for (21 - 16) * d = 5d.
    out.codes[e] = static_cast<std::uint8_t>(low | ((qh >> e) & 1) << 4);
  }
  out.scales[0] = d;
  out.offsets[0] = 16.0f * d;
}

void decode_q8_0(const std::uint8_t* b, DecodedBlock& out) {
  const float d = f16_at(b);
  // Flipping the top bit adds 128 to the signed byte: -1 is 0xFF and becomes 127. The offset of
  // 128 * d takes it off again.
  for (std::size_t e = 0; e < 32; ++e) out.codes[e] = b[2 + e] ^ 0x80;
  out.scales[0] = d;
  out.offsets[0] = 128.0f * d;
}

void decode_q4_k(const std::uint8_t* b, DecodedBlock& out) {
  const float d = f16_at(b);
  const float dmin = f16_at(b + 2);
  const std::uint8_t* packed = b + 4;
  const std::uint8_t* qs = b + 16;
  for (std::size_t s = 0; s < 8; ++s) {
    // Sub-blocks 2k and 2k + 1 share the bytes qs[32k ... 32k + 31], low and high nibbles.
    const std::uint8_t* q = qs + 32 * (s / 2);
    const unsigned shift = s % 2 == 0 ? 0 : 4;
    for (std::size_t l = 0; l < 32; ++l) {
      out.codes[32 * s + l] = static_cast<std::uint8_t>((q[l] >> shift) & 15);
    }
    std::uint8_t sc = 0;
    std::uint8_t m = 0;
    q4_k_scale_min(packed, s, sc, m);
    out.scales[s] = static_cast<float>(sc) * d;
    // The stored minimum is subtracted, as dequantise_block does with m1 and m2, so it serves as
    // the offset without a change of sign.
    out.offsets[s] = static_cast<float>(m) * dmin;
  }
}

void decode_q6_k(const std::uint8_t* b, DecodedBlock& out) {
  const std::uint8_t* ql = b;
  const std::uint8_t* qh = b + 128;
  const std::uint8_t* sc = b + 192;
  const float d = f16_at(b + 208);
  for (std::size_t e = 0; e < 256; ++e) {
    // Each half of 128 elements has 64 ql bytes and 32 qh bytes; within a half, quarter k of 32
    // elements takes the low (k < 2) or high nibbles of ql[l + 32(k mod 2)] and bits 2k, 2k + 1 of
    // qh[l].
    const std::size_t half = e / 128;
    const std::size_t k = e % 128 / 32;
    const std::size_t l = e % 32;
    // Element 200 has half 1, k = 2 and l = 8, so it takes the high nibble of ql[72] and bits 4
    // and 5 of qh[40]. Its scale is that of sub-block 200 / 16 = 12.
    const std::uint8_t low_byte = ql[64 * half + l + 32 * (k % 2)];
    const unsigned low = k < 2 ? low_byte & 15 : low_byte >> 4;
    const unsigned high = (qh[32 * half + l] >> (2 * k)) & 3;
    out.codes[e] = static_cast<std::uint8_t>(low | high << 4);
  }
  for (std::size_t s = 0; s < 16; ++s) {
    // The scale byte is signed, so scale and offset can both be negative; code * scale - 32 *
    // scale still equals (code - 32) * scale.
    out.scales[s] = static_cast<float>(static_cast<std::int8_t>(sc[s])) * d;
    out.offsets[s] = 32.0f * out.scales[s];
  }
}

}  // namespace

float f16_to_f32(std::uint16_t half) {
  const std::uint32_t sign = std::uint32_t{half & 0x8000u} << 16;
  const std::uint32_t exponent = (half >> 10) & 31;
  std::uint32_t mantissa = half & 0x3FFu;
  std::uint32_t bits = 0;
  if (exponent == 31) {
    // Infinity keeps its zero mantissa; a NaN keeps its payload and gets the quiet bit set.
    bits = sign | 0x7F800000u | mantissa << 13 | (mantissa != 0 ? 0x400000u : 0);
  } else if (exponent != 0) {
    // The exponent bias goes from 15 to 127, hence 112: 0x3C00 has exponent 15, which becomes 127,
    // and the result is 1.0.
    bits = sign | (exponent + 112) << 23 | mantissa << 13;
  } else if (mantissa == 0) {
    bits = sign;
  } else {
    // Subnormal: mantissa × 2^-24. Shift the leading one up to the implicit bit.
    std::uint32_t shifts = 0;
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      ++shifts;
    }
    // A mantissa of 1 takes 10 shifts and gets exponent 103, which is 2^-24. The mask drops the
    // leading one, now implicit. The loop above ends because a zero mantissa was handled before
    // it.
    bits = sign | (113 - shifts) << 23 | (mantissa & 0x3FFu) << 13;
  }
  return std::bit_cast<float>(bits);
}

// The result points into the constant table, so it stays valid and is not the caller's to free.
// Null means that the type has no row.
const BlockFormat* find_block_format(std::uint32_t type) {
  for (const BlockFormat& format : kFormats) {
    if (format.type == type) return &format;
  }
  return nullptr;
}

// Fills just the entries the format has: 32 codes and one scale and offset for Q5_0 and Q8_0, 256
// codes with 8 pairs for Q4_K or 16 for Q6_K. The rest of out keeps what it held, and bytes past
// block_bytes are ignored.
void decode_block(const BlockFormat& format, std::span<const std::uint8_t> block,
                  DecodedBlock& out) {
  if (block.size() < format.block_bytes) engine_fail("weight block shorter than its format");
  switch (format.type) {
    case kGgmlQ5_0:
      decode_q5_0(block.data(), out);
      break;
    case kGgmlQ8_0:
      decode_q8_0(block.data(), out);
      break;
    case kGgmlQ4_K:
      decode_q4_k(block.data(), out);
      break;
    case kGgmlQ6_K:
      decode_q6_k(block.data(), out);
      break;
  }
}

void dequantise_block(const BlockFormat& format, std::span<const std::uint8_t> block,
                      std::span<float> out) {
  if (block.size() < format.block_bytes || out.size() < format.block_elements) {
    engine_fail("weight block or its output shorter than its format");
  }
  const std::uint8_t* b = block.data();
  float* y = out.data();
  switch (format.type) {
    case kGgmlQ5_0: {
      const float d = f16_at(b);
      const std::uint32_t qh = get_le<std::uint32_t>(b + 2);
      for (std::size_t j = 0; j < 16; ++j) {
        const int x0 = static_cast<int>((b[6 + j] & 15) | (((qh >> j) << 4) & 0x10));
        // Shifting by j + 12 instead of j + 16 leaves bit j + 16 of qh already at bit 4, where the
        // mask picks it up.
        const int x1 = static_cast<int>((b[6 + j] >> 4) | ((qh >> (j + 12)) & 0x10));
        y[j] = static_cast<float>(x0 - 16) * d;
        y[j + 16] = static_cast<float>(x1 - 16) * d;
      }
      break;
    }
    case kGgmlQ8_0: {
      const float d = f16_at(b);
      for (std::size_t j = 0; j < 32; ++j) {
        y[j] = static_cast<float>(static_cast<std::int8_t>(b[2 + j])) * d;
      }
      break;
    }
    case kGgmlQ4_K: {
      const float d = f16_at(b);
      const float dmin = f16_at(b + 2);
      const std::uint8_t* q = b + 16;
      // Two sub-blocks share 32 bytes, so j moves by 64 while q moves by 32: j = 128 uses scales 4
      // and 5 and starts at b + 80.
      for (std::size_t j = 0; j < 256; j += 64) {
        const std::size_t is = j / 32;
        std::uint8_t sc = 0;
        std::uint8_t m = 0;
        q4_k_scale_min(b + 4, is, sc, m);
        const float d1 = d * static_cast<float>(sc);
        const float m1 = dmin * static_cast<float>(m);
        q4_k_scale_min(b + 4, is + 1, sc, m);
        const float d2 = d * static_cast<float>(sc);
        const float m2 = dmin * static_cast<float>(m);
        for (std::size_t l = 0; l < 32; ++l) y[j + l] = d1 * static_cast<float>(q[l] & 15) - m1;
        for (std::size_t l = 0; l < 32; ++l)
          y[j + 32 + l] = d2 * static_cast<float>(q[l] >> 4) - m2;
        q += 32;
      }
      break;
    }
    case kGgmlQ6_K: {
      const float d = f16_at(b + 208);
      for (std::size_t n = 0; n < 2; ++n) {
        const std::uint8_t* ql = b + 64 * n;
        const std::uint8_t* qh = b + 128 + 32 * n;
        const auto* sc = reinterpret_cast<const std::int8_t*>(b + 192 + 8 * n);
        float* yh = y + 128 * n;
        for (std::size_t l = 0; l < 32; ++l) {
          const std::size_t is = l / 16;
          // One l gives four elements 32 apart, whose top bits all sit in qh[l]. A quarter spans
          // two sub-blocks of 16, so the scale index rises by 2 per quarter. With n = 1 and l = 8,
          // q3 is element 128 + 8 + 64 = 200 and its scale byte is 8 + 0 + 4 = 12.
          const int q1 = ((ql[l] & 15) | ((qh[l] >> 0) & 3) << 4) - 32;
          const int q2 = ((ql[l + 32] & 15) | ((qh[l] >> 2) & 3) << 4) - 32;
          const int q3 = ((ql[l] >> 4) | ((qh[l] >> 4) & 3) << 4) - 32;
          const int q4 = ((ql[l + 32] >> 4) | ((qh[l] >> 6) & 3) << 4) - 32;
          yh[l] = d * static_cast<float>(sc[is]) * static_cast<float>(q1);
          yh[l + 32] = d * static_cast<float>(sc[is + 2]) * static_cast<float>(q2);
          yh[l + 64] = d * static_cast<float>(sc[is + 4]) * static_cast<float>(q3);
          yh[l + 96] = d * static_cast<float>(sc[is + 6]) * static_cast<float>(q4);
        }
      }
      break;
    }
  }
}

}  // namespace pelko::engine
