// The AVX2 and AVX-512 builds of the activation quantisation, each in its own translation unit
// compiled for its instruction set; raw pointers only, so that no inline or template code is
// shared with the plain build. The caller checks every length.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelko::engine::isa {

// Quantises `blocks` blocks of 32 values of x: values[32 × blocks], and per block scales, sums,
// scaled_sums and two half_sums, exactly as the plain build does.
void quantise_blocks_avx2(const float* x, std::size_t blocks, std::int8_t* values, float* scales,
                          std::int32_t* sums, float* scaled_sums, float* half_sums);
void quantise_blocks_avx512(const float* x, std::size_t blocks, std::int8_t* values, float* scales,
                            std::int32_t* sums, float* scaled_sums, float* half_sums);

}  // namespace pelko::engine::isa
