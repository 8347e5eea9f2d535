#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace pelko::media {

// Still copies of the screen, for callers that want one picture now rather than a stream of
// frames. Implementations may be called from any thread; each call reads the screen afresh and
// keeps nothing.
class ScreenGrabber {
 public:
  virtual ~ScreenGrabber() = default;
  // The rectangle of the virtual desktop `width` × `height` pixels from (left, top), in physical
  // pixels, as packed rows top to bottom of 4 bytes a pixel in the order B, G, R and a fourth
  // byte of no meaning. Nothing when the screen cannot be read or the rectangle leaves it.
  virtual std::optional<std::vector<std::uint8_t>> grab_screen(std::int32_t left, std::int32_t top,
                                                               std::uint32_t width,
                                                               std::uint32_t height) = 0;
};

// This system's grabber (the X11 backend on Linux), made on first use and kept for the life of
// the process. Safe to call from any thread.
ScreenGrabber& system_screen_grabber();

}  // namespace pelko::media
