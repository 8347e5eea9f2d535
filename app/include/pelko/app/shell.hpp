#pragma once

// What the desktop shell's logic needs of a window shell: windows found by label, a main-thread
// job queue, page events, the tray, one global shortcut and one instance per user, reached
// through the application handle. Free of platform types; the Linux backend lives in src/gtk/,
// recording fakes in app_fakes.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pelko::app {

class App;

// A colour with 8 bits per channel; alpha 255 is opaque.
struct Rgba {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// Sizes and positions in logical pixels: physical pixels divided by the monitor's scale.
struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
  friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};

// A remote page: an absolute https address.
struct RemotePage {
  std::string url{};
  friend bool operator==(const RemotePage&, const RemotePage&) = default;
};

// One of the application's embedded pages, by file name ("phone.html").
struct AppPage {
  std::string path{};
  friend bool operator==(const AppPage&, const AppPage&) = default;
};

enum class Theme { system, light, dark };

// Every setting of one window and its web view. The defaults are the shell's own.
struct WindowSpec {
  std::string label{};
  std::variant<RemotePage, AppPage> content{};
  std::string title{};
  LogicalSize inner_size{};
  std::optional<LogicalSize> min_inner_size{};
  // Nothing: wherever the desktop puts it.
  std::optional<LogicalPosition> position{};
  bool resizable = true;
  bool maximisable = true;
  bool decorated = true;
  bool always_on_top = false;
  bool in_taskbar = true;
  // Whether the window, and its web view, take the keyboard focus when the window appears.
  bool focus_window = true;
  bool focus_webview = true;
  std::optional<Rgba> window_background{};
  std::optional<Rgba> webview_background{};
  Theme theme = Theme::system;
  // Runs in the top frame only, at the start of every document, before the page's own scripts.
  std::optional<std::string> init_script{};
  friend bool operator==(const WindowSpec&, const WindowSpec&) = default;
};

// The platform's handle of a window, opaque to the shell's logic. Valid while the window lives.
struct NativeWindow {
  std::uintptr_t value = 0;
  friend bool operator==(const NativeWindow&, const NativeWindow&) = default;
};

// The monitor that holds the desktop point (0, 0).
struct PrimaryMonitor {
  std::uint32_t physical_width = 0;
  double scale = 1.0;
  friend bool operator==(const PrimaryMonitor&, const PrimaryMonitor&) = default;
};

enum class WindowEvent {
  close_requested,  // the user (or close()) asks the window to close; the handler may prevent it
  destroyed,        // the window is gone; its label is free again
};

enum class EventAnswer { proceed, prevent_close };

// Called on the main thread for every event of every window. Only close_requested reads the
// answer: prevent_close keeps the window.
using WindowEventHandler = std::function<EventAnswer(std::string_view label, WindowEvent event)>;

// Every error below is a finished sentence that a caller may drop or pass on to a page.
using ShellResult = std::expected<void, std::string>;

// The windows of the program, each holding one web view, found by their labels.
//
// Every method may be called from any thread. On the main thread it runs at once; from another
// thread the backend carries the request to the main thread and waits for its result, so such a
// caller must not hold a lock that main-thread code may wait for. Once the event loop has ended
// every request fails.
class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // Whether a window with this label exists now. The answer may be out of date as soon as it is
  // given (the user may close a window); a later request then fails.
  virtual bool has_window(std::string_view label) = 0;

  // Makes a window with its web view from `spec` and shows it. Fails when the label is taken or
  // the platform cannot make the window; nothing is left behind then.
  virtual ShellResult create_window(const WindowSpec& spec) = 0;

  // Requests to an existing window; each fails when no window has the label.
  virtual ShellResult show(std::string_view label) = 0;
  virtual ShellResult unminimise(std::string_view label) = 0;
  virtual ShellResult focus(std::string_view label) = 0;
  virtual ShellResult hide(std::string_view label) = 0;
  // Closes the window as the user would: close_requested goes to the event handler first, and
  // unless it prevents the close the window is destroyed (then destroyed goes to the handler).
  virtual ShellResult close(std::string_view label) = 0;

  // Queues the script for the window's web view. Success means it was queued; its own outcome
  // is not reported.
  virtual ShellResult evaluate_script(std::string_view label, std::string_view script) = 0;

  // The window's platform handle, for platform-only styling (set_window_attribute).
  virtual std::expected<NativeWindow, std::string> native_window(std::string_view label) = 0;

  // Sets one 4-byte attribute of the window's frame, where the platform has such attributes.
  // A platform without them answers success and changes nothing.
  virtual ShellResult set_window_attribute(NativeWindow window, std::uint32_t attribute,
                                           std::uint32_t value) = 0;

  // The primary monitor, nothing when the platform reports none, an error when asking failed.
  virtual std::expected<std::optional<PrimaryMonitor>, std::string> primary_monitor() = 0;

  // The one handler of window events. Set on the main thread before the first window is made;
  // a later call replaces it.
  virtual void set_event_handler(WindowEventHandler handler) = 0;
};

// Jobs for the main thread.
class MainQueue {
 public:
  virtual ~MainQueue() = default;

  // Queues `job` to run on the main thread after every job queued before it. Callable from any
  // thread, the main one included (the job then runs later, never inside post). Gives false
  // once the event loop has ended: the job is dropped without running.
  virtual bool post(std::move_only_function<void()> job) = 0;
};

// Application-wide events for the pages.
class EventBus {
 public:
  virtual ~EventBus() = default;

  // Registers the page callback `handle` of web view `webview` for `event`. Called on the main
  // thread by the page command that subscribes. The backend forgets a web view's handles when it
  // loads another document or ends.
  virtual ShellResult listen(std::string_view webview, std::string_view event,
                             std::uint64_t handle) = 0;

  // Delivers `payload` to every handle listening for `event`, on the main thread. Callable from
  // any thread; returns once the delivery is queued. Fails once the event loop has ended.
  virtual ShellResult emit(std::string_view event, const nlohmann::json& payload) = 0;
};

struct TrayItem {
  std::string id{};
  std::string text{};
  friend bool operator==(const TrayItem&, const TrayItem&) = default;
};

struct TraySpec {
  std::vector<std::uint8_t> icon_png{};
  // Shown as the icon's title or tooltip, as the platform has it.
  std::string title{};
  // The menu's items, enabled, in this order.
  std::vector<TrayItem> items{};
  friend bool operator==(const TraySpec&, const TraySpec&) = default;
};

// Called on the main thread with the id of the clicked menu item.
using TrayMenuHandler = std::function<void(std::string_view item_id)>;

// The icon in the system tray.
class Tray {
 public:
  virtual ~Tray() = default;

  // Shows the icon with its menu for the rest of the program. Main thread only, once. Fails
  // with the first error of the icon, an item or the menu; nothing is shown then.
  virtual ShellResult build(TraySpec spec, TrayMenuHandler on_menu) = 0;
};

enum class ShortcutState { pressed, released };

// Called on the main thread with the shortcut as registered and whether it went down or up.
using ShortcutHandler = std::function<void(std::string_view accelerator, ShortcutState state)>;

// A key combination that reaches the program whichever window has the focus.
class GlobalShortcut {
 public:
  virtual ~GlobalShortcut() = default;

  // Registers `accelerator` ("Ctrl+Alt+Escape") with `handler`. Main thread only. Fails with the
  // reason when another program holds the combination or the platform cannot take it; the
  // program then runs without it.
  virtual ShellResult register_shortcut(std::string_view accelerator, ShortcutHandler handler) = 0;
};

// A later start's command line (without the program name) and working folder.
using SecondStartHandler = std::function<void(std::vector<std::string> args, std::string cwd)>;

enum class InstanceClaim {
  first,        // this process is the instance; later starts reach its handler
  handed_over,  // another instance runs and has this start's arguments; end with exit code 0
};

// One running instance per user.
class SingleInstance {
 public:
  virtual ~SingleInstance() = default;

  // Claims the instance for this user, on the main thread before the event loop runs. When
  // another instance holds it, hands it `args` and `cwd` and answers handed_over. Otherwise
  // `handler` runs on this process's main thread for every later start. Fails when neither can
  // be done.
  virtual std::expected<InstanceClaim, std::string> claim(const std::vector<std::string>& args,
                                                          std::string_view cwd,
                                                          SecondStartHandler handler) = 0;
};

// A window shell backend: its facilities and its event loop's end.
class Shell {
 public:
  virtual ~Shell() = default;
  virtual WindowHost& windows() = 0;
  virtual MainQueue& main_queue() = 0;
  virtual EventBus& events() = 0;
  virtual Tray& tray() = 0;
  virtual GlobalShortcut& global_shortcut() = 0;
  virtual SingleInstance& single_instance() = 0;
  // Asks the event loop to end; the loop then returns `code`. Callable from any thread.
  virtual void exit(int code) = 0;
};

// The application handle: the shell's facilities and, once set-up has made it, the App record.
// Cheap to copy; copies share the record. The shell must outlive every use of a copy.
class AppHandle {
 public:
  explicit AppHandle(Shell& shell);

  WindowHost& windows() const { return shared_->shell.windows(); }
  MainQueue& main_queue() const { return shared_->shell.main_queue(); }
  EventBus& events() const { return shared_->shell.events(); }
  Tray& tray() const { return shared_->shell.tray(); }
  GlobalShortcut& global_shortcut() const { return shared_->shell.global_shortcut(); }
  SingleInstance& single_instance() const { return shared_->shell.single_instance(); }
  void exit(int code) const { shared_->shell.exit(code); }

  // The record, from set-up on; null before. Any thread.
  std::shared_ptr<App> app() const;
  // Hands the record over, once: a later call, or a null record, changes nothing and gives
  // false. Any thread.
  bool set_app(std::shared_ptr<App> app) const;

 private:
  struct Shared {
    explicit Shared(Shell& owner) : shell(owner) {}
    Shell& shell;
    std::mutex mutex;
    std::shared_ptr<App> app;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace pelko::app
