#include "cursor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "image_rows.hpp"
#include "pelko/base/log.hpp"

namespace pelko::media {
namespace {

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;
constexpr std::uint64_t kIdMask = (std::uint64_t{1} << 53) - 1;

MediaError bitmap_error() { return os_message("cursor bitmap"); }

// A bitmap whose size is known, within bounds, and whose pixels cover it exactly.
bool complete(const CursorBitmap& bitmap, std::uint32_t max_height) {
  if (bitmap.width == 0 || bitmap.height == 0) return false;
  if (bitmap.width > kCursorMaxSide || bitmap.height > max_height) return false;
  return bitmap.pixels.size() == std::size_t{bitmap.width} * bitmap.height * 4;
}

void put_le16(std::uint8_t* out, std::uint16_t value) {
  out[0] = static_cast<std::uint8_t>(value);
  out[1] = static_cast<std::uint8_t>(value >> 8);
}

// Nearest integer, halves away from zero, saturated to 64 bits; NaN gives 0.
std::int64_t round_saturated(float value) {
  if (std::isnan(value)) return 0;
  const float rounded = std::round(value);
  if (rounded >= 9.2233720368547758e18f) return std::numeric_limits<std::int64_t>::max();
  if (rounded <= -9.2233720368547758e18f) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(rounded);
}

// Truncated towards zero into 0 … 2^32 − 1; negative and NaN give 0.
std::uint32_t truncate_u32(float value) {
  if (!(value > 0)) return 0;
  if (value >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

// The part [lo, hi) of 0 … count − 1 whose positions origin + k fall inside 0 … limit − 1.
struct Span {
  std::int64_t lo = 0;
  std::int64_t hi = 0;
};
Span visible_part(std::int64_t origin, std::int64_t count, std::uint32_t limit) {
  const std::int64_t end = limit;
  if (origin >= end) return {};
  if (origin >= 0) return {0, std::min(count, end - origin)};
  // origin < 0 < count: the sum cannot overflow.
  const std::int64_t last = origin + count;
  if (last <= 0) return {};
  return {-origin, last <= end ? count : end - origin};
}

}  // namespace

std::uint64_t cursor_image_id(std::span<const std::uint8_t> header,
                              std::span<const std::uint8_t> rgba) {
  std::uint64_t hash = kFnvOffset;
  for (const std::uint8_t b : header) hash = (hash ^ b) * kFnvPrime;
  for (const std::uint8_t b : rgba) hash = (hash ^ b) * kFnvPrime;
  return hash;
}

std::vector<std::uint8_t> cursor_bitmap_to_rgba(std::optional<std::span<const std::uint8_t>> colour,
                                                std::optional<std::span<const std::uint8_t>> mask,
                                                std::uint32_t width, std::uint32_t height) {
  const std::size_t count = std::size_t{width} * height;
  std::vector<std::uint8_t> out(count * 4, 0);
  std::vector<std::uint8_t> invert(count, 0);
  bool any_invert = false;
  const auto opaque = [&](std::size_t p, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    out[4 * p] = r;
    out[4 * p + 1] = g;
    out[4 * p + 2] = b;
    out[4 * p + 3] = 255;
  };

  if (colour) {
    const std::span<const std::uint8_t> c = *colour;
    const std::size_t n = std::min(count, c.size() / 4);
    bool has_alpha = false;
    for (std::size_t p = 0; p < n && !has_alpha; ++p) has_alpha = c[4 * p + 3] != 0;
    for (std::size_t p = 0; p < n; ++p) {
      const std::uint8_t* px = &c[4 * p];
      if (has_alpha) {
        opaque(p, px[2], px[1], px[0]);
        out[4 * p + 3] = px[3];
        continue;
      }
      const bool and_set = mask && 4 * p < mask->size() && (*mask)[4 * p] != 0;
      if (!and_set) {
        opaque(p, px[2], px[1], px[0]);
      } else if (px[0] != 0 || px[1] != 0 || px[2] != 0) {
        invert[p] = 1;
        any_invert = true;
      }
    }
  } else if (mask) {
    // The XOR half starts right after the AND half's `count` pixels; convert only the pixels
    // whose bytes in both halves lie inside the mask.
    const std::size_t units = mask->size() / 4;
    const std::size_t n = std::min(count, units > count ? units - count : 0);
    for (std::size_t p = 0; p < n; ++p) {
      const bool and_set = (*mask)[4 * p] != 0;
      const bool xor_set = (*mask)[4 * (count + p)] != 0;
      if (!and_set) {
        const std::uint8_t v = xor_set ? 255 : 0;
        opaque(p, v, v, v);
      } else if (xor_set) {
        invert[p] = 1;
        any_invert = true;
      }
    }
  }

  if (!any_invert) return out;
  for (std::size_t p = 0; p < count; ++p) {
    if (invert[p]) opaque(p, 0, 0, 0);
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t p = std::size_t{y} * width + x;
      if (out[4 * p + 3] != 0) continue;
      bool near_flag = false;
      for (std::uint32_t ny = y == 0 ? 0 : y - 1; ny <= std::min(height - 1, y + 1); ++ny) {
        for (std::uint32_t nx = x == 0 ? 0 : x - 1; nx <= std::min(width - 1, x + 1); ++nx) {
          near_flag = near_flag || invert[std::size_t{ny} * width + nx];
        }
      }
      if (near_flag) opaque(p, 255, 255, 255);
    }
  }
  return out;
}

std::expected<CursorImage, MediaError> read_cursor_shape(CursorSource& source,
                                                         CursorHandle handle) {
  auto shape = source.cursor_shape(handle);
  if (!shape) return std::unexpected(os_error("GetIconInfo", shape.error()));

  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  if (shape->colour) {
    const CursorBitmap& colour = *shape->colour;
    if (!complete(colour, kCursorMaxSide)) return std::unexpected(bitmap_error());
    width = colour.width;
    height = colour.height;
    // An unreadable mask is no error: the colour is then used fully opaque.
    std::optional<std::span<const std::uint8_t>> mask;
    if (shape->mask && shape->mask->width == width && shape->mask->height == height &&
        shape->mask->pixels.size() == colour.pixels.size()) {
      mask = std::span<const std::uint8_t>(shape->mask->pixels);
    }
    rgba = cursor_bitmap_to_rgba(std::span<const std::uint8_t>(colour.pixels), mask, width, height);
  } else {
    if (!shape->mask) return std::unexpected(bitmap_error());
    const CursorBitmap& mask = *shape->mask;
    // Two halves of the image's height; a one-row mask has no image at all.
    if (!complete(mask, 2 * kCursorMaxSide + 1) || mask.height < 2) {
      return std::unexpected(bitmap_error());
    }
    width = mask.width;
    height = mask.height / 2;
    rgba = cursor_bitmap_to_rgba(std::nullopt, std::span<const std::uint8_t>(mask.pixels), width,
                                 height);
  }

  CursorImage image;
  image.width = static_cast<std::uint16_t>(width);
  image.height = static_cast<std::uint16_t>(height);
  image.hotspot_x = static_cast<std::uint16_t>(std::min(shape->hotspot_x, width));
  image.hotspot_y = static_cast<std::uint16_t>(std::min(shape->hotspot_y, height));
  std::uint8_t header[8];
  put_le16(header, image.width);
  put_le16(header + 2, image.height);
  put_le16(header + 4, image.hotspot_x);
  put_le16(header + 6, image.hotspot_y);
  image.id = cursor_image_id(header, rgba) & kIdMask;
  if (image.id == 0) image.id = 1;
  image.rgba = std::move(rgba);
  return image;
}

CursorSample cursor_shape_capture(CursorCache& cache, CursorSource& source, DpiAwareness& dpi) {
  DpiAwarenessScope aware(dpi);
  const auto info = source.cursor_info();
  if (!info) return {cache.current_id, cache.last_x, cache.last_y, false};
  cache.last_x = info->x;
  cache.last_y = info->y;
  const bool visible = info->handle != 0 && info->showing;
  if (!visible) return {cache.current_id, info->x, info->y, false};
  if (info->handle == cache.last_handle) return {cache.current_id, info->x, info->y, true};

  cache.last_handle = info->handle;
  if (auto found = cache.images.find(info->handle); found != cache.images.end()) {
    cache.current_id = found->second.id;
    return {cache.current_id, info->x, info->y, true};
  }
  auto image = read_cursor_shape(source, info->handle);
  if (image) {
    if (cache.images.size() >= kCursorCacheLimit) cache.images.clear();
    cache.current_id = image->id;
    cache.images.insert_or_assign(info->handle, std::move(*image));
  } else {
    // The previous shape goes on being drawn; this handle is read again only after another.
    base::logger("media::windows::cursor")->debug("cursor image: {}", image.error().text());
  }
  return {cache.current_id, info->x, info->y, true};
}

void blend_cursor(std::span<std::uint8_t> frame, std::size_t stride, std::uint32_t frame_width,
                  std::uint32_t frame_height, std::span<const std::uint8_t> rgba,
                  std::uint32_t image_width, std::uint32_t image_height, float x, float y,
                  float scale) {
  if (image_width == 0 || image_height == 0 || frame_width == 0 || frame_height == 0) return;
  if (rgba.size() / 4 / image_width < image_height) return;
  if (stride < std::size_t{frame_width} * 4) return;
  if (!image_fits(stride, frame_width, frame_height, frame.size())) return;

  const std::int64_t columns = std::max<std::int64_t>(1, round_saturated(image_width * scale));
  const std::int64_t rows = std::max<std::int64_t>(1, round_saturated(image_height * scale));
  const std::int64_t ox = round_saturated(x);
  const std::int64_t oy = round_saturated(y);
  const Span row_span = visible_part(oy, rows, frame_height);
  const Span column_span = visible_part(ox, columns, frame_width);

  for (std::int64_t i = row_span.lo; i < row_span.hi; ++i) {
    const std::uint32_t source_row =
        std::min(image_height - 1, truncate_u32(static_cast<float>(i) / scale));
    std::uint8_t* line = frame.data() + static_cast<std::size_t>(oy + i) * stride;
    const std::uint8_t* image_line = rgba.data() + std::size_t{source_row} * image_width * 4;
    for (std::int64_t j = column_span.lo; j < column_span.hi; ++j) {
      const std::uint32_t source_column =
          std::min(image_width - 1, truncate_u32(static_cast<float>(j) / scale));
      const std::uint8_t* src = image_line + std::size_t{source_column} * 4;
      const unsigned alpha = src[3];
      if (alpha == 0) continue;
      std::uint8_t* dst = line + static_cast<std::size_t>(ox + j) * 4;
      for (int c = 0; c < 3; ++c) {
        // Frame bytes are B, G, R; the image's are R, G, B.
        const unsigned value = src[2 - c];
        dst[c] = static_cast<std::uint8_t>((value * alpha + dst[c] * (255 - alpha) + 127) / 255);
      }
      dst[3] = 255;
    }
  }
}

void cursor_overlay(CursorCache& cache, CursorSource& source, DpiAwareness& dpi,
                    const DisplayGeometry& display, std::span<std::uint8_t> frame,
                    std::uint32_t width, std::uint32_t height, std::size_t stride) {
  const CursorSample sample = cursor_shape_capture(cache, source, dpi);
  if (!sample.visible) return;
  const CursorImage* image = nullptr;
  for (const auto& [handle, cached] : cache.images) {
    if (cached.id == sample.current_id) {
      image = &cached;
      break;
    }
  }
  if (!image) return;
  const float scale =
      static_cast<float>(width) / static_cast<float>(display.width == 0 ? 1 : display.width);
  // The offsets wrap as 32-bit values, as the system's coordinates do.
  const auto offset = [](std::int32_t position, std::uint16_t hotspot, std::int32_t origin) {
    return static_cast<std::int32_t>(static_cast<std::int64_t>(position) -
                                     (static_cast<std::int64_t>(hotspot) + origin));
  };
  const float x = static_cast<float>(offset(sample.x, image->hotspot_x, display.left)) * scale;
  const float y = static_cast<float>(offset(sample.y, image->hotspot_y, display.top)) * scale;
  blend_cursor(frame, stride, width, height, image->rgba, image->width, image->height, x, y, scale);
}

}  // namespace pelko::media
