// The per-level builds of the row quantisation. Each computes, from the n values of x, the scale
// m / 127 (m the largest magnitude, values that are not finite counting as 0) and the first count
// codes, round(x * 127 / m) with halves away from zero. All builds give the same results.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelko::engine {

// 127 / m for a positive m, and 0 when m is 0 or so small that the quotient overflows.
float quantize_multiplier(float m);

float quantize_row_plain(const float* x, std::size_t n, std::int8_t* codes, std::size_t count);
float quantize_row_avx2(const float* x, std::size_t n, std::int8_t* codes, std::size_t count);
float quantize_row_avx512(const float* x, std::size_t n, std::int8_t* codes, std::size_t count);

}  // namespace pelko::engine
