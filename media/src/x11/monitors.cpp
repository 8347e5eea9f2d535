#include "monitors.hpp"

#include <X11/extensions/Xinerama.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "x_owned.hpp"

namespace pelko::media::x11 {

namespace {

using XineramaScreens = std::unique_ptr<XineramaScreenInfo, Freer<XFree>>;

std::uint32_t mode_refresh(const XRRScreenResources& resources, RRMode mode) {
  for (int i = 0; i < resources.nmode; ++i) {
    const XRRModeInfo& info = resources.modes[i];
    if (info.id == mode) {
      return refresh_from_timings(info.dotClock, info.hTotal, info.vTotal,
                                  (info.modeFlags & RR_Interlace) != 0,
                                  (info.modeFlags & RR_DoubleScan) != 0);
    }
  }
  return 0;
}

std::string atom_name(::Display* display, Atom atom) {
  const XText name(atom == None ? nullptr : XGetAtomName(display, atom));
  return name ? std::string(name.get()) : std::string();
}

MonitorRect rect_of(int x, int y, int width, int height) {
  return {x, y, static_cast<std::int32_t>(std::int64_t{x} + width),
          static_cast<std::int32_t>(std::int64_t{y} + height)};
}

std::optional<std::vector<Monitor>> randr_monitors(::Display* display) {
  const Window root = DefaultRootWindow(display);
  const Resources resources(XRRGetScreenResourcesCurrent(display, root));
  int count = 0;
  const Monitors monitors(XRRGetMonitors(display, root, True, &count));
  if (!monitors) return std::nullopt;
  std::vector<Monitor> list;
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& m = monitors.get()[i];
    Monitor monitor;
    monitor.rect = rect_of(m.x, m.y, m.width, m.height);
    monitor.primary = m.primary != 0;
    const std::string own_name = atom_name(display, m.name);
    monitor.device_name = own_name;
    const OutputInfo output(resources && m.noutput > 0
                                ? XRRGetOutputInfo(display, resources.get(), m.outputs[0])
                                : nullptr);
    if (output) {
      std::string connector(output->name, output->nameLen);
      // Two monitors over one output (split with --setmonitor) keep their own names apart.
      const bool taken = std::any_of(list.begin(), list.end(), [&](const Monitor& earlier) {
        return earlier.device_name == connector;
      });
      if (!taken || own_name.empty()) monitor.device_name = std::move(connector);
      if (output->crtc != None) {
        const CrtcInfo crtc(XRRGetCrtcInfo(display, resources.get(), output->crtc));
        if (crtc) monitor.refresh_hz = mode_refresh(*resources, crtc->mode);
      }
    }
    list.push_back(std::move(monitor));
  }
  return list;
}

std::vector<Monitor> xinerama_screens(::Display* display) {
  int count = 0;
  const XineramaScreens screens(XineramaQueryScreens(display, &count));
  std::vector<Monitor> list;
  for (int i = 0; screens && i < count; ++i) {
    const XineramaScreenInfo& s = screens.get()[i];
    list.push_back(Monitor{"Xinerama-" + std::to_string(s.screen_number),
                           rect_of(s.x_org, s.y_org, s.width, s.height), false, 0});
  }
  return list;
}

bool has_xinerama(::Display* display) {
  int event_base = 0;
  int error_base = 0;
  return XineramaQueryExtension(display, &event_base, &error_base) && XineramaIsActive(display);
}

}  // namespace

std::uint32_t refresh_from_timings(std::uint64_t dot_clock, std::uint32_t h_total,
                                   std::uint32_t v_total, bool interlaced, bool double_scan) {
  double lines = v_total;
  if (double_scan) lines *= 2;
  if (interlaced) lines /= 2;
  if (h_total == 0 || lines == 0) return 0;
  const double hz = std::round(static_cast<double>(dot_clock) / (h_total * lines));
  return hz >= 1 && hz <= 100000 ? static_cast<std::uint32_t>(hz) : 0;
}

std::optional<RootSize> root_size(::Display* display) {
  Window root = None;
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  unsigned border = 0;
  unsigned depth = 0;
  if (!XGetGeometry(display, DefaultRootWindow(display), &root, &x, &y, &width, &height, &border,
                    &depth)) {
    return std::nullopt;
  }
  return RootSize{width, height};
}

std::optional<int> randr_event_base(::Display* display) {
  // Asked through the core protocol: the RandR library keeps (and never frees) a record for a
  // connection that it was asked about and that lacks the extension.
  int opcode = 0;
  int event_base = 0;
  int error_base = 0;
  if (!XQueryExtension(display, RANDR_NAME, &opcode, &event_base, &error_base)) {
    return std::nullopt;
  }
  return event_base;
}

bool has_randr_monitors(::Display* display) {
  int major = 0;
  int minor = 0;
  return randr_event_base(display) && XRRQueryVersion(display, &major, &minor) &&
         (major > 1 || (major == 1 && minor >= 5));
}

std::optional<std::vector<Monitor>> read_monitors(::Display* display) {
  std::vector<Monitor> list;
  if (has_randr_monitors(display)) {
    auto monitors = randr_monitors(display);
    if (!monitors) return std::nullopt;
    list = std::move(*monitors);
  } else {
    if (has_xinerama(display)) list = xinerama_screens(display);
    if (list.empty()) {
      const int screen = DefaultScreen(display);
      list.push_back(Monitor{
          "screen", rect_of(0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)),
          true, 0});
    }
  }
  // Without a primary output set, the server's first monitor is the main one.
  if (!list.empty() &&
      std::none_of(list.begin(), list.end(), [](const Monitor& m) { return m.primary; })) {
    list.front().primary = true;
  }
  return list;
}

}  // namespace pelko::media::x11
