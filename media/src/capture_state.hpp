#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cursor.hpp"
#include "pelko/media/capture.hpp"
#include "pelko/media/scale.hpp"

namespace pelko::media::detail {

// The video processor's objects for one conversion, all made together. Members are destroyed in
// reverse order, so each view goes before its texture.
struct VideoObjects {
  std::unique_ptr<VideoContext> context;
  std::unique_ptr<VideoProcessor> processor;
  std::unique_ptr<Texture> input;
  std::unique_ptr<VideoInputView> input_view;
  std::unique_ptr<Texture> output;
  std::unique_ptr<VideoOutputView> output_view;
};

// How desktop images of one size and format become frames.
struct Conversion {
  // The CPU-readable copy of each image (of the output size with the video processor, else of the
  // delivered size); absent for system-memory desktops, which are read in place.
  std::unique_ptr<Texture> staging;
  // Size of the desktop image as delivered (sideways for a quarter-turned display).
  std::uint32_t src_width = 0;
  std::uint32_t src_height = 0;
  std::uint32_t out_width = 0;
  std::uint32_t out_height = 0;
  std::uint32_t format = kFormatBgra;
  std::optional<VideoObjects> video;
  // The video processor's output has been compared with the CPU path (or needs no comparing).
  bool cpu_compared = true;
  // Present when the upright size differs from the output size; absent means a plain row copy.
  std::optional<Scaler> scaler;
  // `staging` is mapped and a handed-out frame may point into it.
  bool staging_mapped = false;
};

// An open duplication; with a conversion it is ready (a frame has been converted).
struct Opened {
  std::unique_ptr<Duplication> dup;
  bool desktop_in_system_memory = false;
  // Quarter turns to undo, 0 … 3.
  std::uint8_t rotation = 0;
  std::optional<Conversion> conversion;
};

struct CaptureState {
  CaptureState(const MediaPlatform& platform, const CapturePlatform& capture)
      : platform(platform), capture(capture) {}
  ~CaptureState();
  CaptureState(const CaptureState&) = delete;
  CaptureState& operator=(const CaptureState&) = delete;

  MediaPlatform platform;
  CapturePlatform capture;

  std::string device_name;
  std::vector<std::uint8_t> frame_buf;
  std::vector<std::uint8_t> rotate_buf;
  // Device objects; released only after every duplication and texture made on them.
  std::optional<GpuOutput> gpu;
  // Absent: closed.
  std::optional<Opened> duplication;
  std::chrono::nanoseconds interval{0};
  std::chrono::nanoseconds next_due{0};
  std::optional<std::chrono::nanoseconds> retry_at;
  std::optional<std::chrono::nanoseconds> lost_since;
  // The display's top-left corner and size, from the display list at first and from the output
  // at every opening.
  std::int32_t origin_x = 0;
  std::int32_t origin_y = 0;
  std::uint32_t display_width = 0;
  std::uint32_t display_height = 0;
  std::uint32_t out_width = 0;
  std::uint32_t out_height = 0;
  std::optional<CursorCache> cursor_cache;
  std::uint32_t display_id = 0;
  std::uint32_t max_width = 0;
  bool draw_cursor = false;
  // A frame has been delivered since the duplication was last opened.
  bool delivered = false;
  bool gpu_scale_allowed = true;
};

}  // namespace pelko::media::detail
