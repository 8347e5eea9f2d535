#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pelko/media/display_source.hpp"

namespace pelko::media::x11 {

// One monitor of an X screen, as both the display list and the capture outputs name it.
struct Monitor {
  // RandR: its first output's name (the connector, such as "HDMI-1"), or the monitor's own name
  // when it has no output or an earlier monitor already goes by that output's name; Xinerama:
  // "Xinerama-" and the screen's number; neither: "screen".
  std::string device_name;
  // Position and size on the root window.
  MonitorRect rect;
  bool primary = false;
  // Refresh rate of the output's current mode in hertz; 0 when unknown.
  std::uint32_t refresh_hz = 0;
};

// The monitors in the server's order: RandR 1.5 monitors where the server has them, else the
// Xinerama screens, else the whole screen. The first is primary when the server names none.
// Nothing when the server failed the requests. Caller holds the connection's lock.
std::optional<std::vector<Monitor>> read_monitors(::Display* display);

// Frames per second of a mode's timings (pixel clock in hertz, totals in pixels and lines),
// rounded; 0 when the timings give none.
std::uint32_t refresh_from_timings(std::uint64_t dot_clock, std::uint32_t h_total,
                                   std::uint32_t v_total, bool interlaced, bool double_scan);

struct RootSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The root window's size as it is now (Xlib's screen record can lag behind a resize); nothing when
// the server does not answer.
std::optional<RootSize> root_size(::Display* display);

// The first event number of RandR; nothing when the server lacks it.
std::optional<int> randr_event_base(::Display* display);

// Whether the server lists RandR 1.5 monitors.
bool has_randr_monitors(::Display* display);

}  // namespace pelko::media::x11
