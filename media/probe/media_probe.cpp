// media-probe: what the media layer sees of this desktop, and a way to drive its input by hand.

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelko/media/display.hpp"
#include "pelko/media/input.hpp"
#include "pelko/media/platform.hpp"

namespace pelko::media {
namespace {

constexpr std::string_view kUsage =
    "usage: media-probe list\n"
    "       media-probe grab [--display ID] [--max-width W] OUT.ppm\n"
    "       media-probe move X Y            (pixels of the first display)\n"
    "       media-probe click [left|right|middle]\n"
    "       media-probe type TEXT\n";

int usage() {
  fmt::print(stderr, "{}", kUsage);
  return 2;
}

int fail(std::string_view what) {
  fmt::print(stderr, "media-probe: {}\n", what);
  return 1;
}

template <typename T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int list() {
  const auto displays = list_displays(system_platform());
  if (!displays) return fail(displays.error().text());
  if (displays->empty()) fmt::print("no displays\n");
  for (const DisplayInfo& info : *displays) {
    const Display& d = info.display;
    const std::string refresh = info.refresh_hz ? fmt::format(" {} Hz", *info.refresh_hz) : "";
    fmt::print("{:>10}  {}  {}x{}{:+}{:+}  scale {:.2f}{}{}  (device {})\n", d.id, d.name, d.width,
               d.height, d.left, d.top, d.scale, refresh, d.primary ? "  primary" : "",
               info.device_name);
  }
  return 0;
}

std::optional<Display> first_display() {
  auto displays = list_displays(system_platform());
  if (!displays) {
    fail(displays.error().text());
    return std::nullopt;
  }
  if (displays->empty()) {
    fail("no displays");
    return std::nullopt;
  }
  return displays->front().display;
}

int move(std::string_view x_text, std::string_view y_text) {
  const auto x = number<std::uint32_t>(x_text);
  const auto y = number<std::uint32_t>(y_text);
  if (!x || !y) return usage();
  const auto display = first_display();
  if (!display) return 1;
  if (*x >= display->width || *y >= display->height) {
    return fail(fmt::format("{},{} lies outside {} ({}x{})", *x, *y, display->name, display->width,
                            display->height));
  }
  SendInputInjector injector(system_platform());
  // The middle of the pixel, so that the injector's truncation lands on it.
  const auto fraction = [](std::uint32_t pixel, std::uint32_t side) {
    return (static_cast<float>(pixel) + 0.5f) / static_cast<float>(side);
  };
  const auto moved = injector.inject_mouse_move(*display, fraction(*x, display->width),
                                                fraction(*y, display->height));
  if (!moved) return fail(moved.error().text());
  fmt::print("moved to {},{} of {}\n", *x, *y, display->name);
  return 0;
}

int click(std::string_view which) {
  std::uint8_t button = kButtonPrimary;
  if (which == "right") {
    button = kButtonSecondary;
  } else if (which == "middle") {
    button = kButtonMiddle;
  } else if (which != "left") {
    return usage();
  }
  SendInputInjector injector(system_platform());
  auto done = injector.inject_mouse_button(button, true);
  if (done) done = injector.inject_mouse_button(button, false);
  const auto released = injector.inject_release_all();
  if (!done) return fail(done.error().text());
  if (!released) return fail(released.error().text());
  fmt::print("clicked {}\n", which);
  return 0;
}

int type(std::string_view text) {
  SendInputInjector injector(system_platform());
  const auto typed = injector.inject_text(text);
  const auto released = injector.inject_release_all();
  if (!typed) return fail(typed.error().text());
  if (!released) return fail(released.error().text());
  fmt::print("typed {} bytes\n", text.size());
  return 0;
}

int run(const std::vector<std::string_view>& args) {
  if (args.empty()) return usage();
  const std::string_view command = args[0];
  if (command == "list" && args.size() == 1) return list();
  if (command == "move" && args.size() == 3) return move(args[1], args[2]);
  if (command == "click" && args.size() <= 2) return click(args.size() == 2 ? args[1] : "left");
  if (command == "type" && args.size() == 2) return type(args[1]);
  return usage();
}

}  // namespace
}  // namespace pelko::media

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  return pelko::media::run(args);
}
