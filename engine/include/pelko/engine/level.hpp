#pragma once

#include <cstdint>

namespace pelko::engine {

// The build of the compute kernels that runs. Every dispatch tests for kLevelAvx2 and
// kLevelAvx512 and runs the plain build for any other value.
using KernelLevel = std::uint8_t;

inline constexpr KernelLevel kLevelPlain = 0;
inline constexpr KernelLevel kLevelAvx2 = 2;    // AVX2 with fused multiply-add
inline constexpr KernelLevel kLevelAvx512 = 5;  // AVX-512 BW/DQ/VL with VNNI byte dot products

}  // namespace pelko::engine
