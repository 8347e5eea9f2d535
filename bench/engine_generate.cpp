// Time to first token and generation speed of the engine on the synthetic full-size model, with
// and without a JSON grammar.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "pelko/engine/engine.hpp"
#include "pelko/engine/mem.hpp"
#include "pelko/engine/testkit/json_grammar.hpp"
#include "pelko/engine/testkit/synthetic_model.hpp"
#include "pelko/engine/testkit/temp_dir.hpp"

namespace {

using namespace pelko::engine;

constexpr std::string_view kJsonGrammar = pelko::engine::testkit::kJsonCallGrammar;

constexpr std::uint64_t kPromptTokens = 1000;
constexpr std::uint64_t kThreads = 4;

struct Loaded {
  testkit::TempDir dir;
  std::unique_ptr<Engine> engine;
  std::string prompt;  // exactly kPromptTokens tokens
};

// One engine per type mix, built on first use.
Loaded& loaded(bool common_4bit) {
  // Entries are never removed, so once both mixes have run, both engines and their model files
  // stay until exit.
  static std::map<bool, std::unique_ptr<Loaded>> cache;
  auto& slot = cache[common_4bit];
  if (slot) return *slot;
  slot = std::make_unique<Loaded>();
  const auto path = slot->dir.file("full.gguf");
  testkit::synthetic_model(testkit::full_size_spec(common_4bit)).write_file(path);
  auto engine = engine_load(path, kThreads);
  if (!engine) throw std::runtime_error(engine.error());
  slot->engine = std::make_unique<Engine>(std::move(*engine));

  std::string text;
  // Aims at 8 bytes of text for each wanted token, 8000 bytes in all. The running number makes
  // every line different.
  for (int i = 0; text.size() < 8 * kPromptTokens; ++i) {
    text += "the user said hello world and the system answered " + std::to_string(i) + ".\n";
  }
  const auto ids = tokenize(slot->engine->tokenizer, text);
  // Keeps the first 1000 ids and joins their decoded bytes into the prompt. The text must yield at
  // least that many ids, which holds as long as its tokens average no more than 8 bytes.
  for (std::uint64_t i = 0; i < kPromptTokens; ++i)
    slot->prompt += slot->engine->tokenizer.decode[ids[i]];
  return *slot;
}

void run(benchmark::State& state, bool common_4bit, bool with_grammar) {
  Loaded& l = loaded(common_4bit);
  GenerateOptions options;
  options.max_tokens = 64;
  if (with_grammar) options.grammar = std::string(kJsonGrammar);
  double ms_read = 0;
  double ms_write = 0;
  std::uint64_t read = 0;
  std::uint64_t wrote = 0;
  for (auto _ : state) {
    // Clears what the previous pass left in the notes, so that each pass has to read the whole
    // prompt again and the time to first token stays a full one.
    block_reset(l.engine->notes);
    auto result = engine_generate(*l.engine, l.prompt, options);
    if (!result) {
      state.SkipWithError(result.error().c_str());
      return;
    }
    // The counters are built from the engine's own timings, so the reset above does not enter
    // them.
    ms_read += result->ms_read;
    ms_write += result->ms_write;
    read += result->read;
    wrote += result->wrote;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ttft_ms"] = ms_read / n;
  // Total tokens over total seconds, not a mean of rates: 3000 tokens read in 6000 ms give 500 per
  // second.
  state.counters["prompt_tok/s"] = static_cast<double>(read) / (ms_read / 1000.0);
  state.counters["gen_tok/s"] = static_cast<double>(wrote) / (ms_write / 1000.0);
  // The mean answer length, which falls below max_tokens when answers end early.
  state.counters["wrote"] = static_cast<double>(wrote) / n;
}

void BM_Generate_Q8_0(benchmark::State& s) { run(s, false, false); }
void BM_Generate_Q8_0_Json(benchmark::State& s) { run(s, false, true); }
void BM_Generate_4bit(benchmark::State& s) { run(s, true, false); }
void BM_Generate_4bit_Json(benchmark::State& s) { run(s, true, true); }
BENCHMARK(BM_Generate_Q8_0)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Generate_Q8_0_Json)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Generate_4bit)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Generate_4bit_Json)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
