#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "pelko/media/capturer.hpp"
#include "pelko/media/cursor_source.hpp"
#include "pelko/media/duplication.hpp"
#include "pelko/media/error.hpp"
#include "pelko/media/gpu.hpp"
#include "pelko/media/platform.hpp"

namespace pelko::media {

// The capture facilities of the system, beside the platform's. The references must outlive every
// capturer built on them.
struct CapturePlatform {
  GraphicsSystem& graphics;
  CursorSource& cursor;
};

// This system's capture facilities (the X11 backend on Linux), made on first use and kept for the
// life of the process. Safe to call from any thread.
const CapturePlatform& system_capture_platform();

// The graphics objects of one display: a device on its adapter and the output to duplicate.
struct GpuOutput {
  std::unique_ptr<GpuDevice> device;
  std::unique_ptr<DisplayOutput> output;
  // The device was created with the video processor available.
  bool video_device_created = false;
};

// The output whose device name is `device_name`, with a new device on its adapter (with video
// support when the adapter gives it). "no DXGI output for …" when no output has that name.
std::expected<GpuOutput, MediaError> dxgi_find_output(GraphicsSystem& graphics,
                                                      std::string_view device_name);

namespace detail {
struct CaptureState;
}

// The desktop-duplication capturer: frames of one display, paced, scaled down to a maximum width
// and with the pointer drawn in, surviving the usual interruptions (mode changes, the secure
// desktop, a driver reset) by re-opening the duplication itself. Made by dxgi_capture_new.
class DxgiCapture final : public Capturer {
 public:
  ~DxgiCapture() override;
  DxgiCapture(const DxgiCapture&) = delete;
  DxgiCapture& operator=(const DxgiCapture&) = delete;

  std::uint32_t capture_display_id() const override;
  FrameSize capture_size() const override;
  std::expected<FrameOutcome, MediaError> dxgi_next_frame(
      std::chrono::nanoseconds timeout) override;

  // Whether the video processor may still scale (false for good once it failed or disagreed with
  // the CPU path, and from the start when PELKO_DXGI_CPU_SCALE is set).
  bool gpu_scale_allowed() const;

 private:
  friend std::expected<std::unique_ptr<DxgiCapture>, MediaError> dxgi_capture_new(
      const MediaPlatform&, const CapturePlatform&, const CaptureOptions&);
  explicit DxgiCapture(std::unique_ptr<detail::CaptureState> state);

  std::unique_ptr<detail::CaptureState> state_;
};

// A capturer of the display the options name. Fails when the display is unknown, when no output
// or device can be had for it, or when duplication fails for a reason other than being
// unavailable for now (then it is retried while capturing). Runs on the calling thread.
std::expected<std::unique_ptr<DxgiCapture>, MediaError> dxgi_capture_new(
    const MediaPlatform& platform, const CapturePlatform& capture, const CaptureOptions& options);

}  // namespace pelko::media
