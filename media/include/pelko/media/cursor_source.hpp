#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "pelko/media/error.hpp"

namespace pelko::media {

// The system's value for one pointer shape (a cursor handle, a shape serial number); 0 is none.
using CursorHandle = std::uintptr_t;

// The pointer as one query sees it.
struct CursorInfo {
  CursorHandle handle = 0;
  // Shown (not hidden or suppressed).
  bool showing = false;
  // Position of the hot spot in physical virtual-desktop pixels.
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// One bitmap of a pointer shape: `width` × `height` pixels, top-down rows, 4 bytes each in the
// order B, G, R, A (the fourth byte may be unused padding), packed. `pixels` is empty when the
// bitmap exists but its pixels could not be read; a size of 0 means its size could not be read.
struct CursorBitmap {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// A pointer shape as the system stores it; the capturer turns it into straight-alpha RGBA.
struct CursorShape {
  std::uint32_t hotspot_x = 0;
  std::uint32_t hotspot_y = 0;
  // Colour pointers: the colour bitmap. Its alpha bytes count only when some pixel's is non-zero:
  // a bitmap whose alpha is 0 everywhere is the old opaque form, drawn through its mask. A source
  // whose shapes always carry alpha reports an entirely transparent shape as not showing.
  std::optional<CursorBitmap> colour;
  // With a colour bitmap: the AND mask read at the colour bitmap's size (first byte of a pixel
  // non-zero: transparent), absent when there is none. Without one (a monochrome pointer): the
  // AND half on top of the XOR half, twice the image's height.
  std::optional<CursorBitmap> mask;
};

// The system's mouse pointer. Used by one thread at a time (the capturer's); positions are
// physical pixels provided the calling thread is per-monitor DPI aware (the capturer sees to it).
class CursorSource {
 public:
  virtual ~CursorSource() = default;
  // The pointer now; nothing when it cannot be queried.
  virtual std::optional<CursorInfo> cursor_info() = 0;
  // The shape of a handle that cursor_info returned. A failure means the shape could not be
  // described at all; a bitmap whose pixels could not be read comes back empty instead.
  virtual std::expected<CursorShape, OsFault> cursor_shape(CursorHandle handle) = 0;
};

}  // namespace pelko::media
