/*
 * Answers chat requests with a local model on one detached thread, which the first request starts
 * and which keeps the model loaded between jobs. writer_answer checks a request on the caller's
 * thread, queues it with its own stop flag and reply channel, then blocks until a reply comes or
 * that channel closes. The writer thread takes jobs in order, loads the model when it holds none
 * and drops it after an idle spell. Callers share WriterState: the job channel and its generation
 * under thread_mutex, the stop flag stored last under stop_mutex. writer_prepare fetches a missing
 * model on a detached thread of its own.
 */
#include "pelko/core/writer.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "pelko/base/log.hpp"
#include "pelko/base/utf8.hpp"
#include "pelko/engine/tok.hpp"
#include "pelko/os/files.hpp"
#include "pelko/os/thread_name.hpp"

namespace pelko::core {

const std::string_view kToolModelBase = PELKO_TOOL_MODEL_BASE;

namespace {

constexpr std::string_view kTooMuch = "That is more than the model can read at once.";
constexpr std::string_view kNothing = "There is nothing to answer.";
constexpr std::string_view kNotReady = "The model isn't ready on this PC.";
constexpr std::string_view kStopped = "The engine stopped; please try again.";

constexpr std::size_t kMaxRequestBytes = 49'152;
constexpr std::size_t kMaxTurns = 200;
// The ceiling for token_limit; a request can ask for fewer tokens but not for more.
constexpr std::uint64_t kMaxTokens = 384;
// The engine's context holds 4,096 tokens and needs one free place to write the first token;
// a prompt that leaves none would come back empty as if answered.
constexpr std::uint64_t kMaxPromptTokens = 4'094;

// A thread the program relies on could not be started: nothing sound is left to do.
[[noreturn]] void fail_to_spawn() {
  // _Exit runs no destructors or exit handlers and need not flush streams, so the message is
  // flushed first.
  std::fputs("failed to spawn thread\n", stderr);
  std::fflush(stderr);
  std::_Exit(101);
}

// Nobody joins the thread, so the body must own or share everything it touches. The catch covers
// only the start of the thread; an exception that leaves the body ends the program.
template <class F>
void start_detached(F body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    fail_to_spawn();
  }
}

class EngineModel final : public WriterModel {
 public:
  explicit EngineModel(engine::Engine engine) : engine_(std::move(engine)) {}
  std::uint64_t prompt_tokens(std::string_view prompt) override {
    return engine::tokenize(engine_.tokenizer, prompt).size();
  }
  std::expected<engine::GenerateResult, std::string> generate(
      std::string_view prompt, const engine::GenerateOptions& options) override {
    return engine::engine_generate(engine_, prompt, options);
  }

 private:
  engine::Engine engine_;
};

class EngineWriter final : public WriterEngine {
 public:
  explicit EngineWriter(engine::KernelLevel (*level)()) : level_(level) {}
  engine::KernelLevel level() const override { return level_(); }
  std::expected<std::unique_ptr<WriterModel>, std::string> load(const std::filesystem::path& model,
                                                                std::uint64_t threads) override {
    auto loaded = engine::engine_load(model, threads);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return std::make_unique<EngineModel>(std::move(*loaded));
  }

 private:
  engine::KernelLevel (*level_)();
};

// Counts text only, not roles or the number of turns, which is why writer_answer limits the turns
// separately. A blank grammar still counts here.
std::size_t request_bytes(const WriterRequest& request) {
  std::size_t bytes = request.system.size();
  for (const engine::ChatMessage& turn : request.turns) bytes += turn.content.size();
  if (request.grammar) bytes += request.grammar->size();
  return bytes;
}

// Half the logical processors, 1 to 4; 2 when the count is unknown.
std::uint64_t thread_count(const os::SystemFigures& figures) {
  // 16 processors give 8, held to 4; a single one gives 0, raised to 1.
  const unsigned processors = figures.processor_count();
  if (processors == 0) return 2;
  return std::clamp<std::uint64_t>(processors / 2, 1, 4);
}

// Makes the calibration file hold `data` unless it already does; a failed write only leaves
// the engine to calibrate by itself.
void refresh_calibration(const std::filesystem::path& file, const std::vector<std::uint8_t>& data) {
  const auto held = os::read_file(file, data.size());
  if (held && *held == data) return;
  // The new bytes go to a neighbouring file that then takes the target's place, so a write that
  // fails midway leaves the old file as it was.
  std::filesystem::path part = file;
  part += ".part";
  if (os::write_private_file(part, data) && os::replace_file(part, file)) return;
  std::error_code ignored;
  std::filesystem::remove(part, ignored);
}

engine::GenerateOptions generate_options(const WriterRequest& request,
                                         std::shared_ptr<const std::atomic<bool>> stop,
                                         const base::Clock& clock) {
  engine::GenerateOptions options;
  // A grammar of nothing but white space counts as none and gets the free-text settings below.
  const bool grammar = request.grammar && !base::utf8_trim(*request.grammar).empty();
  if (grammar) options.grammar = request.grammar;
  // A limit of 0 becomes 1 and a limit of 1,000 becomes 384.
  options.max_tokens = std::clamp<std::uint64_t>(request.token_limit, 1, kMaxTokens);
  options.temperature = grammar ? 0.0f : 0.3f;
  options.repeat_penalty = grammar ? 1.0f : 1.1f;
  // A clock set before 1970 gives a negative time; the seed is then 1 instead of a huge wrapped
  // number.
  const std::int64_t wall = clock.wall_now_ns();
  options.seed = wall < 0 ? 1 : static_cast<std::uint64_t>(wall);
  options.stop = std::move(stop);
  return options;
}

// Runs on the writer thread. The limit applies to the finished chat prompt, not to the raw text:
// 4,094 tokens pass, 4,095 are refused before any generation.
WriterReply answer_job(WriterModel& model, const WriterJob& job, const base::Clock& clock) {
  const std::string prompt = engine::engine_chat_prompt(job.request.system, job.request.turns);
  if (model.prompt_tokens(prompt) > kMaxPromptTokens) return std::unexpected(std::string(kTooMuch));
  auto generated = model.generate(prompt, generate_options(job.request, job.stop, clock));
  if (!generated) return std::unexpected(std::move(generated.error()));
  return WriterResult{std::string(base::utf8_trim(generated->text)), generated->read,
                      generated->wrote, generated->ms_read, generated->ms_write};
}

// The writer thread: serves jobs in order until the job channel closes, loading the engine for
// the first job after a start or an idle drop. Dropping the channel's receiver on any way out
// closes the reply channels of the jobs still queued, so their waiters answer that the engine
// stopped.
void writer_thread(base::Receiver<WriterJob> jobs, std::filesystem::path model_path,
                   std::shared_ptr<const WriterConfig> config) {
  os::name_this_thread("writer");
  // Null means that the next job has to load the model first.
  std::unique_ptr<WriterModel> loaded;
  try {
    while (true) {
      // A timeout only frees the model: the thread lives on with its channel open, so the
      // generation in WriterState stays valid. Any other error means that no more jobs can come.
      auto job = jobs.recv_for(config->idle, *config->clock);
      if (!job) {
        if (job.error() != base::RecvError::timeout) return;
        loaded.reset();
        continue;
      }
      if (!loaded) {
        // Done before each load, so a file changed or removed since the last one is put right. An
        // empty calibration leaves the file alone.
        if (!config->calibration.empty()) {
          refresh_calibration(engine::engine_slots_path(model_path, config->model.size),
                              config->calibration);
        }
        auto made = config->engine->load(model_path, thread_count(*config->figures));
        // The caller gets the load error and the model stays null, so the next job tries the load
        // again.
        if (!made) {
          (void)job->reply.send(std::unexpected(std::move(made.error())));
          continue;
        }
        loaded = std::move(*made);
      }
      (void)job->reply.send(answer_job(*loaded, *job, *config->clock));
    }
  } catch (const std::exception& fault) {
    base::logger("core::writer")->error("the writer thread ended: {}", fault.what());
  } catch (...) {
    base::logger("core::writer")->error("the writer thread ended on an unknown fault");
  }
}

// Forgets the writer thread of `generation` unless a newer one has taken its place.
void forget_thread(WriterState& state, std::uint64_t generation) {
  // If a caller of generation 1 wakes after another has started generation 2, the numbers differ
  // and the newer thread is kept.
  std::lock_guard lock(state.thread_mutex);
  if (state.thread && state.thread->generation == generation) state.thread.reset();
}

}  // namespace

std::shared_ptr<WriterEngine> engine_writer(engine::KernelLevel (*level)()) {
  return std::make_shared<EngineWriter>(level);
}

WriterState::WriterState(WriterConfig config)
    : config(std::make_shared<const WriterConfig>(std::move(config))) {}

WriterReply writer_answer(WriterState& state, WriterRequest request) {
  const WriterConfig& config = *state.config;
  if (request_bytes(request) > kMaxRequestBytes || request.turns.size() > kMaxTurns) {
    return std::unexpected(std::string(kTooMuch));
  }
  // The last turn must be one that the model can reply to, so a conversation ending with the
  // assistant is refused.
  if (request.turns.empty() || request.turns.back().role == engine::ChatRole::kAssistant) {
    return std::unexpected(std::string(kNothing));
  }
  if (config.engine->level() != engine::kLevelAvx512) {
    return std::unexpected(std::string(kNotReady));
  }
  if (!models_present(config.model_folder, std::span(&config.model, 1))) {
    return std::unexpected(std::string(kNotReady));
  }

  // Each job has its own flag, so a stop meant for an earlier answer can't cancel this one.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [reply_sender, reply] = base::make_channel<WriterReply>();
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state.thread_mutex);
    if (!state.thread) {
      auto [jobs, receiver] = base::make_channel<WriterJob>();
      // The thread takes its own path and a share of the config, never a reference to the state,
      // so it can outlive the state.
      start_detached([receiver = std::move(receiver),
                      path = config.model_folder / config.model.name,
                      shared = state.config]() mutable {
        writer_thread(std::move(receiver), std::move(path), std::move(shared));
      });
      state.thread = WriterState::Thread{std::move(jobs), ++state.generations};
    }
    generation = state.thread->generation;
    auto sent =
        state.thread->jobs.send(WriterJob{std::move(request), stop, std::move(reply_sender)});
    // A failed send means that the thread has dropped its receiver. It is forgotten under the same
    // lock, and the next request starts a new one.
    if (!sent) {
      state.thread.reset();
      return std::unexpected(std::string(kStopped));
    }
  }
  {
    std::lock_guard lock(state.stop_mutex);
    state.stop = stop;
  }

  // Waits with no lock held, so that writer_stop and other requests can get through meanwhile.
  auto answer = reply.recv();
  if (answer) return std::move(*answer);
  forget_thread(state, generation);
  return std::unexpected(std::string(kStopped));
}

// True only when this call started a download; false when the processor level doesn't fit, the
// model is already there or a download is running.
bool writer_prepare(const std::shared_ptr<WriterState>& state) {
  const WriterConfig& config = *state->config;
  if (config.engine->level() != engine::kLevelAvx512) return false;
  if (models_present(config.model_folder, std::span(&config.model, 1))) return false;
  if (std::holds_alternative<DownloadGetting>(download_state(state->download))) return false;
  // The copied shared pointer keeps the state alive until the download ends.
  start_detached([state] {
    const WriterConfig& c = *state->config;
    fetch_download(state->download, c.model_folder, c.download_base, download_url,
                   std::span(&c.model, 1), c.curl);
  });
  return true;
}

// Raises the flag and returns at once; the waiting writer_answer still delivers whatever reply the
// job gives.
void writer_stop(WriterState& state) {
  std::lock_guard lock(state.stop_mutex);
  state.stop->store(true);
}

}  // namespace pelko::core
