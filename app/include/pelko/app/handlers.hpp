#pragma once

// What the tray menu, the global shortcut, the window events and the service's two main-thread
// jobs do. All run on the main thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "pelko/app/shell.hpp"
#include "pelko/base/channel.hpp"
#include "pelko/core/service.hpp"

namespace pelko::app {

// Shows the bar while phones are connected, closes it when none is; errors are dropped.
void bar_window_job(const AppHandle& app, std::uint64_t sessions);
// Hands a phone's task to the main page; errors are dropped.
void page_task_job(const AppHandle& app, std::string_view text, std::uint64_t job);

// "main" asked to close is hidden instead; "phone" destroyed clears the code and tells the
// service to hide it.
EventAnswer on_window_event(const AppHandle& app, std::string_view label, WindowEvent event);

// The tray menu's items: "phone", "open" (with `base`), "stop", and anything else quits: `Quit`
// on the menu's own sender, then the event loop ends with code 0.
void on_tray_menu(const AppHandle& app, base::Sender<core::AppMsg>& sender, std::string_view base,
                  std::string_view item);

// Pressed stops phone control; released does nothing.
void on_global_shortcut(const AppHandle& app, std::string_view accelerator, ShortcutState state);

}  // namespace pelko::app
