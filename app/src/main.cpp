// The program Pelko: the start over this system's parts.

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "pelko/app/base.hpp"
#include "pelko/app/commands.hpp"
#include "pelko/app/entry.hpp"
#include "pelko/app/gtk_shell.hpp"
#include "pelko/app/runtime.hpp"
#include "pelko/base/random.hpp"
#include "pelko/core/install.hpp"
#include "pelko/core/system_look.hpp"
#include "pelko/core/system_service.hpp"
#include "pelko/os/files.hpp"
#include "pelko/os/folders.hpp"
#include "process_parts.hpp"

namespace pelko::app {
namespace {

// The GTK shell as the start runs it.
class GtkRunnable final : public RunnableShell {
 public:
  explicit GtkRunnable(std::unique_ptr<gtk::GtkShell> shell) : shell_(std::move(shell)) {}
  gtk::GtkShell& gtk() { return *shell_; }
  WindowHost& windows() override { return shell_->windows(); }
  MainQueue& main_queue() override { return shell_->main_queue(); }
  EventBus& events() override { return shell_->events(); }
  Tray& tray() override { return shell_->tray(); }
  GlobalShortcut& global_shortcut() override { return shell_->global_shortcut(); }
  SingleInstance& single_instance() override { return shell_->single_instance(); }
  void exit(int code) override { shell_->exit(code); }
  int run() override { return shell_->run(); }

 private:
  std::unique_ptr<gtk::GtkShell> shell_;
};

// The relay's own certificate authority when the build names one: the relay client trusts it
// besides the system's, and the web views accept it for the web application's host.
std::optional<std::filesystem::path> relay_ca() {
  if (kRelayCa.empty()) return std::nullopt;
  return std::filesystem::path(kRelayCa);
}

void trust_relay_ca(gtk::GtkShell& shell) {
  const std::optional<std::filesystem::path> file = relay_ca();
  if (!file) return;
  constexpr std::size_t kPemCap = 1 << 20;
  const auto pem = os::read_file(*file, kPemCap);
  const std::optional<RemoteOrigin> origin = parse_https_origin(kBase);
  ShellResult trusted = std::unexpected("it cannot be read");
  if (pem && origin) {
    trusted = shell.allow_certificate(std::string(pem->begin(), pem->end()), origin->host);
  }
  if (!trusted) {
    std::cerr << "the relay's certificate " << file->string()
              << " is not trusted: " << trusted.error() << std::endl;
  }
}

// The page commands of the shell, answered by invoke_handler.
gtk::CommandHandler page_commands(CommandParts parts) {
  return [parts = std::move(parts)](gtk::CommandCall call, gtk::CommandResponder respond) {
    invoke_handler(
        parts, call.command, call.body,
        CommandCaller{.window = call.window, .webview = call.webview, .origin = call.origin},
        Responder([respond = std::move(respond)](CommandAnswer answer) mutable {
          if (answer) {
            respond(answer->dump(-1, ' ', true));
          } else {
            respond(std::unexpected(std::move(answer.error())));
          }
        }));
  };
}

int start(int argc, char** argv) {
  restart_with_thread_limit(argv);

  std::error_code error;
  const std::filesystem::path cwd = std::filesystem::current_path(error);
  // Lives until the process ends: command jobs may still run when the event loop is over.
  auto* runtime = new AsyncRuntime;
  const AppContext* shell_context = nullptr;
  GtkRunnable* shell = nullptr;

  StartParts parts{
      .arguments = std::vector<std::string>(argv, argv + argc),
      .cwd = cwd.string(),
      .base = std::string(kBase),
      .setup_main =
          [](std::string_view version, std::span<const std::string> arguments) {
            return core::setup_main(version, arguments);
          },
      .open_shell = [&](const AppContext& context)
          -> std::expected<std::unique_ptr<RunnableShell>, std::string> {
        auto made = gtk::make_gtk_shell(
            gtk::GtkShellOptions{.context = &context, .random = &base::system_random()});
        if (!made) return std::unexpected(made.error());
        trust_relay_ca(**made);
        auto runnable = std::make_unique<GtkRunnable>(std::move(*made));
        shell_context = &context;
        shell = runnable.get();
        return runnable;
      },
      .on_handle =
          [&](const AppHandle& handle) {
            shell->gtk().set_command_handler(page_commands(
                CommandParts{.context = *shell_context, .handle = handle, .runtime = *runtime}));
          },
      .watch_stop = watch_stop_signals,
      .setup =
          SetupInputs{
              .environment = process_environment(),
              .local_folder = os::system_folders().local_folder(),
              .host_name = host_name(),
              .look_worker = core::system_look_worker,
              .run_service =
                  [](core::ServiceConfig config, base::Receiver<core::AppMsg> commands,
                     core::ServiceEventHandler on_event) {
                    core::service_loop(std::move(config), std::move(commands), std::move(on_event),
                                       core::RelayOptions{.extra_ca_file = relay_ca()});
                  },
          },
  };
  return app_main(std::move(parts));
}

}  // namespace
}  // namespace pelko::app

int main(int argc, char** argv) {
  const int code = pelko::app::start(argc, argv);
  // Detached threads (service, look, writer, downloads) may still run: end without running the
  // destructors of statics they use.
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(code);
}
