#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelko::media {

// A rectangle on the virtual desktop in physical pixels; right and bottom are exclusive.
struct MonitorRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool operator==(const MonitorRect&) const = default;
};

// A display's current mode as its driver reports it.
struct DisplayMode {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t pixel_width = 0;
  std::uint32_t pixel_height = 0;
  // Refresh rate in hertz; 0 and 1 mean the hardware default.
  std::uint32_t frequency = 0;
  bool operator==(const DisplayMode&) const = default;
};

// One active monitor as the system enumerates it. Texts are the system's fixed-width UTF-16
// arrays as filled in: possibly NUL-padded, possibly unterminated, possibly holding unpaired
// surrogates; the display list cuts and converts them.
struct RawMonitor {
  // The GDI device name (32 units wide), such as "\\.\DISPLAY1".
  std::u16string device_name;
  MonitorRect rect;
  bool primary = false;
  // The current mode; absent when it cannot be read.
  std::optional<DisplayMode> mode;
  // Horizontal effective DPI; absent when it cannot be read.
  std::optional<std::uint32_t> dpi_x;
};

// Names of one active display-configuration path, in the same fixed-width UTF-16 form.
struct DisplayPathNames {
  // The source's GDI device name (32 units wide); matches RawMonitor::device_name.
  std::u16string gdi_device_name;
  // The target monitor's friendly name (64 units wide); may be empty.
  std::u16string friendly_name;
  // The target monitor's device path (128 units wide); may be empty.
  std::u16string device_path;
};

// The system's list of monitors. Implementations may be called from any thread; each call reads
// the system afresh and keeps nothing. All coordinates are physical pixels provided the calling
// thread is per-monitor DPI aware (the display list sees to that).
class DisplaySource {
 public:
  virtual ~DisplaySource() = default;
  // The active monitors in the system's enumeration order; an entry is absent for a monitor whose
  // details could not be read. Nothing at all when the enumeration itself failed.
  virtual std::optional<std::vector<std::optional<RawMonitor>>> monitors() = 0;
  // The active display-configuration paths in the configuration's order, leaving out each path
  // whose source or target names cannot be read. Nothing when the configuration cannot be read
  // (or has changed while it was being read); the display list then does without it.
  virtual std::optional<std::vector<DisplayPathNames>> display_paths() = 0;
};

}  // namespace pelko::media
