#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <variant>

#include "pelko/media/error.hpp"

namespace pelko::media {

struct CaptureOptions {
  // Display id as the display list gives it; 0 = the first display of the list (the primary).
  std::uint32_t display = 0;
  // Widest frame wanted in pixels; 0 = no limit.
  std::uint32_t max_width = 0;
  // Frames per second; 0 = unpaced.
  std::uint32_t fps = 0;
  // Draw the mouse pointer into each frame.
  bool draw_cursor = false;
};

struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const FrameSize&) const = default;
};

// A new frame: BGRA pixels, 4 bytes each, upright, at the capturer's output size. The bytes are
// borrowed from the capturer and valid until the next call on it or its destruction.
struct Frame {
  // Monotonic time (the capturer's clock) just after the image was acquired.
  std::chrono::nanoseconds captured_at{0};
  // From the top-left pixel: stride × (height − 1) + width × 4 bytes.
  std::span<const std::uint8_t> pixels;
  // Bytes from one row to the next; at least width × 4.
  std::uint64_t stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The system reported no new desktop image, and a frame was already delivered.
struct Unchanged {
  bool operator==(const Unchanged&) const = default;
};
// No frame this time: not due before the time-out, the time-out passed, or the capture is being
// re-established after an interruption.
struct Nothing {
  bool operator==(const Nothing&) const = default;
};

using FrameOutcome = std::variant<Frame, Unchanged, Nothing>;

// A source of frames of one display. Owned by its creator and used by one thread at a time (the
// phone service's); every call runs on the calling thread and may wait on it.
class Capturer {
 public:
  virtual ~Capturer() = default;
  // The id of the captured display (its real id also when 0 was asked for).
  virtual std::uint32_t capture_display_id() const = 0;
  // The size of the frames delivered; it may change when the display's mode changes.
  virtual FrameSize capture_size() const = 0;
  // Waits up to about `timeout` for the next frame. An error leaves the capturer usable in
  // principle, but callers drop it and build a new one.
  virtual std::expected<FrameOutcome, MediaError> dxgi_next_frame(
      std::chrono::nanoseconds timeout) = 0;
};

}  // namespace pelko::media
