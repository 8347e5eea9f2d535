// Helpers for tests that run a kernel at every level and compare the builds.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pelko/engine/kernel_level.hpp"

namespace pelko::engine::test {

inline constexpr KernelLevel kAllLevels[] = {kLevelPlain, kLevelAvx2, kLevelAvx512};

// Whether this processor can run the build of a level (the environment switches aside).
inline bool cpu_runs(KernelLevel level) {
  const KernelLevel best = decide_kernel_level(cpu_features(), LevelSwitches{});
  if (level == kLevelAvx512) return best == kLevelAvx512;
  if (level == kLevelAvx2) return best == kLevelAvx2 || best == kLevelAvx512;
  return true;
}

inline std::string level_name(KernelLevel level) {
  switch (level) {
    case kLevelAvx2:
      return "Avx2";
    case kLevelAvx512:
      return "Avx512";
    default:
      return "Plain";
  }
}

// A fixture parameterised by kernel level that skips, with the reason, on a processor lacking it.
class AtLevel : public ::testing::TestWithParam<KernelLevel> {
 protected:
  void SetUp() override {
    if (!cpu_runs(GetParam())) {
      GTEST_SKIP() << "this processor cannot run the " << level_name(GetParam()) << " build";
    }
  }
  KernelLevel level() const { return GetParam(); }
};

inline std::string level_param_name(const ::testing::TestParamInfo<KernelLevel>& info) {
  return level_name(info.param);
}

// Bit patterns, so that comparisons see -0 and NaN payloads.
inline std::vector<std::uint32_t> bits_of(std::span<const float> values) {
  std::vector<std::uint32_t> out;
  out.reserve(values.size());
  for (const float v : values) out.push_back(std::bit_cast<std::uint32_t>(v));
  return out;
}

// Lengths around every step and tail boundary of the builds (4, 8, 16, 32, 64 lanes or elements).
inline constexpr std::size_t kAwkwardLengths[] = {0,  1,  2,  3,  5,  7,  8,  9,   15,  16,  17,
                                                  31, 33, 47, 63, 64, 65, 77, 100, 127, 129, 1027};

}  // namespace pelko::engine::test
