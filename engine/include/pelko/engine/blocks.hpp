// The GGML block formats that weight matrices arrive in, and their decoders. A block is decoded
// either into the packed layout's terms (an unsigned code per element, a scale and an offset per
// sub-block, weight = scale × code − offset) or into the format's own dequantised weights; the
// two agree exactly for finite factors.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace pelko::engine {

// f16 widened to f32 by the IEEE 754 rules: exact, subnormals, infinities and NaN included (a
// NaN keeps its payload and comes out quiet).
float f16_to_f32(std::uint16_t half);

// One repackable type: its block shape and what the packed layout makes of it.
struct BlockFormat {
  std::uint32_t type;          // GGML type number
  std::size_t block_bytes;     // bytes of one block
  std::size_t block_elements;  // weights of one block
  std::size_t code_bits;       // w: 4, 5, 6 or 8
  std::size_t subblock_len;    // L: elements sharing one scale and offset
  std::size_t tile_bytes;      // T: bytes of one 16 × 4 tile of codes
  std::uint32_t zero_point;    // code of a zero weight when the offset derives from the scale
};

// The format of Q5_0 (6), Q8_0 (8), Q4_K (12) or Q6_K (14); nullptr for any other type number.
const BlockFormat* find_block_format(std::uint32_t type);

// Largest block_elements and sub-blocks per block among the formats.
inline constexpr std::size_t kMaxBlockElements = 256;
inline constexpr std::size_t kMaxBlockSubblocks = 16;

// A block in the packed layout's terms. Entries past the format's elements or sub-blocks are
// not written.
struct DecodedBlock {
  std::array<std::uint8_t, kMaxBlockElements> codes;
  std::array<float, kMaxBlockSubblocks> scales;
  std::array<float, kMaxBlockSubblocks> offsets;

  // scale × code − offset of element e, two f32 roundings.
  float weight(const BlockFormat& format, std::size_t e) const {
    const std::size_t s = e / format.subblock_len;
    return scales[s] * static_cast<float>(codes[e]) - offsets[s];
  }
};

// Decodes one block of format.block_bytes bytes into codes, scales and offsets.
void decode_block(const BlockFormat& format, std::span<const std::uint8_t> block,
                  DecodedBlock& out);

// The format's own dequantisation of one block into format.block_elements weights, evaluated as
// the published formats do (Q8_0 d·q, Q5_0 (q − 16)·d, Q4_K (d·sc)·q − dmin·m, Q6_K (d·sc)·(q −
// 32)).
void dequantise_block(const BlockFormat& format, std::span<const std::uint8_t> block,
                      std::span<float> out);

}  // namespace pelko::engine
