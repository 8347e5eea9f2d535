#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "capture_state.hpp"

// Turning an acquired desktop image into a frame: upright, at the output size, with the pointer.
namespace pelko::media::detail {

constexpr bool is_bgra(std::uint32_t format) {
  return format == kFormatBgra || format == kFormatBgraSrgb;
}

// A side below 2 stays as it is; any other loses its lowest bit.
constexpr std::uint32_t make_even(std::uint32_t side) { return side < 2 ? side : side & ~1u; }

// The frame size for an upright display of width × height and a maximum width (0 = none): as wide
// as allowed, the height in proportion, both even; never below 1 × 1.
FrameSize output_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width);

// Quarter turns to undo for a mode rotation (kModeRotation*).
std::uint8_t rotation_code(std::uint32_t mode_rotation);

// Writes the upright, packed copy of a desktop image of width × height pixels as delivered into
// `out` and returns its size; nothing (and `out` untouched) when the image does not lie inside
// `src`.
std::optional<FrameSize> frame_copy_rotated(std::span<const std::uint8_t> src, std::size_t stride,
                                            std::uint32_t width, std::uint32_t height,
                                            std::uint8_t rotation, std::vector<std::uint8_t>& out);

// The frame in frame_buf from a mapped desktop image as delivered: rotated, scaled or cropped,
// with the pointer. Needs the duplication's conversion. `context` names the mapping in the error
// for an image that does not lie inside `src`.
std::expected<Frame, MediaError> assemble_frame(CaptureState& state,
                                                std::span<const std::uint8_t> src,
                                                std::size_t stride, std::uint32_t width,
                                                std::uint32_t height, std::uint8_t rotation,
                                                std::string_view context);

// A texture of the device: "CreateTexture2D: …" when it fails, "CreateTexture2D returned nothing"
// when it succeeds without one.
std::expected<std::unique_ptr<Texture>, MediaError> create_texture(GpuDevice& device,
                                                                   const TextureDesc& desc);

// The description of a CPU-readable BGRA copy of width × height.
TextureDesc staging_desc(std::uint32_t width, std::uint32_t height);

// Unmaps the staging texture a handed-out frame may point into, if any.
void unmap_held_texture(CaptureState& state);

// Drops the conversion of the open duplication (textures, video processor, scaler).
void drop_conversion(CaptureState& state);

// Closes the duplication with its whole pipeline.
void close_duplication(CaptureState& state);

// Frames from a freshly acquired image with a resource; both give the frame back to the
// duplication before they return. Nothing when the image is empty or the video processor was
// just given up.
std::expected<FrameOutcome, MediaError> frame_from_system_memory(CaptureState& state,
                                                                 AcquiredFrame& acquired,
                                                                 std::chrono::nanoseconds at);
std::expected<FrameOutcome, MediaError> frame_from_texture(CaptureState& state,
                                                           AcquiredFrame& acquired,
                                                           std::chrono::nanoseconds at);

// Maps the conversion's staging texture (holding the finished image) and hands it out: converted
// on the CPU when it still needs rotating or scaling, else in place or copied for the pointer.
std::expected<FrameOutcome, MediaError> frame_from_staging(CaptureState& state,
                                                           std::chrono::nanoseconds at);

}  // namespace pelko::media::detail
