#include "pelko/media/platform.hpp"

#include "capture_backend.hpp"
#include "pelko/media/capture.hpp"
#include "x11_platform.hpp"

namespace pelko::media {

namespace x11 {

std::expected<bool, OsFault> NoCtrlAltDel::load_send_sas() {
  return std::unexpected(OsFault{kGenericFailureCode, "no secure attention sequence on X11"});
}

}  // namespace x11

const MediaPlatform& system_platform() {
  // Separate connections, so the display list (any thread) and the input (the service's thread)
  // never share one.
  static x11::X11DisplaySource displays("");
  static x11::X11InputSink input("");
  static x11::NoInputDesktops desktops;
  static x11::NoCtrlAltDel ctrl_alt_del;
  static x11::FixedDpiAwareness dpi;
  static const MediaPlatform platform{displays,     input, desktops,
                                      ctrl_alt_del, dpi,   base::system_clock()};
  return platform;
}

const CapturePlatform& system_capture_platform() {
  static x11::X11GraphicsSystem graphics("");
  static x11::X11CursorSource cursor("");
  static const CapturePlatform platform{graphics, cursor};
  return platform;
}

}  // namespace pelko::media
