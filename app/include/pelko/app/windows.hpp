#pragma once

// The shell's three windows ("main", "phone", "bar"): how each is made and brought forward, the
// main window's initialisation script and the script that hands a phone's task to the hosted
// page. Platform-free, over the window host of the application handle.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pelko/app/shell.hpp"

namespace pelko::app {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kPhoneWindow = "phone";
inline constexpr std::string_view kBarWindow = "bar";
inline constexpr double kBarWidth = 340;
inline constexpr double kBarTop = 8;

// The text of the fatal error for a `base` that is not an absolute web address.
inline constexpr std::string_view kBaseNotAnAddress = "a web address";

// Whether `base` reads as an absolute web address: a scheme, "://", then an authority of
// printable ASCII without white space.
bool is_web_address(std::string_view base);

// The windows' settings. The main window's initialisation script is made from `base`.
WindowSpec main_window_spec(std::string_view base);
WindowSpec phone_window_spec();
WindowSpec bar_window_spec(double x);

// The bar's left edge: centred on the primary monitor's full width in logical pixels; 0 without
// a monitor. A scale that is not a positive number counts as 1.
double bar_x(const std::optional<PrimaryMonitor>& monitor);

// The main window's initialisation script: in the top frame of a document whose origin is
// exactly `base`, it hands the page's local-storage "token" to signed_in whenever it changes,
// at once and every 3000 ms, and sends it again after a refusal.
std::string main_init_script(std::string_view base);

// The script that waits up to 30 s for the page's PelkoTask and calls it once with the task.
std::string page_task_script(std::uint64_t job, std::string_view text);

// The four title-bar attributes, in order; each failure is ignored.
void title_bar_style(WindowHost& windows, NativeWindow window);

// Bring "main" forward, or make it (a `base` that is not a web address ends the program).
ShellResult show_main_window(const AppHandle& app, std::string_view base);
// Bring "phone" forward, or make it.
ShellResult show_phone_window(const AppHandle& app);
// Make the bar when `show` and there is none; close it when not `show`.
ShellResult show_bar_window(const AppHandle& app, bool show);
// Bring "main" forward and hand it the task; dropped without a main window.
ShellResult run_page_task(const AppHandle& app, std::uint64_t job, std::string_view text);

}  // namespace pelko::app
