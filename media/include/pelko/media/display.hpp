#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "pelko/media/error.hpp"

namespace pelko::media {

struct MediaPlatform;

// A display as the phone service receives it. Sizes and positions are physical pixels on the
// virtual desktop.
struct Display {
  // The monitor's friendly name, else "Display " and its number, else its device name (UTF-8).
  std::string name;
  // Stable id of the monitor: never 0, unique within one list.
  std::uint32_t id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Effective DPI / 96; 1.0 when the DPI cannot be read.
  float scale = 1.0f;
  std::int32_t left = 0;
  std::int32_t top = 0;
  bool primary = false;
  bool operator==(const Display&) const = default;
};

// The full record of one enumerated display.
struct DisplayInfo {
  Display display;
  // The system's device name, such as "\\.\DISPLAY1" (UTF-8); the capturer matches outputs by it.
  std::string device_name;
  // Current refresh rate in hertz; absent when the system gives only its hardware default.
  std::optional<std::uint32_t> refresh_hz;
  bool operator==(const DisplayInfo&) const = default;
};

// The active displays, enumerated afresh on every call: primary first, then by left, then by top
// (enumeration order among equals). May be empty. Runs on the calling thread, which is per-monitor
// DPI aware for the duration of the call.
std::expected<std::vector<DisplayInfo>, MediaError> list_displays(const MediaPlatform& platform);

// The display with this id; 0 means the first of the list (the primary whenever one is active).
// DisplayNotFound with the id when none matches; an enumeration error is passed on.
std::expected<DisplayInfo, MediaError> display_by_id(const MediaPlatform& platform,
                                                     std::uint32_t id);

// The Display part of each record, in the same order.
std::vector<Display> displays_collect(std::vector<DisplayInfo> infos);

}  // namespace pelko::media
