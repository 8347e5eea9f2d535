#pragma once

// The page commands: each call is checked against the grants, its argument bytes read as one
// JSON object, then the named command runs on the window thread or on the async run time and
// answers exactly once.

#include <cstddef>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "pelko/app/command_limits.hpp"
#include "pelko/app/context.hpp"
#include "pelko/app/runtime.hpp"
#include "pelko/app/shell.hpp"
#include "pelko/core/fetch.hpp"
#include "pelko/core/service.hpp"
#include "pelko/core/writer.hpp"
#include "pelko/os/figures.hpp"

namespace pelko::app {

// A page command's answer: a JSON value, or the refusal's text.
using CommandAnswer = std::expected<nlohmann::json, std::string>;

inline constexpr std::string_view kCommandFailed = "The command failed.";
inline constexpr std::string_view kJobNotFinished = "The model's job did not finish.";
inline constexpr std::string_view kSpawnFailed = "failed to spawn thread";

// Answers one page call exactly once, from any thread. A responder dropped without answering
// refuses with kCommandFailed, so no call goes unanswered.
class Responder {
 public:
  using Sink = std::move_only_function<void(CommandAnswer)>;

  explicit Responder(Sink sink);
  Responder(Responder&& other) noexcept;
  Responder& operator=(Responder&&) = delete;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // The first answer goes to the page; any later one is ignored.
  void answer(CommandAnswer answer);
  void resolve(nlohmann::json value) { answer(std::move(value)); }
  void reject(std::string_view text) { answer(std::unexpected(std::string(text))); }
  // Whether the answer is still owed.
  explicit operator bool() const { return static_cast<bool>(sink_); }

 private:
  Sink sink_;
};

// Who calls: the window's and web view's labels and the Origin the page's request carried.
struct CommandCaller {
  std::string_view window;
  std::string_view webview;
  std::string_view origin;
};

// Starts `body` on a new, detached thread; false when no thread could be started.
using ThreadStarter = std::function<bool(std::move_only_function<void()> body)>;

// What the commands work on besides the App record, which they find through `handle`. Every
// reference must outlive every call and every task the calls start.
struct CommandParts {
  const AppContext& context;
  AppHandle handle;
  AsyncRuntime& runtime;
  // The memory figures of the phone-state record.
  const os::SystemFigures* figures = &os::system_figures();
  // How the screen model's download runs curl.
  core::Curl curl{};
  // Starts the download and update threads; a thread that cannot be started ends the program.
  ThreadStarter start_thread = core::start_detached_thread;
  // How engine_write's job asks the runner.
  std::function<core::WriterReply(core::WriterState&, core::WriterRequest)> writer_answer =
      core::writer_answer;
};

// The page-command handler: the access check first, then the command by exact name ("Command
// <name> not found" for none), its arguments, and the command. Called on the window thread;
// commands of the window thread have answered when it returns, the others answer from the async
// run time. A body that throws is refused with kCommandFailed.
void invoke_handler(const CommandParts& parts, std::string_view name, std::string_view args,
                    const CommandCaller& caller, Responder responder);

}  // namespace pelko::app
