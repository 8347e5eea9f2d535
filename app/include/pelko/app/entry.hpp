#pragma once

// The program's start: the self-install step, the application context on its own large-stack
// thread, the window shell, the one-time set-up step (folders, App, shortcut, main window, tray,
// phone service thread) and the event loop. Every platform part comes in through StartParts, so
// the whole sequence runs on fakes in tests.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelko/app/context.hpp"
#include "pelko/app/shell.hpp"
#include "pelko/base/channel.hpp"
#include "pelko/base/clock.hpp"
#include "pelko/core/look.hpp"
#include "pelko/core/look_worker.hpp"
#include "pelko/core/service.hpp"
#include "pelko/core/writer.hpp"

namespace pelko::app {

// Reads one environment variable, as raw bytes: nothing when it is not set.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The file names start-up works out.
inline constexpr std::string_view kModelsFolder = "models";
inline constexpr std::string_view kServerSubfolder = "Programs/Ollama/lib/ollama";
inline constexpr std::string_view kWeightsFile = "UI-Venus-1.5-2B.Q4_K_M.gguf";
inline constexpr std::string_view kProjectorFile = "UI-Venus-1.5-2B.mmproj-Q8_0.gguf";
inline constexpr std::string_view kFindModeFile = "find.txt";
inline constexpr std::string_view kUpdateFolder = "update";
inline constexpr std::string_view kPhonesFile = "phones.bin";
inline constexpr std::string_view kDefaultPcName = "Your PC";
inline constexpr std::string_view kShortcut = "Ctrl+Alt+Escape";

// The fatal texts of start-up.
inline constexpr std::string_view kCouldNotStart = "Pelko couldn't start: ";
inline constexpr std::string_view kNoContextThread = "unable to create thread with 8MiB stack";
inline constexpr std::string_view kContextFailed =
    "the generated application context failed during its creation: ";
inline constexpr std::string_view kNoIcon = "the app has an icon";
inline constexpr std::string_view kNoServiceThread = "failed to spawn thread";
inline constexpr std::string_view kShortcutTaken = "Ctrl+Alt+Esc is taken: ";
inline constexpr std::string_view kNoDataFolder = "no per-user local data folder could be found.";

inline constexpr std::size_t kContextStackBytes = 8'388'608;
// How long the end of the program waits for the phone service to finish.
inline constexpr std::chrono::seconds kServiceEndWait{2};

// Every folder and file the program uses, none of them created here.
struct StartFolders {
  std::filesystem::path data;
  std::filesystem::path models;
  std::filesystem::path server;
  std::filesystem::path weights;
  std::filesystem::path projector;
  std::filesystem::path find_mode_file;
  std::filesystem::path update;
  std::filesystem::path phones_file;
  friend bool operator==(const StartFolders&, const StartFolders&) = default;
};

// The folders under the local data folder `local`; an error when there is none. PELKO_MODELS and
// PELKO_ENGINE, when set and valid UTF-8, replace the models and the server folder unchanged.
std::expected<StartFolders, std::string> start_folders(
    const std::optional<std::filesystem::path>& local, const Environment& environment);

// COMPUTERNAME when set and valid UTF-8, else the host name when there is one, else "Your PC".
std::string pc_name(const Environment& environment, std::optional<std::string> host_name);

// The four tray-menu items in their order, and the tray's title.
std::vector<TrayItem> tray_items();
std::string tray_title();

// The running program's side of a later start: shows, unminimises and focuses "main", each step
// only after the one before succeeded; errors are dropped. Nothing without a main window.
void on_second_instance(const AppHandle& app, const std::vector<std::string>& args,
                        std::string_view cwd);

// The context thread's body: the context over the embedded pages.
AppContext context_thread();

// Runs the phone service until it ends.
using ServiceRunner = std::function<void(core::ServiceConfig, base::Receiver<core::AppMsg>,
                                         core::ServiceEventHandler)>;

// The phone service thread's body: the service with `on_service_event` through `app`, then a
// note on `ended` and the handle released.
void service_thread(base::Receiver<core::AppMsg> commands, AppHandle app,
                    core::ServiceConfig config, const ServiceRunner& run, base::Sender<bool> ended);

// Starts `body` on a detached thread of the default stack size; false when it cannot.
using ThreadStarter = std::function<bool(std::move_only_function<void()> body)>;

// The tool-calling runner's initial state on the real engine, holding the models folder.
std::shared_ptr<core::WriterState> runner_state(std::filesystem::path models);

// What main hands the set-up step to own: `base`, both sending ends of the channel to the phone
// service (App's and the tray's) and its receiving end, and the context.
struct SetupEnds {
  std::string base;
  base::Sender<core::AppMsg> sender;
  base::Sender<core::AppMsg> quit_sender;
  base::Receiver<core::AppMsg> commands;
  const AppContext& context;
};

// The parts of this system the set-up step reads and starts.
struct SetupInputs {
  Environment environment;
  std::optional<std::filesystem::path> local_folder;
  std::optional<std::string> host_name;
  // Makes the service's look worker over the Find state; null, or a null worker: no Find.
  std::function<std::shared_ptr<core::LookWorker>(std::shared_ptr<core::LookState>)> look_worker;
  // Makes the tool-calling runner's state for the models folder.
  std::function<std::shared_ptr<core::WriterState>(std::filesystem::path)> writer = runner_state;
  ServiceRunner run_service;
  ThreadStarter start_thread = core::start_detached_thread;
};

// What set-up leaves for the rest of the program.
struct SetupDone {
  // The tray menu's handler, also taken by a stop signal ("quit").
  TrayMenuHandler tray_menu;
  // Gets one value when the phone service has ended.
  base::Receiver<bool> service_ended;
};

// The one-time set-up step on the main thread: folders, App, shortcut, main window, tray, and
// last the phone service thread. An error stops the start ("Pelko couldn't start: ..."); the
// missing icon and a thread that cannot start end the program (exit code 101).
std::expected<SetupDone, std::string> app_setup(const AppHandle& app, SetupEnds ends,
                                                SetupInputs inputs);

// A window shell that can run its event loop.
class RunnableShell : public Shell {
 public:
  // Runs the event loop on the calling thread until exit(code); gives the code.
  virtual int run() = 0;
};

// The program's parts, real in main and fakes in the tests.
struct StartParts {
  std::vector<std::string> arguments;  // the whole command line, the program path first
  std::string cwd;
  std::string base;
  // Self-install: true starts the application here.
  std::function<bool(std::string_view version, std::span<const std::string> arguments)> setup_main;
  // Builds the context; runs on the 8 MiB thread and may throw.
  std::function<AppContext()> build_context = context_thread;
  // Starts the window shell over the context, with its pages and commands; the error says why
  // it cannot (no display).
  std::function<std::expected<std::unique_ptr<RunnableShell>, std::string>(const AppContext&)>
      open_shell;
  // Called with the application handle once this process holds the instance, before set-up:
  // where the page commands are wired to the shell.
  std::function<void(const AppHandle&)> on_handle = [](const AppHandle&) {};
  // Called once set-up has succeeded with the tray's "quit"; a stop signal runs it.
  std::function<void(std::function<void()> quit)> watch_stop = [](auto) {};
  SetupInputs setup;
  base::Clock* clock = &base::system_clock();
};

// The program: 0 after a normal end and every decline (the installer handed over, a second
// instance), or the event loop's code. Fatal errors end the process with exit code 101. Waits
// at most kServiceEndWait for the phone service after the event loop.
int app_main(StartParts parts);

}  // namespace pelko::app
