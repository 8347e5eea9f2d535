/*
 * Keeps a window shell in memory: windows live in a map by label, and host requests change their
 * entries instead of a desktop. Requests pass through `record` before they touch the map, and a
 * failure it returns ends the request there. Those that need an existing window share `on_window`,
 * which looks the label up and applies a change under `mutex_`. Closing and destruction go through
 * `play_event`, which calls the stored handler and removes the window.
 */
#include "pelko/app/fakes/fake_window_host.hpp"

#include <string>

namespace pelko::app {

namespace {

std::string no_window(std::string_view label) {
  return "There is no window \"" + std::string(label) + "\".";
}

}  // namespace

// `change` runs with `mutex_` held, so it may touch the window and other guarded fields but must
// not call host methods that lock again. An unknown label is still recorded before it is refused.
template <class Change>
ShellResult FakeWindowHost::on_window(std::string_view kind, std::string_view label,
                                      Change change) {
  if (auto failed = record(kind, label); !failed) return failed;
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return std::unexpected(no_window(label));
  change(found->second);
  return {};
}

std::optional<FakeWindow> FakeWindowHost::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> FakeWindowHost::labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [label, window] : windows_) out.push_back(label);
  return out;
}

std::vector<EvaluatedScript> FakeWindowHost::evaluated() const {
  std::lock_guard lock(mutex_);
  return evaluated_;
}

// Makes no `record` call, unlike `unminimise`, so it changes the state without counting as a
// request.
bool FakeWindowHost::minimise(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return false;
  found->second.minimised = true;
  return true;
}

// An unknown label answers `proceed` without reaching the handler.
EventAnswer FakeWindowHost::play_event(std::string_view label, WindowEvent event) {
  WindowEventHandler handler;
  {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    if (found == windows_.end()) return EventAnswer::proceed;
    handler = handler_;
    // Erased before the handler runs, so a handler for `destroyed` already finds the label free.
    if (event == WindowEvent::destroyed) windows_.erase(found);
  }
  // The handler may call back into the host, so it runs without the lock.
  const EventAnswer answer = handler ? handler(label, event) : EventAnswer::proceed;
  // The nested call looks the label up again, so if the handler has already removed the window, no
  // second `destroyed` is delivered.
  if (event == WindowEvent::close_requested && answer == EventAnswer::proceed) {
    play_event(label, WindowEvent::destroyed);
  }
  return answer;
}

bool FakeWindowHost::has_window(std::string_view label) {
  // A failed record reads as "no window", even when the label exists.
  if (!record("find", label)) return false;
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

ShellResult FakeWindowHost::create_window(const WindowSpec& spec) {
  if (auto failed = record("create", spec.label); !failed) return failed;
  std::lock_guard lock(mutex_);
  if (windows_.contains(spec.label)) {
    return std::unexpected("A window \"" + spec.label + "\" exists already.");
  }
  // The number advances only past the duplicate check: with the counter at 7, a refused label
  // leaves it at 7 and the next new window gets 7.
  windows_.emplace(spec.label, FakeWindow{.spec = spec, .native = NativeWindow{next_native_++}});
  return {};
}

ShellResult FakeWindowHost::show(std::string_view label) {
  return on_window("show", label, [](FakeWindow& window) { window.visible = true; });
}

ShellResult FakeWindowHost::unminimise(std::string_view label) {
  return on_window("unminimise", label, [](FakeWindow& window) { window.minimised = false; });
}

ShellResult FakeWindowHost::focus(std::string_view label) {
  return on_window("focus", label, [](FakeWindow&) {});
}

ShellResult FakeWindowHost::hide(std::string_view label) {
  return on_window("hide", label, [](FakeWindow& window) { window.visible = false; });
}

ShellResult FakeWindowHost::close(std::string_view label) {
  // The empty change only records the request and checks the label; `mutex_` is free again before
  // `play_event` takes it. A prevented close still returns success.
  if (auto result = on_window("close", label, [](FakeWindow&) {}); !result) return result;
  play_event(label, WindowEvent::close_requested);
  return {};
}

ShellResult FakeWindowHost::evaluate_script(std::string_view label, std::string_view script) {
  return on_window("evaluate", label, [&](FakeWindow&) {
    evaluated_.push_back({std::string(label), std::string(script)});
  });
}

std::expected<NativeWindow, std::string> FakeWindowHost::native_window(std::string_view label) {
  NativeWindow native;
  if (auto result = on_window("native", label, [&](FakeWindow& window) { native = window.native; });
      !result) {
    return std::unexpected(result.error());
  }
  return native;
}

ShellResult FakeWindowHost::set_window_attribute(NativeWindow window, std::uint32_t attribute,
                                                 std::uint32_t value) {
  // Window 7, attribute 3 and value 1 are recorded as "7 3 1"; the handle is not looked up among
  // the windows.
  return record("attribute", std::to_string(window.value) + " " + std::to_string(attribute) + " " +
                                 std::to_string(value));
}

std::expected<std::optional<PrimaryMonitor>, std::string> FakeWindowHost::primary_monitor() {
  if (auto failed = record("monitor"); !failed) return std::unexpected(failed.error());
  return monitor;
}

void FakeWindowHost::set_event_handler(WindowEventHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

}  // namespace pelko::app
