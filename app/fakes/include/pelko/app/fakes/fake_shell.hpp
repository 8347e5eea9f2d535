#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelko/app/fakes/call_log.hpp"
#include "pelko/app/fakes/fake_window_host.hpp"
#include "pelko/app/shell.hpp"

// Recording fakes of the shell's facilities other than the windows, and a whole fake shell.
// Each records its calls in order (CallLog) and fails the calls a test names.
namespace pelko::app {

// Jobs wait until the test runs them. Line: "post". A failed post gives false and drops the job.
class FakeMainQueue final : public MainQueue, public CallLog {
 public:
  bool post(std::move_only_function<void()> job) override;

  // Runs the queued jobs in the order queued, and those they queue, until none is left, on the
  // calling thread. Gives how many ran.
  std::size_t run_pending();
  std::size_t pending() const;
  // The event loop ends: what is queued is dropped, and every later post gives false.
  void end();

 private:
  mutable std::mutex mutex_;
  std::deque<std::move_only_function<void()>> jobs_;
  bool ended_ = false;
};

struct ListenCall {
  std::string webview{};
  std::string event{};
  std::uint64_t handle = 0;
  friend bool operator==(const ListenCall&, const ListenCall&) = default;
};

struct Emission {
  std::string event{};
  nlohmann::json payload{};
  friend bool operator==(const Emission&, const Emission&) = default;
};

// Lines: "listen <webview> <event> <handle>", "emit <event>". Only calls that succeed appear in
// listens() and emissions().
class FakeEventBus final : public EventBus, public CallLog {
 public:
  ShellResult listen(std::string_view webview, std::string_view event,
                     std::uint64_t handle) override;
  ShellResult emit(std::string_view event, const nlohmann::json& payload) override;

  std::vector<ListenCall> listens() const;
  std::vector<Emission> emissions() const;

 private:
  mutable std::mutex mutex_;
  std::vector<ListenCall> listens_;
  std::vector<Emission> emissions_;
};

// Line: "build". A failed build shows nothing.
class FakeTray final : public Tray, public CallLog {
 public:
  ShellResult build(TraySpec spec, TrayMenuHandler on_menu) override;

  // What the shown tray holds; nothing before a build succeeded.
  std::optional<TraySpec> spec() const;
  // Plays a click on the menu item `id`; false when no tray is shown.
  bool click(std::string_view id);

 private:
  mutable std::mutex mutex_;
  std::optional<TraySpec> spec_;
  TrayMenuHandler on_menu_;
};

// Line: "register <accelerator>". A failed registration keeps nothing.
class FakeGlobalShortcut final : public GlobalShortcut, public CallLog {
 public:
  ShellResult register_shortcut(std::string_view accelerator, ShortcutHandler handler) override;

  // The registered combination; nothing before a registration succeeded.
  std::optional<std::string> registered() const;
  // Plays the combination going down or up; false when none is registered.
  bool play(ShortcutState state);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> accelerator_;
  ShortcutHandler handler_;
};

struct HandedOver {
  std::vector<std::string> args{};
  std::string cwd{};
  friend bool operator==(const HandedOver&, const HandedOver&) = default;
};

// Line: "claim". Claims as the first instance unless `other_running` is set, in which case the
// claim's arguments are kept in handed_over() and the answer is handed_over.
class FakeSingleInstance final : public SingleInstance, public CallLog {
 public:
  // Set it before claiming.
  bool other_running = false;

  std::expected<InstanceClaim, std::string> claim(const std::vector<std::string>& args,
                                                  std::string_view cwd,
                                                  SecondStartHandler handler) override;

  std::vector<HandedOver> handed_over() const;
  // Plays a later start of the program: runs the handler of the first claim on the calling
  // thread. False when this process has not claimed as the first instance.
  bool play_second_start(std::vector<std::string> args, std::string cwd);

 private:
  mutable std::mutex mutex_;
  std::vector<HandedOver> handed_over_;
  SecondStartHandler handler_;
};

// A whole shell of fakes, with one application handle. Line: "exit <code>".
class FakeShell final : public Shell, public CallLog {
 public:
  FakeWindowHost window_host;
  FakeMainQueue queue;
  FakeEventBus bus;
  FakeTray tray_icon;
  FakeGlobalShortcut shortcut;
  FakeSingleInstance instance;
  // Copy it for the code under test; every copy shares one App record.
  AppHandle handle{*this};

  WindowHost& windows() override { return window_host; }
  MainQueue& main_queue() override { return queue; }
  EventBus& events() override { return bus; }
  Tray& tray() override { return tray_icon; }
  GlobalShortcut& global_shortcut() override { return shortcut; }
  SingleInstance& single_instance() override { return instance; }
  void exit(int code) override;

  // The codes exit was called with, in order.
  std::vector<int> exit_codes() const;

 private:
  mutable std::mutex mutex_;
  std::vector<int> exit_codes_;
};

}  // namespace pelko::app
