#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "edid.hpp"
#include "text_units.hpp"
#include "x11_platform.hpp"

namespace pelko::media::x11 {

namespace {

template <auto Free>
struct Freer {
  template <typename T>
  void operator()(T* p) const {
    if (p) Free(p);
  }
};

using Resources = std::unique_ptr<XRRScreenResources, Freer<XRRFreeScreenResources>>;
using OutputInfo = std::unique_ptr<XRROutputInfo, Freer<XRRFreeOutputInfo>>;
using CrtcInfo = std::unique_ptr<XRRCrtcInfo, Freer<XRRFreeCrtcInfo>>;
using Monitors = std::unique_ptr<XRRMonitorInfo, Freer<XRRFreeMonitors>>;
using XText = std::unique_ptr<char, Freer<XFree>>;
using XBytes = std::unique_ptr<unsigned char, Freer<XFree>>;

// RandR 1.5 lists monitors; older servers (or none) make the whole screen one monitor.
bool has_monitors(::Display* display) {
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  return XRRQueryExtension(display, &event_base, &error_base) &&
         XRRQueryVersion(display, &major, &minor) && (major > 1 || (major == 1 && minor >= 5));
}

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

std::uint32_t refresh_hz(const XRRScreenResources& resources, RRMode mode) {
  for (int i = 0; i < resources.nmode; ++i) {
    const XRRModeInfo& info = resources.modes[i];
    if (info.id != mode) continue;
    double lines = info.vTotal;
    if (info.modeFlags & RR_DoubleScan) lines *= 2;
    if (info.modeFlags & RR_Interlace) lines /= 2;
    if (info.hTotal == 0 || lines == 0) return 0;
    return static_cast<std::uint32_t>(std::lround(info.dotClock / (info.hTotal * lines)));
  }
  return 0;
}

std::u16string atom_name(::Display* display, Atom atom) {
  const XText name(atom == None ? nullptr : XGetAtomName(display, atom));
  return name ? utf8_to_utf16(name.get()) : std::u16string();
}

RawMonitor describe(::Display* display, XRRScreenResources* resources, const XRRMonitorInfo& m) {
  RawMonitor raw;
  raw.rect = {m.x, m.y, m.x + m.width, m.y + m.height};
  raw.primary = m.primary != 0;
  raw.device_name = atom_name(display, m.name);
  if (!resources || m.noutput < 1) return raw;
  const OutputInfo output(XRRGetOutputInfo(display, resources, m.outputs[0]));
  if (!output) return raw;
  raw.device_name = utf8_to_utf16(std::string_view(output->name, output->nameLen));
  if (output->crtc == None) return raw;
  const CrtcInfo crtc(XRRGetCrtcInfo(display, resources, output->crtc));
  if (!crtc) return raw;
  raw.mode =
      DisplayMode{crtc->x, crtc->y, crtc->width, crtc->height, refresh_hz(*resources, crtc->mode)};
  return raw;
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
  // The same monitor on the same connector keeps its id; two identical monitors still differ.
  return DisplayPathNames{utf8_to_utf16(name), utf8_to_utf16(edid->monitor_name),
                          utf8_to_utf16("x11:" + edid->identity + "@" + name)};
}

}  // namespace

X11DisplaySource::X11DisplaySource(std::string display_name)
    : connection_(std::move(display_name)) {}

std::optional<std::vector<std::optional<RawMonitor>>> X11DisplaySource::monitors() {
  auto lock = connection_.lock();
  ::Display* display = connection_.display();
  if (!display) return std::nullopt;
  const Window root = DefaultRootWindow(display);
  const auto dpi = desktop_dpi(display);
  std::vector<std::optional<RawMonitor>> list;
  if (!has_monitors(display)) {
    const int screen = DefaultScreen(display);
    RawMonitor whole;
    whole.device_name = u"screen";
    whole.rect = {0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)};
    whole.primary = true;
    whole.dpi_x = dpi;
    list.push_back(std::move(whole));
  } else {
    const Resources resources(XRRGetScreenResourcesCurrent(display, root));
    int count = 0;
    const Monitors monitors(XRRGetMonitors(display, root, True, &count));
    if (!monitors) {
      connection_.sync();
      return std::nullopt;
    }
    bool any_primary = false;
    for (int i = 0; i < count; ++i) {
      RawMonitor raw = describe(display, resources.get(), monitors.get()[i]);
      raw.dpi_x = dpi;
      any_primary = any_primary || raw.primary;
      list.push_back(std::move(raw));
    }
    // Without a primary output set, the server's first monitor is the main one.
    if (!any_primary && !list.empty()) list.front()->primary = true;
  }
  // A monitor that went away while it was read may have drawn an error; the list stands.
  connection_.sync();
  connection_.drain_events();
  if (!connection_.connected()) return std::nullopt;
  return list;
}

std::optional<std::vector<DisplayPathNames>> X11DisplaySource::display_paths() {
  auto lock = connection_.lock();
  ::Display* display = connection_.display();
  if (!display || !has_monitors(display)) return std::nullopt;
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
