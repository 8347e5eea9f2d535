#pragma once

// The window shell on Linux: GTK 3 windows holding WebKitGTK web views on X11, an Ayatana
// indicator for the tray, an X11 key grab for the global shortcut and a Unix socket for the
// single instance. This header is free of GTK types; the backend is the app_gtk target.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pelko/app/context.hpp"
#include "pelko/app/shell.hpp"
#include "pelko/base/random.hpp"

namespace pelko::app::gtk {

// One page command as it reached the shell: checked for method and Origin, not yet for access.
struct CommandCall {
  std::string command;
  std::string body;     // the request body as sent: the argument object as JSON, or "null"
  std::string window;   // the label of the calling web view's window
  std::string webview;  // the calling web view's label (one web view per window: the same)
  std::string origin;   // the calling frame's Origin header
};

// A command's answer: JSON text that resolves the page's promise, or the refusal text that
// rejects it.
using CommandAnswer = std::expected<std::string, std::string>;

// Answers one command, once, from any thread. An answer for a web view that has gone is dropped.
// A responder dropped without answering refuses the call with "the command gave no answer".
class CommandResponder {
 public:
  struct Target;
  explicit CommandResponder(std::shared_ptr<Target> target);
  ~CommandResponder();
  CommandResponder(CommandResponder&&) noexcept;
  CommandResponder& operator=(CommandResponder&&) noexcept;
  CommandResponder(const CommandResponder&) = delete;
  CommandResponder& operator=(const CommandResponder&) = delete;

  void operator()(CommandAnswer answer);

 private:
  std::shared_ptr<Target> target_;
};

// Runs on the main thread for every command request that passed the method and Origin checks.
using CommandHandler = std::function<void(CommandCall call, CommandResponder respond)>;

struct GtkShellOptions {
  // The pages, their policy and the icon; must outlive the shell.
  const AppContext* context = nullptr;
  // Nonces of the served pages; must outlive the shell.
  base::Random* random = nullptr;
  CommandHandler on_command{};
  // Where the tray icon and, without $XDG_RUNTIME_DIR, the instance socket go. Empty: the
  // user's runtime folder.
  std::string runtime_dir{};
};

class GtkShell : public Shell {
 public:
  // Runs the event loop on the calling thread (the one that made the shell) until exit().
  virtual int run() = 0;
  // Replaces the command handler. Main thread only.
  virtual void set_command_handler(CommandHandler handler) = 0;
  // Accepts this certificate (PEM) for `host` in every web view: for tests on loopback.
  virtual ShellResult allow_certificate(std::string_view pem, std::string_view host) = 0;
};

// Starts GTK on X11 (no other backend) with the web process sandbox on. The calling thread
// becomes the main thread. Fails when no X display can be opened.
std::expected<std::unique_ptr<GtkShell>, std::string> make_gtk_shell(GtkShellOptions options);

}  // namespace pelko::app::gtk
