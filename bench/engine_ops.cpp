// The vector operations at each kernel level (arg 0: 0 plain, 2 AVX2, 5 AVX-512) on the lengths
// the forward pass uses: 1,024 (embedding), 3,072 (feed-forward) and a 128-wide head for RoPE.
#include <benchmark/benchmark.h>

#include <vector>

#include "levels.hpp"
#include "pelko/engine/kernel_level.hpp"
#include "pelko/engine/ops.hpp"

namespace {

using namespace pelko::engine;
using pelko::bench::level_runs;

// The fixed seed makes every run and every level work on the same inputs, so the times of two
// levels differ by the kernel and not by the data.
std::vector<float> random_vector(std::size_t n, float lo, float hi) {
  return pelko::bench::random_floats(n, lo, hi, 7);
}

void BM_RmsNorm(benchmark::State& state) {
  const auto level = static_cast<KernelLevel>(state.range(0));
  // The return matters: level_runs has already marked the run skipped, and going on would execute
  // instructions this processor lacks.
  if (!level_runs(state, level)) return;
  const auto n = static_cast<std::size_t>(state.range(1));
  const std::vector<float> original = random_vector(n, -3.0f, 3.0f);
  const std::vector<float> w = random_vector(n, 0.5f, 1.5f);
  std::vector<float> x = original;
  for (auto _ : state) {
    rms_norm(level, x, w, 1e-6f);
    benchmark::DoNotOptimize(x.data());
    // DoNotOptimize lets the pointer to x escape and the clobber makes the compiler assume that
    // memory is read here, so the kernel's writes cannot be dropped as dead.
    benchmark::ClobberMemory();
  }
  // Counts values, not calls, so the rates for 1,024 and 3,072 values can be compared directly.
  state.SetItemsProcessed(state.iterations() * state.range(1));
}

void BM_RopeRotate(benchmark::State& state) {
  const auto level = static_cast<KernelLevel>(state.range(0));
  if (!level_runs(state, level)) return;
  const auto n = static_cast<std::size_t>(state.range(1));
  std::vector<float> x = random_vector(n, -3.0f, 3.0f);
  const std::vector<float> row = random_vector(n, -1.0f, 1.0f);
  for (auto _ : state) {
    rope_rotate(level, x, row);
    benchmark::DoNotOptimize(x.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(1));
}

void BM_SiluGate(benchmark::State& state) {
  const auto level = static_cast<KernelLevel>(state.range(0));
  if (!level_runs(state, level)) return;
  const auto n = static_cast<std::size_t>(state.range(1));
  const std::vector<float> original = random_vector(n, -8.0f, 8.0f);
  const std::vector<float> u = random_vector(n, -2.0f, 2.0f);
  // Fresh copies of the input, renewed outside the timing once all are used, so that the gate
  // never runs on its own output (which drifts towards subnormal values).
  std::vector<std::vector<float>> copies(64, original);
  std::size_t next = 0;
  for (auto _ : state) {
    // With 64 copies, iterations 1 to 64 use copies 0 to 63; the 65th finds next at 64, refills
    // them all and starts again at copy 0.
    if (next == copies.size()) {
      state.PauseTiming();
      // The sizes match, so each assignment reuses the storage the copy already has.
      for (auto& copy : copies) copy = original;
      next = 0;
      state.ResumeTiming();
    }
    silu_gate(level, copies[next], u);
    benchmark::DoNotOptimize(copies[next].data());
    benchmark::ClobberMemory();
    ++next;
  }
  state.SetItemsProcessed(state.iterations() * state.range(1));
}

void BM_AddInto(benchmark::State& state) {
  const auto level = static_cast<KernelLevel>(state.range(0));
  if (!level_runs(state, level)) return;
  const auto n = static_cast<std::size_t>(state.range(1));
  std::vector<float> x = random_vector(n, -1.0f, 1.0f);
  // x is not reset between iterations, so y is kept tiny: a million additions of at most 1e-3 move
  // a value by about 1,000, far from overflow.
  const std::vector<float> y = random_vector(n, -1e-3f, 1e-3f);
  for (auto _ : state) {
    add_into(level, x, y);
    benchmark::DoNotOptimize(x.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(1));
}

// The levels go in as plain numbers because benchmark arguments are integers; each benchmark casts
// argument 0 back to KernelLevel. Two lengths give six runs: 0/1024, 0/3072, 2/1024 and so on.
void levels_and_lengths(benchmark::internal::Benchmark* b, std::initializer_list<int> lengths) {
  for (const int level : {0, 2, 5}) {
    for (const int n : lengths) b->Args({level, n});
  }
}

// Apply passes only the benchmark pointer, so the lambda is what supplies the lengths.
BENCHMARK(BM_RmsNorm)->Apply([](auto* b) { levels_and_lengths(b, {1024, 3072}); });
BENCHMARK(BM_RopeRotate)->Apply([](auto* b) { levels_and_lengths(b, {128}); });
BENCHMARK(BM_SiluGate)->Apply([](auto* b) { levels_and_lengths(b, {3072}); });
BENCHMARK(BM_AddInto)->Apply([](auto* b) { levels_and_lengths(b, {1024, 3072}); });

}  // namespace
