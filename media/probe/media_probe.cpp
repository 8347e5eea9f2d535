// media-probe: what the media layer sees of this desktop, and a way to drive its input by hand.

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelko/media/capture.hpp"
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

// Writes the frame as a binary PPM, through a temporary sibling so that a reader never sees half
// a picture.
bool write_ppm(const Frame& frame, const std::string& path) {
  const std::string part = path + ".part";
  bool written = false;
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << "P6\n" << frame.width << " " << frame.height << "\n255\n";
    std::vector<char> row(std::size_t{frame.width} * 3);
    for (std::uint32_t y = 0; y < frame.height; ++y) {
      const std::uint8_t* bgra = frame.pixels.data() + y * frame.stride;
      for (std::uint32_t x = 0; x < frame.width; ++x) {
        row[x * 3] = static_cast<char>(bgra[x * 4 + 2]);
        row[x * 3 + 1] = static_cast<char>(bgra[x * 4 + 1]);
        row[x * 3 + 2] = static_cast<char>(bgra[x * 4]);
      }
      out.write(row.data(), static_cast<std::streamsize>(row.size()));
    }
    out.flush();
    written = static_cast<bool>(out);
  }
  std::error_code error;
  if (written) std::filesystem::rename(part, path, error);
  if (written && !error) return true;
  std::filesystem::remove(part, error);  // nothing half-written stays behind
  return false;
}

int grab(const std::vector<std::string_view>& args) {
  CaptureOptions options;
  options.draw_cursor = true;
  std::optional<std::string> path;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if ((args[i] == "--display" || args[i] == "--max-width") && i + 1 < args.size()) {
      const auto value = number<std::uint32_t>(args[i + 1]);
      if (!value) return usage();
      (args[i] == "--display" ? options.display : options.max_width) = *value;
      ++i;
    } else if (!path && !args[i].starts_with("--")) {
      path = std::string(args[i]);
    } else {
      return usage();
    }
  }
  if (!path) return usage();
  auto capturer = dxgi_capture_new(system_platform(), system_capture_platform(), options);
  if (!capturer) return fail(capturer.error().text());
  // The first frame comes at once unless the display is being switched; give that a few seconds.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < give_up) {
    auto outcome = (*capturer)->dxgi_next_frame(std::chrono::milliseconds(500));
    if (!outcome) return fail(outcome.error().text());
    if (const Frame* frame = std::get_if<Frame>(&*outcome)) {
      if (!write_ppm(*frame, *path)) return fail("could not write " + *path);
      fmt::print("wrote {} ({}x{} of display {})\n", *path, frame->width, frame->height,
                 (*capturer)->capture_display_id());
      return 0;
    }
  }
  return fail("no frame within 5 seconds");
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
  if (command == "grab") return grab(args);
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
