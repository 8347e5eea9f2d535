// Builders of GGML weight blocks for tests: random blocks with finite factors, and blocks that
// hold chosen codes.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "pelko/engine/blocks.hpp"
#include "pelko/engine/gguf.hpp"

namespace pelko::engine::test {

inline constexpr std::uint32_t kRepackedTypes[] = {kGgmlQ5_0, kGgmlQ8_0, kGgmlQ4_K, kGgmlQ6_K};

inline const BlockFormat& format_of(std::uint32_t type) { return *find_block_format(type); }

inline void put_f16(std::uint8_t* at, std::uint16_t half) {
  at[0] = static_cast<std::uint8_t>(half);
  at[1] = static_cast<std::uint8_t>(half >> 8);
}

// Any finite f16, subnormals and both zeros included.
inline std::uint16_t random_finite_f16(std::mt19937& rng) {
  for (;;) {
    const auto half = static_cast<std::uint16_t>(rng());
    if ((half & 0x7C00) != 0x7C00) return half;
  }
}

// Byte offsets of a format's f16 factors inside its block.
inline std::vector<std::size_t> factor_offsets(std::uint32_t type) {
  switch (type) {
    case kGgmlQ4_K:
      return {0, 2};
    case kGgmlQ6_K:
      return {208};
    default:
      return {0};
  }
}

// `count` blocks of random quants, scales and finite factors, one after another.
inline std::vector<std::uint8_t> random_blocks(std::uint32_t type, std::size_t count,
                                               std::mt19937& rng) {
  const BlockFormat& format = format_of(type);
  std::vector<std::uint8_t> bytes(format.block_bytes * count);
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(rng());
  for (std::size_t k = 0; k < count; ++k) {
    for (const std::size_t at : factor_offsets(type)) {
      put_f16(bytes.data() + k * format.block_bytes + at, random_finite_f16(rng));
    }
  }
  return bytes;
}

// A Q5_0 block with factor d and the 32 codes (0 ... 31) given.
inline std::vector<std::uint8_t> q5_0_block(std::uint16_t d, std::span<const std::uint8_t> codes) {
  std::vector<std::uint8_t> block(22, 0);
  put_f16(block.data(), d);
  std::uint32_t qh = 0;
  for (std::size_t j = 0; j < 16; ++j) {
    block[6 + j] = static_cast<std::uint8_t>((codes[j] & 15) | (codes[j + 16] & 15) << 4);
    qh |= std::uint32_t{codes[j] >> 4 & 1u} << j;
    qh |= std::uint32_t{codes[j + 16] >> 4 & 1u} << (j + 16);
  }
  for (std::size_t i = 0; i < 4; ++i) block[2 + i] = static_cast<std::uint8_t>(qh >> (8 * i));
  return block;
}

// A Q6_K block with factor d, the 16 signed scales and the 256 codes (0 ... 63) given.
inline std::vector<std::uint8_t> q6_k_block(std::uint16_t d, std::span<const std::int8_t> scales,
                                            std::span<const std::uint8_t> codes) {
  std::vector<std::uint8_t> block(210, 0);
  for (std::size_t e = 0; e < 256; ++e) {
    const std::size_t half = e / 128;
    const std::size_t k = e % 128 / 32;
    const std::size_t l = e % 32;
    std::uint8_t& low = block[64 * half + l + 32 * (k % 2)];
    low |= static_cast<std::uint8_t>((codes[e] & 15) << (k < 2 ? 0 : 4));
    block[128 + 32 * half + l] |= static_cast<std::uint8_t>((codes[e] >> 4 & 3) << (2 * k));
  }
  for (std::size_t s = 0; s < 16; ++s) block[192 + s] = static_cast<std::uint8_t>(scales[s]);
  put_f16(block.data() + 208, d);
  return block;
}

}  // namespace pelko::engine::test
