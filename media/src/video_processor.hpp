#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>

#include "capture_state.hpp"

// Rotating, scaling and converting desktop textures on the graphics device, checked once against
// the CPU path and given up for good when it fails or disagrees.
namespace pelko::media::detail {

// The largest mean difference per colour byte between the video processor's frame and the CPU
// path's that still counts as a match.
inline constexpr double kVideoProcessorTolerance = 6.0;

struct VideoChoice {
  std::uint32_t format = kFormatBgra;
  std::uint8_t rotation = 0;
  FrameSize upright;
  FrameSize out;
  bool desktop_in_system_memory = false;
  bool video_device_created = false;
  bool gpu_scale_allowed = true;
};

// Whether a conversion should try the video processor: there is work for it (rotation, scaling
// or a format other than BGRA), the desktop lies on the device, the device has video support, and
// scaling on the device is still allowed or the format leaves no other way.
bool video_processor_wanted(const VideoChoice& choice);

// The video processor set up for desktop textures of width × height in `format`, rotated by
// `rotation` quarter turns into the output size. The error names the failed step.
std::expected<VideoObjects, MediaError> video_processor_setup(GpuDevice& device,
                                                              std::uint32_t width,
                                                              std::uint32_t height,
                                                              std::uint32_t format,
                                                              std::uint8_t rotation, FrameSize out);

// Runs one acquired desktop texture through the conversion's video processor into its staging
// texture and hands out the frame. `release` gives the acquired frame back; it is called on every
// path before the staging texture is read. Nothing when the processor failed or disagreed with
// the CPU path (scaling moves to the CPU for good).
std::expected<FrameOutcome, MediaError> video_processor_frame(CaptureState& state, Texture& desktop,
                                                              const std::function<void()>& release,
                                                              std::chrono::nanoseconds at);

// Compares the video processor's output in the conversion's staging texture with the CPU path
// run on `reference` (the same desktop image as delivered). False on a mismatch or a failed read.
bool dxgi_check_video_processor(GpuDevice& device, Conversion& conversion, Texture& reference,
                                std::uint8_t rotation);

}  // namespace pelko::media::detail
