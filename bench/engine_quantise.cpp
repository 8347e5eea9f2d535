// Activation quantisation at each kernel level (arg 0: 0 plain, 2 AVX2, 5 AVX-512): one row as
// the output head quantises it, and quantise_rows over a chunk of tokens (arg 2 rows of arg 1
// values) on a pool of 4 threads with no preparation step.
#include <benchmark/benchmark.h>

#include <vector>

#include "levels.hpp"
#include "pelko/engine/kernel_level.hpp"
#include "pelko/engine/pool.hpp"
#include "pelko/engine/quantise.hpp"

namespace {

using namespace pelko::engine;
using pelko::bench::level_runs;

std::vector<float> random_vector(std::size_t n) {
  return pelko::bench::random_floats(n, -3.0f, 3.0f, 9);
}

void BM_QuantiseActivations(benchmark::State& state) {
  const auto level = static_cast<KernelLevel>(state.range(0));
  if (!level_runs(state, level)) return;
  const auto k = static_cast<std::size_t>(state.range(1));
  const std::vector<float> x = random_vector(k);
  QuantisedActivations record = activation_scratch_take(k);
  const ActivationRow row = activation_row(record, 0, k);
  for (auto _ : state) {
    quantise_activations(level, x, k, row);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(1));
}

void BM_QuantiseRows(benchmark::State& state) {
  const auto level = static_cast<KernelLevel>(state.range(0));
  if (!level_runs(state, level)) return;
  const auto k = static_cast<std::size_t>(state.range(1));
  const auto m = static_cast<std::size_t>(state.range(2));
  static WorkerPool pool = pool_new(4);
  std::vector<float> x = random_vector(k * m);
  for (auto _ : state) {
    const QuantisedActivations record = quantise_rows(x, k, level, pool, {});
    benchmark::DoNotOptimize(record.values.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(1) * state.range(2));
}

BENCHMARK(BM_QuantiseActivations)->ArgsProduct({{0, 2, 5}, {1024, 3072}});
BENCHMARK(BM_QuantiseRows)->ArgsProduct({{0, 2, 5}, {1024, 3072}, {1, 16, 64}})->UseRealTime();

}  // namespace
