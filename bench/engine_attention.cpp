/*
 * Times cache_attend over a cache of random rows at several kernel levels, query counts and row
 * counts. The cache is filled once, on first use and before the timed loop, and then shared
 * read-only by all runs. BM_Attention takes its three sizes from the benchmark arguments and
 * leaves early when level_runs refuses the level. During the timed call, cache_attend asks the
 * Sink how many rows a query sees and hands each result row back to it.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "levels.hpp"
#include "pelko/engine/attend.hpp"
#include "pelko/engine/kernel_level.hpp"
#include "pelko/engine/notes.hpp"

namespace {

using namespace pelko::engine;

constexpr std::size_t kKeyWidth = 128;

std::vector<float> gaussian(std::mt19937& rng, std::size_t n, float spread) {
  std::normal_distribution<float> normal(0.0F, spread);
  std::vector<float> row(n);
  for (float& v : row) v = normal(rng);
  return row;
}

// A full-size record (64 block slots) with every row written.
const CacheRecord& filled_record() {
  static const CacheRecord record = [] {
    std::mt19937 rng(1);
    CacheRecord r = cache_record_new(kKeyWidth, 64 * 64 + 128);
    for (std::size_t row = 0; row < r.rows(); ++row) {
      cache_append(r, row, gaussian(rng, kKeyWidth, 1.0F), gaussian(rng, kKeyWidth, 1.0F),
                   kLevelPlain);
    }
    return r;
  }();
  return record;
}

// The forward pass's shape over the last `rows` cached rows: every query sees all of them.
class Sink : public AttendCalls {
 public:
  explicit Sink(std::uint64_t rows) : rows_(rows) {}
  std::uint64_t extent(std::size_t) override { return rows_; }
  void output(std::size_t, std::span<const float> row) override {
    benchmark::DoNotOptimize(row.data());
  }

 private:
  std::uint64_t rows_;
};

void BM_Attention(benchmark::State& state) {
  const auto level = static_cast<KernelLevel>(state.range(0));
  const auto queries_count = static_cast<std::size_t>(state.range(1));
  const auto rows = static_cast<std::uint64_t>(state.range(2));
  if (!pelko::bench::level_runs(state, level)) return;
  const CacheRecord& record = filled_record();
  std::mt19937 rng(2);
  // All queries lie end to end in one vector: 8 queries of width 128 make 1024 floats.
  const std::vector<float> queries = gaussian(rng, queries_count * kKeyWidth, 1.0F);
  Sink sink(rows);
  for (auto _ : state) cache_attend(record, queries, sink, level);
  // Counts each row once per query, so 8 queries over 2048 rows add 16,384 rows per iteration.
  state.counters["rows/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * queries_count * rows), benchmark::Counter::kIsRate);
}

void Shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"level", "queries", "rows"});
  for (const int level : {0, 2, 5}) {
    for (const int queries : {1, 8, 64}) {
      for (const int rows : {512, 2048, 4096}) b->Args({level, queries, rows});
    }
  }
}
BENCHMARK(BM_Attention)->Apply(Shapes)->Unit(benchmark::kMicrosecond);

}  // namespace
