// Helpers shared by the benchmarks of the engine's kernels at each level.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <vector>

#include "pelko/engine/kernel_level.hpp"

namespace pelko::bench {

// False, with the run marked skipped, when this processor lacks the level's instructions.
inline bool level_runs(benchmark::State& state, engine::KernelLevel level) {
  const engine::KernelLevel best =
      engine::decide_kernel_level(engine::cpu_features(), engine::LevelSwitches{});
  const bool runs = level == engine::kLevelAvx512 ? best == engine::kLevelAvx512
                    : level == engine::kLevelAvx2 ? best != engine::kLevelPlain
                                                  : true;
  if (!runs) state.SkipWithError("this processor cannot run this level");
  return runs;
}

// n values drawn uniformly from [lo, hi), the same for the same seed.
inline std::vector<float> random_floats(std::size_t n, float lo, float hi, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

}  // namespace pelko::bench
