/*
 * Computes the bound one channel at a time in plain C++ and picks which build a given kernel level
 * runs.
 */
#include <array>

#include "recall_kernels.hpp"

namespace pelko::engine {

float group_bound_plain(const float* u, const std::int8_t* high, float high_scale,
                        const std::int8_t* low, float low_scale, std::size_t w) {
  std::array<float, 16> sums{};
  for (std::size_t i = 0; i < w; ++i) {
    const float a = u[i] * static_cast<float>(high[i]) * high_scale;
    const float b = u[i] * static_cast<float>(low[i]) * low_scale;
    // With u = -2, high = 3, low = -5 and both scales 1, a is -6 and b is 10, so a negative u
    // takes the low end.
    sums[i % 16] += a > b ? a : b;
  }
  // The partial sums in order, 0 … 15.
  float total = sums[0];
  for (std::size_t j = 1; j < 16; ++j) total += sums[j];
  return total;
}

GroupBound group_bound_for(KernelLevel level) {
  switch (level) {
    case kLevelAvx512:
      return group_bound_avx512;
    case kLevelAvx2:
      return group_bound_avx2;
    default:
      return group_bound_plain;
  }
}

}  // namespace pelko::engine
