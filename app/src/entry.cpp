#include "pelko/app/entry.hpp"

#include <exception>
#include <iostream>
#include <utility>

#include "pelko/app/app.hpp"
#include "pelko/app/embedded.hpp"
#include "pelko/app/handlers.hpp"
#include "pelko/app/phone_state.hpp"
#include "pelko/app/windows.hpp"
#include "pelko/base/fatal.hpp"
#include "pelko/base/utf8.hpp"
#include "pelko/core/names.hpp"
#include "pelko/core/update.hpp"
#include "pelko/core/writer.hpp"
#include "stack_thread.hpp"

namespace pelko::app {
namespace {

// A variable's value when it is set to a non-empty, valid UTF-8 text.
std::optional<std::string> usable_text(const Environment& environment, std::string_view name) {
  std::optional<std::string> value = environment(name);
  if (!value || value->empty() || !base::utf8_valid(*value)) return std::nullopt;
  return value;
}

}  // namespace

std::expected<StartFolders, std::string> start_folders(
    const std::optional<std::filesystem::path>& local, const Environment& environment) {
  if (!local) return std::unexpected(std::string(kNoDataFolder));
  StartFolders folders;
  folders.data = *local / core::names::kIdentifier;
  const std::optional<std::string> models = usable_text(environment, "PELKO_MODELS");
  folders.models = models ? std::filesystem::path(*models) : folders.data / kModelsFolder;
  const std::optional<std::string> server = usable_text(environment, "PELKO_ENGINE");
  folders.server = server ? std::filesystem::path(*server) : *local / kServerSubfolder;
  folders.weights = folders.models / kWeightsFile;
  folders.projector = folders.models / kProjectorFile;
  folders.find_mode_file = folders.data / kFindModeFile;
  folders.update = folders.data / kUpdateFolder;
  folders.phones_file = folders.data / kPhonesFile;
  return folders;
}

std::string pc_name(const Environment& environment, std::optional<std::string> host_name) {
  if (std::optional<std::string> name = usable_text(environment, "COMPUTERNAME")) return *name;
  if (host_name && !host_name->empty() && base::utf8_valid(*host_name)) return *host_name;
  return std::string(kDefaultPcName);
}

std::vector<TrayItem> tray_items() {
  return {{"open", "Open Pelko"},
          {"phone", "Use my phone\u2026"},
          {"stop", "Stop phone control"},
          {"quit", "Quit"}};
}

std::string tray_title() { return "Pelko " + std::string(core::names::kVersion); }

void on_second_instance(const AppHandle& app, const std::vector<std::string>& /*args*/,
                        std::string_view /*cwd*/) {
  WindowHost& windows = app.windows();
  if (!windows.has_window(kMainWindow)) return;
  if (!windows.show(kMainWindow)) return;
  if (!windows.unminimise(kMainWindow)) return;
  (void)windows.focus(kMainWindow);
}

AppContext context_thread() { return context_build(embedded_assets()); }

void service_thread(base::Receiver<core::AppMsg> commands, AppHandle app,
                    core::ServiceConfig config, const ServiceRunner& run,
                    base::Sender<bool> ended) {
  try {
    run(std::move(config), std::move(commands),
        [app](core::ServiceEvent event) { on_service_event(app, std::move(event)); });
  } catch (const std::exception& error) {
    std::cerr << "the phone service ended by an error: " << error.what() << '\n';
  } catch (...) {
    std::cerr << "the phone service ended by an error\n";
  }
  (void)ended.send(true);
}

std::shared_ptr<core::WriterState> runner_state(std::filesystem::path models) {
  core::WriterConfig config;
  config.model_folder = std::move(models);
  return std::make_shared<core::WriterState>(std::move(config));
}

std::expected<SetupDone, std::string> app_setup(const AppHandle& app, SetupEnds ends,
                                                SetupInputs inputs) {
  const AppHandle service_handle = app;

  const std::expected<StartFolders, std::string> folders =
      start_folders(inputs.local_folder, inputs.environment);
  if (!folders) return std::unexpected(folders.error());

  std::shared_ptr<core::LookState> look = core::find_mode_load(
      folders->server, folders->weights, folders->projector, folders->find_mode_file);
  std::shared_ptr<core::WriterState> writer = inputs.writer(folders->models);

  auto updater = std::make_shared<core::Updater>(folders->update);

  auto record = std::make_shared<App>(
      AppShares{.look = look, .writer = std::move(writer), .update = std::move(updater)},
      std::move(ends.sender));
  app.set_app(std::move(record));

  const ShellResult shortcut = app.global_shortcut().register_shortcut(
      kShortcut, [app](std::string_view accelerator, ShortcutState state) {
        on_global_shortcut(app, accelerator, state);
      });
  if (!shortcut) std::cerr << kShortcutTaken << shortcut.error() << std::endl;

  if (const ShellResult shown = show_main_window(app, ends.base); !shown) {
    return std::unexpected(shown.error());
  }

  if (!ends.context.default_window_icon) base::fatal_error(kNoIcon);
  const std::span<const std::uint8_t> icon = ends.context.default_window_icon->png;
  auto quit_sender = std::make_shared<base::Sender<core::AppMsg>>(std::move(ends.quit_sender));
  TrayMenuHandler tray_menu = [app, quit_sender, base = ends.base](std::string_view item) {
    on_tray_menu(app, *quit_sender, base, item);
  };
  const ShellResult tray = app.tray().build(
      TraySpec{
          .icon_png = {icon.begin(), icon.end()}, .title = tray_title(), .items = tray_items()},
      tray_menu);
  if (!tray) return std::unexpected(tray.error());

  core::ServiceConfig config{
      .base = ends.base,
      .pc_name = pc_name(inputs.environment, inputs.host_name),
      .phones_path = folders->phones_file,
      .look = inputs.look_worker ? inputs.look_worker(look) : nullptr,
  };
  auto [ended_sender, ended] = base::make_channel<bool>();
  const bool started = inputs.start_thread(
      [commands = std::move(ends.commands), service_handle, config = std::move(config),
       run = std::move(inputs.run_service), ended_sender = std::move(ended_sender)]() mutable {
        service_thread(std::move(commands), service_handle, std::move(config), run,
                       std::move(ended_sender));
      });
  if (!started) base::fatal_error(kNoServiceThread);
  return SetupDone{.tray_menu = std::move(tray_menu), .service_ended = std::move(ended)};
}

int app_main(StartParts parts) {
  if (!parts.setup_main(core::names::kVersion, parts.arguments)) return 0;

  auto [sender, commands] = base::make_channel<core::AppMsg>();
  base::Sender<core::AppMsg> quit_sender = sender;

  std::optional<AppContext> context;
  std::string failure = "unknown error";
  const bool ran = run_on_stack_thread(kContextStackBytes, [&] {
    try {
      context = parts.build_context();
    } catch (const std::exception& error) {
      failure = error.what();
    } catch (...) {
    }
  });
  if (!ran) base::fatal_error(kNoContextThread);
  if (!context) base::fatal_error(std::string(kContextFailed) + failure);

  std::expected<std::unique_ptr<RunnableShell>, std::string> opened = parts.open_shell(*context);
  if (!opened) base::fatal_error(std::string(kCouldNotStart) + opened.error());
  std::unique_ptr<RunnableShell> shell = std::move(*opened);
  const AppHandle handle(*shell);

  const std::vector<std::string> later_args(
      parts.arguments.empty() ? parts.arguments.end() : parts.arguments.begin() + 1,
      parts.arguments.end());
  const std::expected<InstanceClaim, std::string> claim = handle.single_instance().claim(
      later_args, parts.cwd, [handle](std::vector<std::string> args, std::string cwd) {
        on_second_instance(handle, args, cwd);
      });
  if (!claim) base::fatal_error(std::string(kCouldNotStart) + claim.error());
  if (*claim == InstanceClaim::handed_over) return 0;
  parts.on_handle(handle);

  handle.windows().set_event_handler([handle](std::string_view label, WindowEvent event) {
    return on_window_event(handle, label, event);
  });

  std::expected<SetupDone, std::string> done =
      app_setup(handle,
                SetupEnds{.base = parts.base,
                          .sender = std::move(sender),
                          .quit_sender = std::move(quit_sender),
                          .commands = std::move(commands),
                          .context = *context},
                std::move(parts.setup));
  if (!done) base::fatal_error(std::string(kCouldNotStart) + done.error());

  parts.watch_stop([handle, menu = done->tray_menu] {
    (void)handle.main_queue().post([menu] { menu("quit"); });
  });

  const int code = shell->run();
  if (!done->service_ended.recv_for(kServiceEndWait, *parts.clock)) {
    // The service still reaches the shell through its handle: the shell stays for the rest of
    // the process, never destroyed.
    static auto* const kept = new std::vector<RunnableShell*>;
    kept->push_back(shell.release());
  }
  return code;
}

}  // namespace pelko::app
