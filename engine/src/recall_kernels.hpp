// The per-level builds of the bound that block recall scores a 16-row group of a block with: the
// largest dot product that a key lying, channel by channel, between the group's minimum and
// maximum can have with a scaled query u. Raw pointers and counts only, so that no inline or
// template code is shared between the instruction-set units.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pelko/engine/level.hpp"

namespace pelko::engine {

// Σ over i < w of max(u[i] × high[i] × high_scale, u[i] × low[i] × low_scale), the products
// rounded separately and the larger taken as (a > b ? a : b). Channel i goes into partial sum
// i mod 16; the builds differ only in the order in which they add the 16 partial sums at the end.
// w is a multiple of 16.
using GroupBound = float (*)(const float* u, const std::int8_t* high, float high_scale,
                             const std::int8_t* low, float low_scale, std::size_t w);

float group_bound_plain(const float* u, const std::int8_t* high, float high_scale,
                        const std::int8_t* low, float low_scale, std::size_t w);
float group_bound_avx2(const float* u, const std::int8_t* high, float high_scale,
                       const std::int8_t* low, float low_scale, std::size_t w);
float group_bound_avx512(const float* u, const std::int8_t* high, float high_scale,
                         const std::int8_t* low, float low_scale, std::size_t w);

// The build for a kernel level: AVX2 at 2, AVX-512 at 5, plain otherwise.
GroupBound group_bound_for(KernelLevel level);

}  // namespace pelko::engine
