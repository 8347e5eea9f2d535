#include "pelko/app/windows.hpp"

#include <cmath>

#include "pelko/base/fatal.hpp"
#include "pelko/base/json.hpp"
#include "pelko/core/names.hpp"

namespace pelko::app {
namespace {

constexpr Rgba kBackground{246, 241, 234, 255};

// Title-bar attributes and values: light mode, caption #F6F1EA, caption text #6B6459, border
// #ECE5DA (colours as 0x00BBGGRR).
constexpr std::uint32_t kTitleBar[4][2] = {
    {20, 0x00000000}, {35, 0x00EAF1F6}, {36, 0x0059646B}, {34, 0x00DAE5EC}};

// Sends the requests in order; the first failure ends the sequence and is the result.
template <typename... Request>
ShellResult bring_forward(WindowHost& windows, std::string_view label, Request... requests) {
  ShellResult result;
  ((result = result ? (windows.*requests)(label) : result), ...);
  return result;
}

ShellResult bring_main_forward(WindowHost& windows) {
  return bring_forward(windows, kMainWindow, &WindowHost::show, &WindowHost::unminimise,
                       &WindowHost::focus);
}

void style_title_bar(WindowHost& windows, std::string_view label) {
  if (auto native = windows.native_window(label)) title_bar_style(windows, *native);
}

}  // namespace

bool is_web_address(std::string_view base) {
  const std::size_t colon = base.find("://");
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = base[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool later = i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
    if (!letter && !later) return false;
  }
  const std::string_view rest = base.substr(colon + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return false;
  for (char c : rest) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

WindowSpec main_window_spec(std::string_view base) {
  WindowSpec spec;
  spec.label = std::string(kMainWindow);
  spec.content = RemotePage{std::string(base)};
  spec.title = "Pelko " + std::string(core::names::kVersion);
  spec.inner_size = {1280, 820};
  spec.min_inner_size = LogicalSize{420, 560};
  spec.window_background = kBackground;
  spec.webview_background = kBackground;
  spec.theme = Theme::light;
  spec.init_script = main_init_script(base);
  return spec;
}

WindowSpec phone_window_spec() {
  WindowSpec spec;
  spec.label = std::string(kPhoneWindow);
  spec.content = AppPage{"phone.html"};
  spec.title = "Use my phone";
  spec.inner_size = {420, 720};
  spec.resizable = false;
  spec.maximisable = false;
  spec.theme = Theme::light;
  return spec;
}

WindowSpec bar_window_spec(double x) {
  WindowSpec spec;
  spec.label = std::string(kBarWindow);
  spec.content = AppPage{"bar.html"};
  spec.title = "Phone control";
  spec.inner_size = {kBarWidth, 44};
  spec.position = LogicalPosition{x, kBarTop};
  spec.resizable = false;
  spec.decorated = false;
  spec.always_on_top = true;
  spec.in_taskbar = false;
  spec.focus_window = false;
  spec.focus_webview = false;
  return spec;
}

double bar_x(const std::optional<PrimaryMonitor>& monitor) {
  if (!monitor) return 0;
  // A scale of 0 would divide by zero.
  const double scale = std::isfinite(monitor->scale) && monitor->scale > 0 ? monitor->scale : 1.0;
  return (static_cast<double>(monitor->physical_width) / scale - kBarWidth) * 0.5;
}

std::string main_init_script(std::string_view base) {
  return "(() => {\n"
         "  if (window.top !== window || window.origin !== " +
         base::json_ascii_string(base) +
         ") return;\n"
         "  let last;\n"
         "  const step = () => {\n"
         "    let token;\n"
         "    try { token = window.localStorage.getItem(\"token\"); } catch { token = null; }\n"
         "    if (token === last) return;\n"
         "    last = token;\n"
         "    try {\n"
         "      window.pelko.invoke(\"signed_in\", { token }).catch(() => { last = undefined; });\n"
         "    } catch { last = undefined; }\n"
         "  };\n"
         "  step();\n"
         "  setInterval(step, 3000);\n"
         "})();\n";
}

std::string page_task_script(std::uint64_t job, std::string_view text) {
  return "(async () => { for (let i = 0; i < 60 && !window.PelkoTask; i++) await new "
         "Promise(r => setTimeout(r, 500)); window.PelkoTask?.(" +
         base::json_ascii_string(text) + ", " + std::to_string(job) + "); })()";
}

void title_bar_style(WindowHost& windows, NativeWindow window) {
  for (const auto& [attribute, value] : kTitleBar) {
    (void)windows.set_window_attribute(window, attribute, value);
  }
}

ShellResult show_main_window(const AppHandle& app, std::string_view base) {
  WindowHost& windows = app.windows();
  if (windows.has_window(kMainWindow)) return bring_main_forward(windows);
  if (!is_web_address(base)) base::fatal_error(kBaseNotAnAddress);
  if (auto made = windows.create_window(main_window_spec(base)); !made) return made;
  style_title_bar(windows, kMainWindow);
  return {};
}

ShellResult show_phone_window(const AppHandle& app) {
  WindowHost& windows = app.windows();
  if (windows.has_window(kPhoneWindow)) {
    return bring_forward(windows, kPhoneWindow, &WindowHost::show, &WindowHost::focus);
  }
  if (auto made = windows.create_window(phone_window_spec()); !made) return made;
  style_title_bar(windows, kPhoneWindow);
  return {};
}

ShellResult show_bar_window(const AppHandle& app, bool show) {
  WindowHost& windows = app.windows();
  const bool exists = windows.has_window(kBarWindow);
  if (!show) return exists ? windows.close(kBarWindow) : ShellResult{};
  if (exists) return {};
  const auto monitor = windows.primary_monitor();
  if (!monitor) return std::unexpected(monitor.error());
  return windows.create_window(bar_window_spec(bar_x(*monitor)));
}

ShellResult run_page_task(const AppHandle& app, std::uint64_t job, std::string_view text) {
  WindowHost& windows = app.windows();
  if (!windows.has_window(kMainWindow)) return {};
  if (auto forward = bring_main_forward(windows); !forward) return forward;
  return windows.evaluate_script(kMainWindow, page_task_script(job, text));
}

}  // namespace pelko::app
