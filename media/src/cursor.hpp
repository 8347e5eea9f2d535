#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "pelko/media/cursor_source.hpp"
#include "pelko/media/dpi_awareness.hpp"
#include "pelko/media/error.hpp"

// The mouse pointer drawn into captured frames: shapes read once per handle, converted to
// straight-alpha RGBA, cached, and blended at the pointer's position scaled like the frame.
namespace pelko::media {

// One cached pointer shape.
struct CursorImage {
  // width × height pixels, R, G, B, A each, straight alpha, packed top-down rows.
  std::vector<std::uint8_t> rgba;
  // Content id: equal for equal pixels, size and hot spot; never 0, below 2^53.
  std::uint64_t id = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  // At most width and height.
  std::uint16_t hotspot_x = 0;
  std::uint16_t hotspot_y = 0;
};

inline constexpr std::size_t kCursorCacheLimit = 64;
// Larger shapes are refused; real pointers are at most a few hundred pixels a side.
inline constexpr std::uint32_t kCursorMaxSide = 1024;

// The capturer's pointer state.
struct CursorCache {
  std::unordered_map<CursorHandle, CursorImage> images;
  // The handle seen when the pointer was last visible.
  CursorHandle last_handle = 0;
  // The id of the image to draw; 0 matches none.
  std::uint64_t current_id = 0;
  std::int32_t last_x = 0;
  std::int32_t last_y = 0;
};

struct CursorSample {
  std::uint64_t current_id = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool visible = false;
  bool operator==(const CursorSample&) const = default;
};

// Queries the pointer and brings the cache up to date: a shape is read the first time its handle
// shows. Never fails; a shape that cannot be read is logged and the previous one stays current.
CursorSample cursor_shape_capture(CursorCache& cache, CursorSource& source, DpiAwareness& dpi);

// Reads and converts one shape: "GetIconInfo: …" when the source cannot describe it, "cursor
// bitmap" when its bitmaps are missing, unreadable, of the wrong length, empty or too large.
std::expected<CursorImage, MediaError> read_cursor_shape(CursorSource& source, CursorHandle handle);

// Straight-alpha RGBA of width × height pixels from a colour bitmap (width × height × 4 bytes) with
// an optional AND mask of the same size, or from a monochrome mask alone (AND half, then XOR half;
// only the pixels both halves cover are converted). Inverting pixels come out black with a
// one-pixel white outline.
std::vector<std::uint8_t> cursor_bitmap_to_rgba(std::optional<std::span<const std::uint8_t>> colour,
                                                std::optional<std::span<const std::uint8_t>> mask,
                                                std::uint32_t width, std::uint32_t height);

// 64-bit FNV-1a of the header bytes followed by the RGBA bytes.
std::uint64_t cursor_image_id(std::span<const std::uint8_t> header,
                              std::span<const std::uint8_t> rgba);

// Blends the image onto a BGRA frame with its top-left at (x, y), scaled by `scale` (nearest
// neighbour). Pixels outside the frame are skipped; nothing is drawn when the frame's rows do not
// fit its buffer or the image is empty or shorter than its size.
void blend_cursor(std::span<std::uint8_t> frame, std::size_t stride, std::uint32_t frame_width,
                  std::uint32_t frame_height, std::span<const std::uint8_t> rgba,
                  std::uint32_t image_width, std::uint32_t image_height, float x, float y,
                  float scale);

// Where the captured display lies, as the capturer last saw it.
struct DisplayGeometry {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
};

// Draws the current pointer into a finished frame, scaled by frame width ÷ display width.
void cursor_overlay(CursorCache& cache, CursorSource& source, DpiAwareness& dpi,
                    const DisplayGeometry& display, std::span<std::uint8_t> frame,
                    std::uint32_t width, std::uint32_t height, std::size_t stride);

}  // namespace pelko::media
