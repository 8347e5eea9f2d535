// The tool-calling runner on the synthetic full-size 4-bit model with 4 threads: what the runner
// adds to a warm answer over engine_generate alone, and the cold answer that loads the engine,
// with and without the calibration file in place.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "pelko/core/writer.hpp"
#include "pelko/engine/engine.hpp"
#include "pelko/engine/mem.hpp"
#include "pelko/engine/testkit/synthetic_model.hpp"
#include "pelko/engine/testkit/temp_dir.hpp"
#include "pelko/os/fakes/fixed_figures.hpp"

namespace {

using namespace pelko;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kTokens = 8;
constexpr unsigned kProcessors = 8;  // the runner then uses 4 threads
// The engine-alone run loads with this count, which has to equal the runner's, or the two warm
// figures stop being comparable.
constexpr std::uint64_t kThreads = 4;

// Handed to engine_writer as a function, so both the warm and the cold runners are given the same
// fixed level.
engine::KernelLevel level_5() { return engine::kLevelAvx512; }

// The real engine, telling when a loaded model is dropped, so that cold runs do not overlap.
class DropWatched final : public core::WriterEngine {
 public:
  engine::KernelLevel level() const override { return inner_->level(); }
  std::expected<std::unique_ptr<core::WriterModel>, std::string> load(
      const std::filesystem::path& model, std::uint64_t threads) override {
    auto loaded = inner_->load(model, threads);
    if (!loaded) return std::unexpected(loaded.error());
    return std::make_unique<Model>(std::move(*loaded), drops_.first);
  }
  // Takes one message for one dropped model, so call it once per successful load, after the runner
  // holding the model is gone.
  void wait_for_drop() { (void)drops_.second.recv(); }

 private:
  class Model final : public core::WriterModel {
   public:
    Model(std::unique_ptr<core::WriterModel> inner, base::Sender<int> drops)
        : inner_(std::move(inner)), drops_(std::move(drops)) {}
    // The inner model has to go before the message is sent. Members are destroyed only after this
    // body ends, so without the reset the waiter could start the next load while the old model
    // still held its memory.
    ~Model() override {
      inner_.reset();
      (void)drops_.send(1);
    }
    std::uint64_t prompt_tokens(std::string_view prompt) override {
      return inner_->prompt_tokens(prompt);
    }
    std::expected<engine::GenerateResult, std::string> generate(
        std::string_view prompt, const engine::GenerateOptions& options) override {
      return inner_->generate(prompt, options);
    }

   private:
    std::unique_ptr<core::WriterModel> inner_;
    base::Sender<int> drops_;
  };

  std::shared_ptr<core::WriterEngine> inner_ = core::engine_writer(level_5);
  std::pair<base::Sender<int>, base::Receiver<int>> drops_ = base::make_channel<int>();
};

// The synthetic model under the tool-calling name, written once.
struct ModelFolder {
  ModelFolder() {
    model = dir.path() / std::string(core::tool_model_files()[0].name);
    engine::testkit::synthetic_model(engine::testkit::full_size_spec(true)).write_file(model);
    // The size is read back from the file just written, so the row agrees with it; cold passes the
    // same size to engine_slots_path.
    row = {core::tool_model_files()[0].name, std::filesystem::file_size(model), ""};
  }
  engine::testkit::TempDir dir;
  std::filesystem::path model;
  core::ModelFile row;
};

// Every benchmark first calls this before its timed loop, so writing the model does not count
// towards a figure.
ModelFolder& folder() {
  static ModelFolder f;
  return f;
}

core::WriterConfig config(std::shared_ptr<core::WriterEngine> engine) {
  core::WriterConfig c;
  c.model_folder = folder().dir.path();
  c.model = folder().row;
  c.engine = std::move(engine);
  c.figures = std::make_shared<os::fakes::FixedFigures>(std::nullopt, kProcessors);
  return c;
}

core::WriterRequest request() {
  core::WriterRequest r;
  r.system = "You answer requests from the page with short replies and call tools when asked to.";
  r.turns.push_back({engine::ChatRole::kUser, "What is on my screen right now? Say it briefly."});
  r.token_limit = kTokens;
  return r;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_WarmAnswerThroughTheRunner(benchmark::State& state) {
  core::WriterState writer(config(core::engine_writer(level_5)));
  // This untimed answer makes the runner load its engine, so the timed ones below start warm.
  if (!core::writer_answer(writer, request())) {
    state.SkipWithError("the runner could not answer");
    return;
  }
  double outside = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto reply = core::writer_answer(writer, request());
    const double total = ms_since(start);
    if (!reply) {
      state.SkipWithError(reply.error().c_str());
      return;
    }
    // Subtracts the engine's own reading and writing time. With a total of 50 ms, 10 ms read and
    // 38 ms written, 2 ms are added; the counter is the mean over the iterations.
    outside += total - reply->ms_read - reply->ms_write;
  }
  state.counters["outside_engine_ms"] = outside / static_cast<double>(state.iterations());
}

void BM_WarmAnswerEngineAlone(benchmark::State& state) {
  auto loaded = engine::engine_load(folder().model, kThreads);
  if (!loaded) {
    state.SkipWithError(loaded.error().c_str());
    return;
  }
  const core::WriterRequest r = request();
  const std::string prompt = engine::engine_chat_prompt(r.system, r.turns);
  engine::GenerateOptions options;
  options.max_tokens = kTokens;
  options.temperature = 0.3f;
  options.repeat_penalty = 1.1f;
  options.stop = std::make_shared<std::atomic<bool>>(false);
  (void)engine::engine_generate(*loaded, prompt, options);
  double outside = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto result = engine::engine_generate(*loaded, prompt, options);
    const double total = ms_since(start);
    if (!result) {
      state.SkipWithError(result.error().c_str());
      return;
    }
    // The same subtraction as in the runner benchmark, so the difference between the two counters
    // is the runner's share.
    outside += total - result->ms_read - result->ms_write;
  }
  state.counters["outside_engine_ms"] = outside / static_cast<double>(state.iterations());
}

// A new runner each time: the thread starts, loads the engine and answers.
void cold(benchmark::State& state, bool with_slots) {
  const auto slots = engine::engine_slots_path(folder().model, folder().row.size);
  auto engine = std::make_shared<DropWatched>();
  if (with_slots && !std::filesystem::exists(slots)) {
    {
      // The inner scope destroys this runner before the wait below, which needs its model to be
      // dropped.
      core::WriterState first(config(engine));
      (void)core::writer_answer(first, request());
    }
    // Uses up the message of the setup run. Left in the channel, it would satisfy the first timed
    // pass's wait, and each later wait would be one model behind.
    engine->wait_for_drop();
  }
  for (auto _ : state) {
    state.PauseTiming();
    // Done before every pass because the previous answer may have left a file; remove does nothing
    // when there is none.
    if (!with_slots) std::filesystem::remove(slots);
    auto writer = std::make_unique<core::WriterState>(config(engine));
    state.ResumeTiming();
    const auto reply = core::writer_answer(*writer, request());
    state.PauseTiming();
    if (!reply) {
      state.SkipWithError(reply.error().c_str());
      return;
    }
    // Unloading runs with the timer paused, and waiting for it means that the next pass does not
    // load while this model is still in memory.
    writer.reset();
    engine->wait_for_drop();
    // Pause and resume have to alternate: the next pass opens with a pause, which needs a running
    // timer.
    state.ResumeTiming();
  }
}

void BM_ColdAnswerWithSlotsFile(benchmark::State& state) { cold(state, true); }
void BM_ColdAnswerWithoutSlotsFile(benchmark::State& state) { cold(state, false); }

BENCHMARK(BM_WarmAnswerThroughTheRunner)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_WarmAnswerEngineAlone)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ColdAnswerWithoutSlotsFile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ColdAnswerWithSlotsFile)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
