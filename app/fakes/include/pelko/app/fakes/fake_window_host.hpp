#pragma once

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelko/app/fakes/call_log.hpp"
#include "pelko/app/shell.hpp"

namespace pelko::app {

// One window of the fake host.
struct FakeWindow {
  WindowSpec spec{};
  NativeWindow native{};
  bool visible = true;
  bool minimised = false;
};

// A script handed to a window's web view.
struct EvaluatedScript {
  std::string label{};
  std::string script{};
  friend bool operator==(const EvaluatedScript&, const EvaluatedScript&) = default;
};

// Windows kept by label with their specs, and window events played by the test.
//
// Lines: "find <label>", "create <label>", "show <label>", "unminimise <label>",
// "focus <label>", "hide <label>", "close <label>", "evaluate <label>", "native <label>",
// "attribute <native> <attribute> <value>", "monitor". A failed call changes nothing; a failed
// find answers that there is no window.
class FakeWindowHost final : public WindowHost, public CallLog {
 public:
  // What primary_monitor answers; set it before the calls that read it.
  std::expected<std::optional<PrimaryMonitor>, std::string> monitor =
      PrimaryMonitor{.physical_width = 1920, .scale = 1.0};

  std::optional<FakeWindow> window(std::string_view label) const;
  std::vector<std::string> labels() const;
  std::vector<EvaluatedScript> evaluated() const;

  // Minimises the window as the user would; false when there is none.
  bool minimise(std::string_view label);
  // Plays an event of the platform to the handler and gives its answer. A close_requested that
  // is not prevented destroys the window, and destroyed is played after it; destroyed removes
  // the window before the handler hears of it. Without a window nothing is played; without a
  // handler the answer is proceed.
  EventAnswer play_event(std::string_view label, WindowEvent event);

  bool has_window(std::string_view label) override;
  ShellResult create_window(const WindowSpec& spec) override;
  ShellResult show(std::string_view label) override;
  ShellResult unminimise(std::string_view label) override;
  ShellResult focus(std::string_view label) override;
  ShellResult hide(std::string_view label) override;
  ShellResult close(std::string_view label) override;
  ShellResult evaluate_script(std::string_view label, std::string_view script) override;
  std::expected<NativeWindow, std::string> native_window(std::string_view label) override;
  ShellResult set_window_attribute(NativeWindow window, std::uint32_t attribute,
                                   std::uint32_t value) override;
  std::expected<std::optional<PrimaryMonitor>, std::string> primary_monitor() override;
  void set_event_handler(WindowEventHandler handler) override;

 private:
  // Records the call, then changes the window under the lock when the call does not fail.
  template <class Change>
  ShellResult on_window(std::string_view kind, std::string_view label, Change change);

  mutable std::mutex mutex_;
  std::map<std::string, FakeWindow, std::less<>> windows_;
  std::vector<EvaluatedScript> evaluated_;
  std::uintptr_t next_native_ = 1;
  WindowEventHandler handler_;
};

}  // namespace pelko::app
