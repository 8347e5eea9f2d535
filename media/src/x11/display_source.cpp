#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "edid.hpp"
#include "monitors.hpp"
#include "text_units.hpp"
#include "x11_platform.hpp"
#include "x_owned.hpp"

namespace pelko::media::x11 {

namespace {

// The desktop's scaling as the "Xft.dpi" resource of the root window, read afresh.
std::optional<std::uint32_t> desktop_dpi(::Display* display) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* raw = nullptr;
  if (XGetWindowProperty(display, DefaultRootWindow(display), XA_RESOURCE_MANAGER, 0, 64 * 1024,
                         False, XA_STRING, &type, &format, &count, &after, &raw) != Success) {
    return std::nullopt;
  }
  const XBytes owned(raw);
  if (!raw || format != 8) return std::nullopt;
  std::string_view resources(reinterpret_cast<const char*>(raw), count);
  constexpr std::string_view kKey = "Xft.dpi:";
  for (std::size_t start = 0; start < resources.size();) {
    std::size_t end = resources.find('\n', start);
    if (end == std::string_view::npos) end = resources.size();
    std::string_view line = resources.substr(start, end - start);
    start = end + 1;
    if (!line.starts_with(kKey)) continue;
    const std::string value(line.substr(kKey.size()));
    char* last = nullptr;
    const double dpi = std::strtod(value.c_str(), &last);
    if (last == value.c_str() || !(dpi >= 1.0 && dpi <= 10000.0)) return std::nullopt;
    return static_cast<std::uint32_t>(std::lround(dpi));
  }
  return std::nullopt;
}

std::optional<DisplayPathNames> path_names(::Display* display, XRRScreenResources* resources,
                                           RROutput output_id, Atom edid_atom) {
  const OutputInfo output(XRRGetOutputInfo(display, resources, output_id));
  if (!output || output->connection != RR_Connected || output->crtc == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* raw = nullptr;
  if (XRRGetOutputProperty(display, output_id, edid_atom, 0, 256, False, False, AnyPropertyType,
                           &type, &format, &count, &after, &raw) != Success) {
    return std::nullopt;
  }
  const XBytes owned(raw);
  if (!raw || format != 8) return std::nullopt;
  const auto edid = read_edid({raw, count});
  if (!edid) return std::nullopt;
  const std::string name(output->name, output->nameLen);
  // The monitor's own identity, so that it keeps its id on any connector.
  return DisplayPathNames{utf8_to_utf16(name), utf8_to_utf16(edid->monitor_name),
                          utf8_to_utf16("x11:edid:" + edid->identity)};
}

}  // namespace

X11DisplaySource::X11DisplaySource(std::string display_name)
    : connection_(std::move(display_name)) {}

std::optional<std::vector<std::optional<RawMonitor>>> X11DisplaySource::monitors() {
  auto lock = connection_.lock();
  ::Display* display = connection_.display();
  if (!display) return std::nullopt;
  const auto dpi = desktop_dpi(display);
  auto monitors = read_monitors(display);
  // A monitor that went away while it was read may have drawn an error; the list stands.
  connection_.sync();
  connection_.drain_events();
  if (!monitors || !connection_.connected()) return std::nullopt;
  std::vector<std::optional<RawMonitor>> list;
  for (const Monitor& m : *monitors) {
    RawMonitor raw;
    raw.device_name = utf8_to_utf16(m.device_name);
    raw.rect = m.rect;
    raw.primary = m.primary;
    raw.mode = DisplayMode{m.rect.left, m.rect.top,
                           static_cast<std::uint32_t>(std::max(0, m.rect.right - m.rect.left)),
                           static_cast<std::uint32_t>(std::max(0, m.rect.bottom - m.rect.top)),
                           m.refresh_hz};
    raw.dpi_x = dpi;
    list.push_back(std::move(raw));
  }
  return list;
}

std::optional<std::vector<DisplayPathNames>> X11DisplaySource::display_paths() {
  auto lock = connection_.lock();
  ::Display* display = connection_.display();
  if (!display || !has_randr_monitors(display)) return std::nullopt;
  const Atom edid_atom = XInternAtom(display, "EDID", True);
  const Resources resources(XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display)));
  if (!resources) return std::nullopt;
  std::vector<DisplayPathNames> paths;
  if (edid_atom != None) {
    for (int i = 0; i < resources->noutput; ++i) {
      if (auto names = path_names(display, resources.get(), resources->outputs[i], edid_atom)) {
        paths.push_back(std::move(*names));
      }
    }
  }
  const bool answered = connection_.sync();
  connection_.drain_events();
  if (!answered) return std::nullopt;
  return paths;
}

}  // namespace pelko::media::x11
