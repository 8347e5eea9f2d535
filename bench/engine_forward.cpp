// The forward pass on the synthetic full-size model (28 layers, 1024 wide, 151,936 tokens), in
// both type mixes: prompt processing (512 tokens, then the logits) and generation (128 tokens,
// each a one-token pass and its logits after a 512-token prompt), with 4 threads and with every
// core.
//
// Beside each generation figure stands its bound from the same run: the 4-thread streaming read
// rate (the best of five passes over 1 GiB, taken right before each iteration) divided by the
// packed bytes one token reads (codes, scales and offsets of every matrix, and the output head).
// bound_tok/s is its mean over the iterations, of_bound_best the best iteration's rate over its
// own bound.
// load1 is the machine's one-minute load average when the figure was taken, since other work on
// the machine slows every figure down.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "memory_read.hpp"
#include "pelko/engine/forward.hpp"
#include "pelko/engine/gguf.hpp"
#include "pelko/engine/mem.hpp"
#include "pelko/engine/model.hpp"
#include "pelko/engine/notes.hpp"
#include "pelko/engine/pool.hpp"
#include "pelko/engine/testkit/synthetic_model.hpp"
#include "pelko/engine/testkit/temp_dir.hpp"

namespace {

using namespace pelko::engine;

constexpr std::size_t kPromptTokens = 512;
constexpr std::size_t kGeneratedTokens = 128;
constexpr std::uint64_t kContext = 4096;
constexpr std::size_t kBoundThreads = 4;

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

std::size_t all_cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// The streaming read of the bound: 4 MiB chunks of a 1 GiB buffer over a pool of 4 threads.
constexpr std::size_t kReadBytes = std::size_t{1} << 30;
constexpr std::size_t kReadChunk = std::size_t{4} << 20;

class StreamingRead {
 public:
  StreamingRead()
      : buffer_(kReadBytes), pool_(pool_new(kBoundThreads)), folds_(kReadBytes / kReadChunk) {
    for (std::size_t i = 0; i < buffer_.size(); ++i)
      buffer_[i] = static_cast<std::uint8_t>(i * 131);
  }

  // Bytes per second of one pass over the buffer.
  double pass() {
    const auto task = [&](std::size_t chunk) {
      folds_[chunk] = pelko::bench::read_bytes(buffer_.data() + chunk * kReadChunk, kReadChunk);
    };
    const auto start = std::chrono::steady_clock::now();
    pool_run(pool_, task, folds_.size());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(folds_.data());
    return static_cast<double>(kReadBytes) / seconds;
  }

  // The best of a few passes: what the memory gives at this moment.
  double rate_now() {
    double best = 0;
    for (int i = 0; i < 5; ++i) best = std::max(best, pass());
    return best;
  }

 private:
  std::vector<std::uint8_t> buffer_;
  WorkerPool pool_;
  std::vector<std::uint64_t> folds_;
};

StreamingRead& streaming_read() {
  static StreamingRead read;
  return read;
}

void BM_MemoryRead(benchmark::State& state) {
  double best = 0;
  double seconds = 0;
  for (auto _ : state) {
    const double rate = streaming_read().pass();
    state.SetIterationTime(static_cast<double>(kReadBytes) / rate);
    seconds += static_cast<double>(kReadBytes) / rate;
    best = std::max(best, rate);
  }
  state.counters["GB/s"] =
      static_cast<double>(kReadBytes) * static_cast<double>(state.iterations()) / seconds * 1e-9;
  state.counters["GB/s_best"] = best * 1e-9;
  state.counters["load1"] = load_average();
}
BENCHMARK(BM_MemoryRead)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// Both model files, written once into a temporary folder.
const testkit::TempDir& model_folder() {
  static const testkit::TempDir dir;
  return dir;
}

// The model of one mix, kept while consecutive benchmarks use it.
Model& full_size_model(bool common_4bit) {
  static std::unique_ptr<Model> model;
  static int loaded = -1;
  if (loaded != static_cast<int>(common_4bit)) {
    model.reset();
    const auto path = model_folder().file(common_4bit ? "common-4bit.gguf" : "q8_0.gguf");
    if (!std::filesystem::exists(path)) {
      testkit::synthetic_model(testkit::full_size_spec(common_4bit)).write_file(path);
    }
    GgufFile file = gguf_open(path);
    model = std::make_unique<Model>(model_configure(file, kBoundThreads, kContext));
    loaded = static_cast<int>(common_4bit);
  }
  return *model;
}

std::uint64_t packed_bytes(const PackedMatrix& m) {
  return (m.codes.size() - 64) + sizeof(float) * (m.scales.size() + m.offsets.size());
}

// What one generated token reads of the weights.
std::uint64_t bytes_per_token(const Model& model) {
  std::uint64_t total = packed_bytes(model.token_embd);
  for (const LayerWeights& w : model.layers) {
    for (const PackedMatrix* m :
         {&w.attn_q, &w.attn_k, &w.attn_v, &w.attn_output, &w.ffn_gate, &w.ffn_up, &w.ffn_down}) {
      total += packed_bytes(*m);
    }
  }
  return total;
}

std::vector<std::uint32_t> prompt_tokens(std::size_t count, std::uint64_t vocab) {
  std::vector<std::uint32_t> ids(count);
  std::uint32_t state = 12345;
  for (auto& id : ids) {
    state = state * 1664525u + 1013904223u;
    id = static_cast<std::uint32_t>((state >> 8) % vocab);
  }
  return ids;
}

std::uint32_t greedy(const std::vector<float>& logits) {
  return static_cast<std::uint32_t>(std::max_element(logits.begin(), logits.end()) -
                                    logits.begin());
}

Notes notes_for(const Model& model) {
  return cache_new(model.layers.size(), model.head_count_kv, model.key_length, kContext / 64);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Prompt(benchmark::State& state, bool common_4bit, std::size_t threads) {
  Model& model = full_size_model(common_4bit);
  model.pool = pool_new(threads);
  Notes notes = notes_for(model);
  const std::vector<std::uint32_t> ids = prompt_tokens(kPromptTokens, model.token_embd.rows);
  double best = 0;
  for (auto _ : state) {
    block_reset(notes);
    const auto start = std::chrono::steady_clock::now();
    const std::vector<float> logits = model_logits(model, model_forward(model, ids, notes));
    const double seconds = seconds_since(start);
    state.SetIterationTime(seconds);
    best = std::max(best, static_cast<double>(kPromptTokens) / seconds);
    benchmark::DoNotOptimize(logits.data());
  }
  state.counters["tok/s"] = benchmark::Counter(static_cast<double>(kPromptTokens),
                                               benchmark::Counter::kIsIterationInvariantRate);
  state.counters["tok/s_best"] = best;
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["load1"] = load_average();
}

void BM_Generate(benchmark::State& state, bool common_4bit, std::size_t threads) {
  Model& model = full_size_model(common_4bit);
  model.pool = pool_new(threads);
  Notes notes = notes_for(model);
  const std::vector<std::uint32_t> ids = prompt_tokens(kPromptTokens, model.token_embd.rows);
  const auto bytes = static_cast<double>(bytes_per_token(model));
  double best = 0;
  double best_of_bound = 0;
  double bound_sum = 0;
  for (auto _ : state) {
    block_reset(notes);
    std::uint32_t next = greedy(model_logits(model, model_forward(model, ids, notes)));
    // Other work on the machine takes its share of the memory too: the bound of this iteration
    // is read just before it.
    const double bound = streaming_read().rate_now() / bytes;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kGeneratedTokens; ++i) {
      const std::uint32_t token[] = {next};
      next = greedy(model_logits(model, model_forward(model, token, notes)));
    }
    const double seconds = seconds_since(start);
    state.SetIterationTime(seconds);
    const double rate = static_cast<double>(kGeneratedTokens) / seconds;
    best = std::max(best, rate);
    best_of_bound = std::max(best_of_bound, rate / bound);
    bound_sum += bound;
    benchmark::DoNotOptimize(next);
  }
  state.counters["tok/s"] = benchmark::Counter(static_cast<double>(kGeneratedTokens),
                                               benchmark::Counter::kIsIterationInvariantRate);
  state.counters["tok/s_best"] = best;
  state.counters["bound_tok/s"] = bound_sum / static_cast<double>(state.iterations());
  state.counters["of_bound_best"] = best_of_bound;
  state.counters["MB/token"] = bytes * 1e-6;
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["load1"] = load_average();
}

void register_all() {
  for (const bool common_4bit : {false, true}) {
    const char* mix = common_4bit ? "common_4bit" : "q8_0";
    for (const std::size_t threads : {kBoundThreads, all_cores()}) {
      const std::string suffix = std::string(mix) + "/threads:" + std::to_string(threads);
      benchmark::RegisterBenchmark(("BM_Prompt512/" + suffix).c_str(), BM_Prompt, common_4bit,
                                   threads)
          ->UseManualTime()
          ->Iterations(3)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("BM_Generate128/" + suffix).c_str(), BM_Generate, common_4bit,
                                   threads)
          ->UseManualTime()
          ->Iterations(4)
          ->Unit(benchmark::kMillisecond);
    }
  }
}

const int registered = (register_all(), 0);

}  // namespace
