// Row-block products at the full model's shapes (rows × columns), for each weight type and
// kernel level, as the forward pass runs them: the row blocks spread over a 4-thread worker pool in
// tasks of 8 blocks, each task computing into a scratch buffer and copying its rows out. One token
// (a matrix-vector product, as in token generation) and 64 tokens (a prompt chunk).
//
// Each product reads a different copy of its matrix from a working set well beyond the last-level
// cache, as successive layers do, so that the packed bytes come from memory. GB/s counts the packed
// bytes read (codes, scales and offsets), GOPS the multiply-adds as two operations each, and
// of_read_bw relates GB/s to the best 4-thread streaming read measured earlier in the same run
// (the _p50 figures do the same for the median iteration). On a shared machine the bandwidth
// drifts within a run, so of_paired_p50 also relates the median product to the median of
// streaming reads interleaved with the products (paired_read_p50, GB/s).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "levels.hpp"
#include "memory_read.hpp"
#include "pelko/engine/buf.hpp"
#include "pelko/engine/kernel_level.hpp"
#include "pelko/engine/mat.hpp"
#include "pelko/engine/pool.hpp"

namespace {

using namespace pelko::engine;
using pelko::bench::level_runs;

constexpr std::size_t kPoolThreads = 4;
constexpr std::uint64_t kBlocksPerTask = 8;
// Far beyond the 32 MiB last-level cache of the machine the targets were set on.
constexpr std::size_t kWorkingSet = std::size_t{512} << 20;

struct WeightType {
  const char* name;
  std::uint64_t code_bits, subblock_len, tile_bytes;
};

constexpr WeightType kTypes[] = {
    {"Q4_K", 4, 32, 32}, {"Q5_0", 5, 32, 40}, {"Q6_K", 6, 16, 48}, {"Q8_0", 8, 32, 64}};

struct Shape {
  std::uint64_t rows, cols;
};

constexpr Shape kShapes[] = {{2048, 1024}, {1024, 1024}, {1024, 2048},
                             {3072, 1024}, {1024, 3072}, {151936, 1024}};

constexpr KernelLevel kLevels[] = {kLevelPlain, kLevelAvx2, kLevelAvx512};

std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

void fill_random(std::uint8_t* bytes, std::size_t count, std::uint64_t seed) {
  for (std::size_t i = 0; i < count; i += 8) {
    const std::uint64_t v = splitmix(seed);
    std::memcpy(bytes + i, &v, std::min<std::size_t>(8, count - i));
  }
}

// Small factors of both signs, so that sums stay far from overflow.
float random_factor(std::uint64_t& seed) {
  return static_cast<float>(static_cast<std::int64_t>(splitmix(seed) % 2001) - 1000) * 1e-5f;
}

PackedMatrix random_matrix(const WeightType& type, const Shape& shape) {
  PackedMatrix m;
  m.rows = shape.rows;
  m.cols = shape.cols;
  m.code_bits = type.code_bits;
  m.subblock_len = type.subblock_len;
  m.tile_bytes = type.tile_bytes;
  const std::uint64_t blocks = (shape.rows + 15) / 16;
  m.codes.resize(type.tile_bytes * (shape.cols / 4) * blocks + 64);
  fill_random(m.codes.data(), m.codes.size() - 64, 1);
  m.scales.resize(blocks * (shape.cols / type.subblock_len) * 16);
  m.offsets.resize(m.scales.size());
  std::uint64_t seed = 2;
  for (float& s : m.scales) s = random_factor(seed);
  for (float& o : m.offsets) o = random_factor(seed);
  return m;
}

// What one product reads of its matrix: the tiles, the scales and the offsets.
std::uint64_t packed_bytes(const PackedMatrix& m) {
  return (m.codes.size() - 64) + sizeof(float) * (m.scales.size() + m.offsets.size());
}

QuantisedActivations random_activations(std::uint64_t tokens, std::uint64_t cols) {
  QuantisedActivations a = activation_scratch_take(tokens * cols);
  std::uint64_t seed = 3;
  for (std::int8_t& v : a.values) v = static_cast<std::int8_t>(splitmix(seed) % 255 - 127);
  for (std::size_t g = 0; g < a.scales.size(); ++g) {
    std::int32_t half[2] = {0, 0};
    for (std::size_t c = 0; c < 32; ++c) half[c / 16] += a.values[32 * g + c];
    const float d = 1e-2f;
    a.scales[g] = d;
    a.sums[g] = half[0] + half[1];
    a.scaled_sums[g] = static_cast<float>(half[0] + half[1]) * d;
    a.half_sums[2 * g] = static_cast<float>(half[0]) * d;
    a.half_sums[2 * g + 1] = static_cast<float>(half[1]) * d;
  }
  return a;
}

// Copies of one matrix that together exceed the working set; kept while consecutive benchmarks
// (the levels and token counts of one type and shape) use the same matrix.
const std::vector<PackedMatrix>& matrix_copies(const WeightType& type, const Shape& shape) {
  static std::string key;
  static std::vector<PackedMatrix> copies;
  const std::string wanted =
      std::string(type.name) + std::to_string(shape.rows) + "x" + std::to_string(shape.cols);
  if (key != wanted) {
    copies.clear();
    copies.shrink_to_fit();
    PackedMatrix first = random_matrix(type, shape);
    const std::size_t count =
        std::max<std::size_t>(2, (kWorkingSet + packed_bytes(first) - 1) / packed_bytes(first));
    copies.reserve(count);
    for (std::size_t i = 1; i < count; ++i) copies.push_back(first);
    copies.push_back(std::move(first));
    key = wanted;
  }
  return copies;
}

// The wall time of every iteration of one run. A job waits for its slowest thread, so on a shared
// machine a few iterations take much longer than the rest: the median iteration shows the rate
// the code reaches, the mean what the machine gave.
class IterationTimes {
 public:
  // Runs body and returns its wall time in seconds.
  template <class F>
  double time(F&& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    seconds_.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return seconds_.back();
  }
  bool empty() const { return seconds_.empty(); }
  // Units per second (amount per iteration) over all iterations, and in the median iteration;
  // at least one iteration must have been timed.
  double mean_rate(double amount) const {
    double total = 0;
    for (const double s : seconds_) total += s;
    return amount * static_cast<double>(seconds_.size()) / total;
  }
  double median_rate(double amount) {
    std::sort(seconds_.begin(), seconds_.end());
    return amount / seconds_[seconds_.size() / 2];
  }

 private:
  std::vector<double> seconds_;
};

// The best streaming-read rates seen so far in this run, by thread count (GB/s): of the mean and
// of the median iteration.
double best_read_mean[9] = {};
double best_read_median[9] = {};

constexpr std::size_t kReadBytes = std::size_t{1} << 30;
constexpr std::size_t kReadChunk = std::size_t{4} << 20;

const std::vector<std::uint8_t>& read_buffer() {
  static const std::vector<std::uint8_t> buffer = [] {
    std::vector<std::uint8_t> bytes(kReadBytes);
    fill_random(bytes.data(), bytes.size(), 4);
    return bytes;
  }();
  return buffer;
}

// Reads `chunks` chunks of 4 MiB from `first` on, spread over the pool.
void stream_read(WorkerPool& pool, const std::uint8_t* first, std::size_t chunks) {
  std::uint64_t folds[kReadBytes / kReadChunk] = {};
  auto task = [&](std::size_t chunk) {
    folds[chunk] = pelko::bench::read_bytes(first + chunk * kReadChunk, kReadChunk);
  };
  pool_run(pool, task, chunks);
  benchmark::DoNotOptimize(folds);
}

// Each thread of the pool reads chunks of 4 MiB of a 1 GiB buffer; nothing else.
void BM_MemoryRead(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  const std::uint8_t* buffer = read_buffer().data();
  WorkerPool pool = pool_new(threads);
  IterationTimes times;
  for (auto _ : state) times.time([&] { stream_read(pool, buffer, kReadBytes / kReadChunk); });
  const double gb = static_cast<double>(kReadBytes) * 1e-9;
  const double mean = times.mean_rate(gb);
  const double median = times.median_rate(gb);
  state.counters["GB/s"] = mean;
  state.counters["GB/s_p50"] = median;
  best_read_mean[threads] = std::max(best_read_mean[threads], mean);
  best_read_median[threads] = std::max(best_read_median[threads], median);
}

void BM_Product(benchmark::State& state, const WeightType& type, const Shape& shape,
                KernelLevel level, std::uint64_t tokens) {
  if (!level_runs(state, level)) return;
  const std::vector<PackedMatrix>& copies = matrix_copies(type, shape);
  const QuantisedActivations activations = random_activations(tokens, shape.cols);
  std::vector<float> out(tokens * shape.rows);
  WorkerPool pool = pool_new(kPoolThreads);
  const std::uint64_t blocks = (shape.rows + 15) / 16;
  const std::uint64_t tasks = (blocks + kBlocksPerTask - 1) / kBlocksPerTask;
  std::size_t which = 0;

  // As the forward pass projects rows: 8 row blocks per task into a scratch buffer, then each
  // token's rows copied out.
  auto task = [&](std::size_t t) {
    const PackedMatrix& matrix = copies[which];
    const std::uint64_t first = kBlocksPerTask * t;
    const std::uint64_t last = std::min(first + kBlocksPerTask, blocks);
    std::vector<float> buffer = scratch_take<float>(128 * tokens);
    for (std::uint64_t b = first; b < last; ++b) {
      row_block_product(matrix, b, activations, tokens,
                        std::span(buffer).subspan((b - first) * 16 * tokens, 16 * tokens), level);
    }
    for (std::uint64_t u = 0; u < tokens; ++u) {
      for (std::uint64_t b = first; b < last; ++b) {
        const std::uint64_t n = std::min<std::uint64_t>(16, shape.rows - 16 * b);
        std::memcpy(out.data() + u * shape.rows + 16 * b,
                    buffer.data() + (b - first) * 16 * tokens + 16 * u, n * sizeof(float));
      }
    }
    scratch_give(buffer);
  };

  // Between products, now and then, a streaming read of 32 MiB through the same pool, so that
  // the products are also compared with the bandwidth the machine gave at the same moments.
  // About as much time goes to these reads as to the products; neither counts in the other.
  constexpr std::size_t kPairedChunks = 8;
  const std::size_t pair_every = std::max<std::size_t>(
      1, kPairedChunks * kReadChunk / static_cast<std::size_t>(packed_bytes(copies[0])));
  const std::uint8_t* read_from = read_buffer().data();
  std::size_t slice = 0;
  std::size_t iteration = 0;
  IterationTimes times;
  IterationTimes reads;
  for (auto _ : state) {
    state.SetIterationTime(times.time([&] { pool_run(pool, task, tasks); }));
    benchmark::DoNotOptimize(out.data());
    which = (which + 1) % copies.size();
    if (++iteration % pair_every == 0) {
      reads.time([&] {
        stream_read(pool, read_from + slice * kPairedChunks * kReadChunk, kPairedChunks);
      });
      slice = (slice + 1) % (kReadBytes / kReadChunk / kPairedChunks);
    }
  }
  const double gb = static_cast<double>(packed_bytes(copies[0])) * 1e-9;
  const double mean = times.mean_rate(gb);
  const double median = times.median_rate(gb);
  state.counters["GB/s"] = mean;
  state.counters["GB/s_p50"] = median;
  state.counters["GOPS"] =
      times.mean_rate(2.0 * static_cast<double>(shape.rows * shape.cols * tokens) * 1e-9);
  if (best_read_mean[kPoolThreads] > 0) {
    state.counters["of_read_bw"] = mean / best_read_mean[kPoolThreads];
    state.counters["of_read_bw_p50"] = median / best_read_median[kPoolThreads];
  }
  if (!reads.empty()) {
    const double paired = reads.median_rate(static_cast<double>(kPairedChunks * kReadChunk) * 1e-9);
    state.counters["paired_read_p50"] = paired;
    state.counters["of_paired_p50"] = median / paired;
  }
}

std::string level_name(KernelLevel level) {
  return level == kLevelAvx512 ? "avx512" : level == kLevelAvx2 ? "avx2" : "plain";
}

// The streaming reads first, so that the products can relate their rates to them.
const bool registered = [] {
  benchmark::RegisterBenchmark("BM_MemoryRead", BM_MemoryRead)
      ->ArgName("threads")
      ->Arg(4)
      ->Arg(8)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  for (const std::uint64_t tokens : {1, 64}) {
    for (const WeightType& type : kTypes) {
      for (const Shape& shape : kShapes) {
        for (const KernelLevel level : kLevels) {
          const std::string name = std::string(tokens == 1 ? "BM_MatVec/" : "BM_MatMul64/") +
                                   type.name + "/" + std::to_string(shape.rows) + "x" +
                                   std::to_string(shape.cols) + "/" + level_name(level);
          benchmark::RegisterBenchmark(name.c_str(), BM_Product, type, shape, level, tokens)
              ->UseManualTime()
              ->Unit(benchmark::kMicrosecond);
        }
      }
    }
  }
  return true;
}();

}  // namespace
