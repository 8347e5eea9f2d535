#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <memory>

namespace pelko::media::x11 {

// Frees what an X library handed out with its own free function.
template <auto Free>
struct Freer {
  template <typename T>
  void operator()(T* p) const {
    if (p) Free(p);
  }
};

using XBytes = std::unique_ptr<unsigned char, Freer<XFree>>;
using XText = std::unique_ptr<char, Freer<XFree>>;
using Resources = std::unique_ptr<XRRScreenResources, Freer<XRRFreeScreenResources>>;
using OutputInfo = std::unique_ptr<XRROutputInfo, Freer<XRRFreeOutputInfo>>;
using CrtcInfo = std::unique_ptr<XRRCrtcInfo, Freer<XRRFreeCrtcInfo>>;
using Monitors = std::unique_ptr<XRRMonitorInfo, Freer<XRRFreeMonitors>>;

}  // namespace pelko::media::x11
