#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelko/base/channel.hpp"
#include "pelko/base/clock.hpp"
#include "pelko/core/fetch.hpp"
#include "pelko/engine/engine.hpp"
#include "pelko/engine/kernel_level.hpp"
#include "pelko/os/figures.hpp"

// The tool-calling runner: requests checked against their limits and answered one at a time, in
// order, by the thread "writer", which owns the in-process engine and drops it when idle.
namespace pelko::core {

// Where the tool-calling model is downloaded from (`download_url` with its name).
extern const std::string_view kToolModelBase;

// A loaded model as the runner uses it. Owned and used by the writer thread alone.
class WriterModel {
 public:
  virtual ~WriterModel() = default;
  // The number of tokens the model reads for `prompt`.
  virtual std::uint64_t prompt_tokens(std::string_view prompt) = 0;
  // As engine::engine_generate; the error is the engine's sentence.
  virtual std::expected<engine::GenerateResult, std::string> generate(
      std::string_view prompt, const engine::GenerateOptions& options) = 0;
};

// The engine as the runner uses it, so that tests can put a fake in its place. Safe from any
// thread.
class WriterEngine {
 public:
  virtual ~WriterEngine() = default;
  // The level of the engine's kernels on this PC; only 5 runs the model.
  virtual engine::KernelLevel level() const = 0;
  // Loads the model file with `threads` workers; the error is the engine's sentence.
  virtual std::expected<std::unique_ptr<WriterModel>, std::string> load(
      const std::filesystem::path& model, std::uint64_t threads) = 0;
};

// The engine of engine/, with its level from `level` (the engine's own kernel_level by default).
std::shared_ptr<WriterEngine> engine_writer(engine::KernelLevel (*level)() = engine::kernel_level);

// What a WriterState is made with. The writer thread keeps a share of it.
struct WriterConfig {
  std::filesystem::path model_folder;
  std::shared_ptr<WriterEngine> engine = engine_writer();
  ModelFile model = tool_model_files()[0];
  // How long the writer thread keeps the engine without a request.
  std::chrono::nanoseconds idle = std::chrono::seconds(600);
  std::shared_ptr<base::Clock> clock{std::shared_ptr<void>(), &base::system_clock()};
  std::shared_ptr<const os::SystemFigures> figures{std::shared_ptr<void>(), &os::system_figures()};
  // The calibration file's expected content; empty: the engine calibrates on its own.
  std::vector<std::uint8_t> calibration;
  // The model's download.
  std::string download_base{kToolModelBase};
  Curl curl;
};

struct WriterRequest {
  std::string system;                      // empty: none
  std::vector<engine::ChatMessage> turns;  // oldest first
  std::uint64_t token_limit = 0;           // before the runner's own limits
  std::optional<std::string> grammar;
};

struct WriterResult {
  std::string text;  // trimmed of white space at both ends
  std::uint64_t read = 0;
  std::uint64_t wrote = 0;
  double ms_read = 0;
  double ms_write = 0;
};

using WriterReply = std::expected<WriterResult, std::string>;

// What the writer thread receives for one request.
struct WriterJob {
  WriterRequest request;
  std::shared_ptr<std::atomic<bool>> stop;
  base::Sender<WriterReply> reply;
};

// The runner's state, shared by the shell and the runner's threads.
struct WriterState {
  explicit WriterState(WriterConfig config);

  const std::shared_ptr<const WriterConfig> config;
  DownloadSlot download;

  // The job channel of the writer thread believed to run, and which thread that is.
  struct Thread {
    base::Sender<WriterJob> jobs;
    std::uint64_t generation = 0;
  };
  std::mutex thread_mutex;
  std::optional<Thread> thread;   // guarded by thread_mutex
  std::uint64_t generations = 0;  // guarded by thread_mutex

  // The stop flag of the request submitted last.
  std::mutex stop_mutex;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

// Answers a request, blocking until the writer thread has (starting that thread when none runs).
// The error is a sentence for the user.
WriterReply writer_answer(WriterState& state, WriterRequest request);

// Starts the model's download on a thread of its own when this PC can run the model, the model
// is missing and no download runs. Returns whether it started one.
bool writer_prepare(const std::shared_ptr<WriterState>& state);

// Raises the stop flag of the request submitted last.
void writer_stop(WriterState& state);

}  // namespace pelko::core
