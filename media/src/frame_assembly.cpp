#include "frame_assembly.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "image_rows.hpp"
#include "pelko/base/log.hpp"
#include "video_processor.hpp"

namespace pelko::media::detail {
namespace {

MediaError image_too_short(std::string_view context) {
  return os_message(fmt::format("{}: the mapped image is shorter than its rows", context));
}

// Codes other than 1 to 3 copy plainly, so only 1 and 3 turn the image sideways.
FrameSize upright_size(std::uint32_t width, std::uint32_t height, std::uint8_t rotation) {
  return rotation == 1 || rotation == 3 ? FrameSize{height, width} : FrameSize{width, height};
}

std::optional<Scaler> scaler_for(FrameSize upright, FrameSize out) {
  if (make_even(upright.width) == out.width && make_even(upright.height) == out.height) {
    return std::nullopt;
  }
  return scaler_new(upright.width, upright.height, out.width, out.height);
}

void give_back(Duplication& dup, AcquiredFrame& acquired) {
  acquired.resource.reset();
  // The image has been read (or cannot be); a failure here changes nothing for this frame.
  (void)dup.release_frame();
}

void set_output_size(CaptureState& state, FrameSize out) {
  state.out_width = out.width;
  state.out_height = out.height;
}

// The conversion of a system-memory desktop whose upright mode is width × height.
void build_system_memory_conversion(CaptureState& state, std::uint32_t width, std::uint32_t height,
                                    FrameSize delivered) {
  drop_conversion(state);
  const FrameSize out = output_size(width, height, state.max_width);
  Conversion conversion;
  conversion.src_width = delivered.width;
  conversion.src_height = delivered.height;
  conversion.out_width = out.width;
  conversion.out_height = out.height;
  conversion.format = kFormatBgra;
  conversion.cpu_compared = true;
  conversion.scaler = scaler_for({width, height}, out);
  set_output_size(state, out);
  state.duplication->conversion = std::move(conversion);
}

// The conversion of a desktop texture of width × height in `format`, as delivered: through the
// video processor where it is wanted and can be set up, else on the CPU.
std::expected<void, MediaError> build_texture_conversion(CaptureState& state, std::uint32_t width,
                                                         std::uint32_t height,
                                                         std::uint32_t format) {
  drop_conversion(state);
  Opened& opened = *state.duplication;
  GpuDevice& device = *state.gpu->device;
  const FrameSize upright = upright_size(width, height, opened.rotation);
  const FrameSize out = output_size(upright.width, upright.height, state.max_width);
  set_output_size(state, out);

  Conversion conversion;
  conversion.src_width = width;
  conversion.src_height = height;
  conversion.out_width = out.width;
  conversion.out_height = out.height;
  conversion.format = format;

  const VideoChoice choice{format,
                           opened.rotation,
                           upright,
                           out,
                           opened.desktop_in_system_memory,
                           state.gpu->video_device_created,
                           state.gpu_scale_allowed};
  if (video_processor_wanted(choice)) {
    auto video = video_processor_setup(device, width, height, format, opened.rotation, out);
    if (video) {
      auto staging = create_texture(device, staging_desc(out.width, out.height));
      if (!staging) return std::unexpected(std::move(staging.error()));
      conversion.staging = std::move(*staging);
      conversion.video = std::move(*video);
      // Only a BGRA desktop has a CPU path to compare with.
      conversion.cpu_compared = !is_bgra(format);
      opened.conversion = std::move(conversion);
      return {};
    }
    base::logger("media::windows::capture")
        ->debug("video processor unavailable, scaling on the CPU: {}", video.error().text());
  }

  if (!is_bgra(format)) {
    return std::unexpected(
        not_supported("desktop format other than BGRA without a video processor"));
  }
  conversion.scaler = scaler_for(upright, out);
  auto staging = create_texture(device, staging_desc(width, height));
  if (!staging) return std::unexpected(std::move(staging.error()));
  conversion.staging = std::move(*staging);
  conversion.cpu_compared = true;
  opened.conversion = std::move(conversion);
  return {};
}

}  // namespace

FrameSize output_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width) {
  FrameSize out;
  if (max_width != 0 && max_width < width) {
    out.width = max_width < 2 ? 1 : make_even(max_width);
    out.height =
        static_cast<std::uint32_t>((std::uint64_t{height} * out.width + width / 2) / width);
  } else {
    out.width = make_even(width);
    out.height = height;
  }
  out.height = make_even(out.height);
  // A very wide display at a tiny width would round its height to 0 (and an empty display has
  // no size at all); a frame always has at least one pixel.
  out.width = std::max<std::uint32_t>(out.width, 1);
  out.height = std::max<std::uint32_t>(out.height, 1);
  return out;
}

std::uint8_t rotation_code(std::uint32_t mode_rotation) {
  switch (mode_rotation) {
    case kModeRotation90:
      return 1;
    case kModeRotation180:
      return 2;
    case kModeRotation270:
      return 3;
    default:
      return 0;
  }
}

std::optional<FrameSize> frame_copy_rotated(std::span<const std::uint8_t> src, std::size_t stride,
                                            std::uint32_t width, std::uint32_t height,
                                            std::uint8_t rotation, std::vector<std::uint8_t>& out) {
  if (!image_fits(stride, width, height, src.size())) return std::nullopt;
  const FrameSize upright = upright_size(width, height, rotation);
  out.resize(std::size_t{upright.width} * 4 * upright.height);
  const std::uint8_t* base = src.data();
  const auto pixel = [&](std::uint32_t i, std::uint32_t j) {
    return base + std::size_t{j} * stride + std::size_t{i} * 4;
  };
  std::uint8_t* dst = out.data();
  for (std::uint32_t y = 0; y < upright.height; ++y) {
    for (std::uint32_t x = 0; x < upright.width; ++x, dst += 4) {
      const std::uint8_t* from = nullptr;
      switch (rotation) {
        case 1:
          from = pixel(y, height - 1 - x);
          break;
        case 2:
          from = pixel(width - 1 - x, height - 1 - y);
          break;
        case 3:
          from = pixel(width - 1 - y, x);
          break;
        default:
          from = pixel(x, y);
          break;
      }
      std::memcpy(dst, from, 4);
    }
  }
  return upright;
}

std::expected<Frame, MediaError> assemble_frame(CaptureState& state,
                                                std::span<const std::uint8_t> src,
                                                std::size_t stride, std::uint32_t width,
                                                std::uint32_t height, std::uint8_t rotation,
                                                std::string_view context) {
  const Conversion& conversion = *state.duplication->conversion;
  if (!image_fits(stride, width, height, src.size())) {
    return std::unexpected(image_too_short(context));
  }
  const std::uint32_t out_w = conversion.out_width;
  const std::uint32_t out_h = conversion.out_height;
  const std::size_t out_stride = std::size_t{out_w} * 4;
  state.frame_buf.resize(out_stride * out_h);

  std::span<const std::uint8_t> source = src;
  std::size_t source_stride = stride;
  FrameSize source_size{width, height};
  if (rotation != 0) {
    source_size = *frame_copy_rotated(src, stride, width, height, rotation, state.rotate_buf);
    source = state.rotate_buf;
    source_stride = std::size_t{source_size.width} * 4;
  }
  if (conversion.scaler) {
    scaler_run(*conversion.scaler, source, source_stride, state.frame_buf, out_stride);
  } else {
    // The top-left part that fits: an odd last column or row is dropped.
    copy_rows(source, source_stride, state.frame_buf, out_stride,
              std::min(source_size.width, out_w), std::min(source_size.height, out_h));
  }
  if (state.draw_cursor) {
    cursor_overlay(*state.cursor_cache, state.capture.cursor, state.platform.dpi,
                   {state.origin_x, state.origin_y, state.display_width}, state.frame_buf, out_w,
                   out_h, out_stride);
  }
  Frame frame;
  frame.pixels = state.frame_buf;
  frame.stride = out_stride;
  frame.width = out_w;
  frame.height = out_h;
  return frame;
}

std::expected<std::unique_ptr<Texture>, MediaError> create_texture(GpuDevice& device,
                                                                   const TextureDesc& desc) {
  auto texture = device.create_texture(desc);
  if (!texture) return std::unexpected(os_error("CreateTexture2D", texture.error()));
  if (!*texture) return std::unexpected(os_message("CreateTexture2D returned nothing"));
  return std::move(*texture);
}

TextureDesc staging_desc(std::uint32_t width, std::uint32_t height) {
  return {width, height, kFormatBgra, TextureUsage::Staging, 0, kCpuAccessRead};
}

void unmap_held_texture(CaptureState& state) {
  if (!state.duplication || !state.duplication->conversion) return;
  Conversion& conversion = *state.duplication->conversion;
  if (!conversion.staging_mapped) return;
  conversion.staging_mapped = false;
  if (state.gpu) state.gpu->device->unmap(*conversion.staging);
}

void drop_conversion(CaptureState& state) {
  unmap_held_texture(state);
  if (state.duplication) state.duplication->conversion.reset();
}

void close_duplication(CaptureState& state) {
  drop_conversion(state);
  state.duplication.reset();
}

std::expected<FrameOutcome, MediaError> frame_from_system_memory(CaptureState& state,
                                                                 AcquiredFrame& acquired,
                                                                 std::chrono::nanoseconds at) {
  Opened& opened = *state.duplication;
  Duplication& dup = *opened.dup;
  auto mapped = dup.map_desktop_surface();
  if (!mapped) {
    auto error = os_error("MapDesktopSurface", mapped.error());
    give_back(dup, acquired);
    return std::unexpected(std::move(error));
  }
  const auto finish = [&] {
    (void)dup.unmap_desktop_surface();
    give_back(dup, acquired);
  };
  const DuplicationDesc desc = dup.desc();
  if (desc.mode_width == 0 || desc.mode_height == 0) {
    finish();
    return Nothing{};
  }
  const FrameSize delivered = upright_size(desc.mode_width, desc.mode_height, opened.rotation);
  if (!opened.conversion || opened.conversion->src_width != delivered.width ||
      opened.conversion->src_height != delivered.height) {
    build_system_memory_conversion(state, desc.mode_width, desc.mode_height, delivered);
  }
  auto frame = assemble_frame(state, mapped->bytes, mapped->row_pitch, delivered.width,
                              delivered.height, opened.rotation, "MapDesktopSurface");
  finish();
  if (!frame) return std::unexpected(std::move(frame.error()));
  frame->captured_at = at;
  return *frame;
}

std::expected<FrameOutcome, MediaError> frame_from_texture(CaptureState& state,
                                                           AcquiredFrame& acquired,
                                                           std::chrono::nanoseconds at) {
  Opened& opened = *state.duplication;
  Duplication& dup = *opened.dup;
  auto texture = acquired.resource->texture();
  if (!texture || !*texture) {
    auto error =
        os_error("desktop texture", texture ? OsFault{kStatusPointer, ""} : texture.error());
    give_back(dup, acquired);
    return std::unexpected(std::move(error));
  }
  Texture& desktop = **texture;
  const TextureDesc desc = desktop.desc();
  if (desc.width == 0 || desc.height == 0) {
    give_back(dup, acquired);
    return Nothing{};
  }
  const Conversion* current = opened.conversion ? &*opened.conversion : nullptr;
  if (!current || current->src_width != desc.width || current->src_height != desc.height ||
      current->format != desc.format) {
    if (auto built = build_texture_conversion(state, desc.width, desc.height, desc.format);
        !built) {
      drop_conversion(state);
      give_back(dup, acquired);
      return std::unexpected(std::move(built.error()));
    }
  }
  Conversion& conversion = *opened.conversion;
  if (conversion.video) {
    return video_processor_frame(
        state, desktop, [&] { give_back(dup, acquired); }, at);
  }
  state.gpu->device->copy_resource(*conversion.staging, desktop);
  give_back(dup, acquired);
  return frame_from_staging(state, at);
}

std::expected<FrameOutcome, MediaError> frame_from_staging(CaptureState& state,
                                                           std::chrono::nanoseconds at) {
  Opened& opened = *state.duplication;
  Conversion& conversion = *opened.conversion;
  GpuDevice& device = *state.gpu->device;
  auto mapped = device.map(*conversion.staging);
  if (!mapped) return std::unexpected(os_error("Map", mapped.error()));

  if (!conversion.video && (opened.rotation != 0 || conversion.scaler)) {
    auto frame = assemble_frame(state, mapped->bytes, mapped->row_pitch, conversion.src_width,
                                conversion.src_height, opened.rotation, "Map");
    device.unmap(*conversion.staging);
    if (!frame) return std::unexpected(std::move(frame.error()));
    frame->captured_at = at;
    return *frame;
  }

  // The staging texture already holds the finished image: hand it out in place.
  conversion.staging_mapped = true;
  const std::uint32_t out_w = conversion.out_width;
  const std::uint32_t out_h = conversion.out_height;
  if (!image_fits(mapped->row_pitch, out_w, out_h, mapped->bytes.size())) {
    unmap_held_texture(state);
    return std::unexpected(image_too_short("Map"));
  }
  Frame frame;
  frame.captured_at = at;
  frame.width = out_w;
  frame.height = out_h;
  if (state.draw_cursor) {
    const std::size_t out_stride = std::size_t{out_w} * 4;
    state.frame_buf.resize(out_stride * out_h);
    copy_rows(mapped->bytes, mapped->row_pitch, state.frame_buf, out_stride, out_w, out_h);
    unmap_held_texture(state);
    cursor_overlay(*state.cursor_cache, state.capture.cursor, state.platform.dpi,
                   {state.origin_x, state.origin_y, state.display_width}, state.frame_buf, out_w,
                   out_h, out_stride);
    frame.pixels = state.frame_buf;
    frame.stride = out_stride;
    return frame;
  }
  frame.pixels =
      mapped->bytes.first(*rows_length(mapped->row_pitch, out_h, std::size_t{out_w} * 4));
  frame.stride = mapped->row_pitch;
  return frame;
}

}  // namespace pelko::media::detail
