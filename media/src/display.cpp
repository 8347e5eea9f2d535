#include "pelko/media/display.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_map>
#include <utility>

#include "pelko/media/platform.hpp"
#include "text_units.hpp"

namespace pelko::media {

namespace {

// Widths of the system's fixed text arrays, in UTF-16 units.
constexpr std::size_t kDeviceNameWidth = 32;
constexpr std::size_t kFriendlyNameWidth = 64;
constexpr std::size_t kDevicePathWidth = 128;

struct PathNames {
  std::string friendly_name;
  std::string device_path;
};

using NameMap = std::unordered_map<std::string, PathNames>;

// GDI device name -> names of its first path; cloned displays share a source, the first wins.
NameMap build_name_map(DisplaySource& source) {
  NameMap map;
  auto paths = source.display_paths();
  if (!paths) return map;
  for (const auto& path : *paths) {
    map.try_emplace(utf16_to_utf8(fixed_text(path.gdi_device_name, kDeviceNameWidth)),
                    PathNames{utf16_to_utf8(fixed_text(path.friendly_name, kFriendlyNameWidth)),
                              utf16_to_utf8(fixed_text(path.device_path, kDevicePathWidth))});
  }
  return map;
}

// The display's number: what follows the "\\.\DISPLAY" prefix (however often it repeats), read
// as an unsigned 32-bit decimal with an optional leading '+'.
std::optional<std::uint32_t> display_number(std::string_view device_name) {
  constexpr std::string_view kPrefix = "\\\\.\\DISPLAY";
  while (device_name.starts_with(kPrefix)) device_name.remove_prefix(kPrefix.size());
  if (device_name.starts_with('+')) device_name.remove_prefix(1);
  if (device_name.empty()) return std::nullopt;
  std::uint32_t number = 0;
  const char* end = device_name.data() + device_name.size();
  auto [last, error] = std::from_chars(device_name.data(), end, number, 10);
  if (error != std::errc() || last != end) return std::nullopt;
  return number;
}

// The low 32 bits of the 64-bit FNV-1a hash; never 0.
std::uint32_t id_hash(std::string_view bytes) {
  std::uint32_t hash = 0x84222325u;
  for (unsigned char b : bytes) hash = (hash ^ b) * 0x1B3u;
  return hash == 0 ? 1 : hash;
}

// right − left as a size: an inverted rectangle has size 0.
std::uint32_t extent(std::int32_t low, std::int32_t high) {
  const std::int64_t size = std::int64_t{high} - low;
  return size > 0 ? static_cast<std::uint32_t>(size) : 0;
}

DisplayInfo describe(const RawMonitor& monitor, const NameMap& names) {
  DisplayInfo info;
  info.device_name = utf16_to_utf8(fixed_text(monitor.device_name, kDeviceNameWidth));
  Display& d = info.display;
  d.primary = monitor.primary;
  if (monitor.mode && monitor.mode->pixel_width != 0 && monitor.mode->pixel_height != 0) {
    d.left = monitor.mode->left;
    d.top = monitor.mode->top;
    d.width = monitor.mode->pixel_width;
    d.height = monitor.mode->pixel_height;
    if (monitor.mode->frequency >= 2) info.refresh_hz = monitor.mode->frequency;
  } else {
    d.left = monitor.rect.left;
    d.top = monitor.rect.top;
    d.width = extent(monitor.rect.left, monitor.rect.right);
    d.height = extent(monitor.rect.top, monitor.rect.bottom);
  }
  d.scale =
      monitor.dpi_x && *monitor.dpi_x != 0 ? static_cast<float>(*monitor.dpi_x) / 96.0f : 1.0f;

  const auto entry = names.find(info.device_name);
  const PathNames* path = entry == names.end() ? nullptr : &entry->second;
  const auto number = display_number(info.device_name);
  if (path && !path->friendly_name.empty()) {
    d.name = path->friendly_name;
  } else if (number) {
    d.name = "Display " + std::to_string(*number);
  } else {
    d.name = info.device_name;
  }
  d.id = id_hash(path && !path->device_path.empty() ? path->device_path : info.device_name);
  return info;
}

}  // namespace

std::expected<std::vector<DisplayInfo>, MediaError> list_displays(const MediaPlatform& platform) {
  DpiAwarenessScope awareness(platform.dpi);
  auto monitors = platform.displays.monitors();
  if (!monitors) return std::unexpected(os_message("EnumDisplayMonitors failed"));
  const NameMap names = build_name_map(platform.displays);

  std::vector<DisplayInfo> list;
  list.reserve(monitors->size());
  for (const auto& monitor : *monitors) {
    if (!monitor) continue;
    DisplayInfo info = describe(*monitor, names);
    // Colliding ids move on to the next free one, skipping 0.
    const auto taken = [&](std::uint32_t id) {
      return std::any_of(list.begin(), list.end(),
                         [&](const DisplayInfo& earlier) { return earlier.display.id == id; });
    };
    while (taken(info.display.id)) {
      info.display.id =
          info.display.id == std::numeric_limits<std::uint32_t>::max() ? 1 : info.display.id + 1;
    }
    list.push_back(std::move(info));
  }

  std::stable_sort(list.begin(), list.end(), [](const DisplayInfo& a, const DisplayInfo& b) {
    const Display& x = a.display;
    const Display& y = b.display;
    if (x.primary != y.primary) return x.primary;
    if (x.left != y.left) return x.left < y.left;
    return x.top < y.top;
  });
  return list;
}

std::expected<DisplayInfo, MediaError> display_by_id(const MediaPlatform& platform,
                                                     std::uint32_t id) {
  auto list = list_displays(platform);
  if (!list) return std::unexpected(std::move(list.error()));
  if (id == 0) {
    if (list->empty()) return std::unexpected(display_not_found(id));
    return std::move(list->front());
  }
  for (auto& info : *list) {
    if (info.display.id == id) return std::move(info);
  }
  return std::unexpected(display_not_found(id));
}

std::vector<Display> displays_collect(std::vector<DisplayInfo> infos) {
  std::vector<Display> displays;
  displays.reserve(infos.size());
  for (auto& info : infos) displays.push_back(std::move(info.display));
  return displays;
}

}  // namespace pelko::media
