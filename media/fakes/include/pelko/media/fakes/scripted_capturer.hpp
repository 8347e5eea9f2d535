#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <variant>
#include <vector>

#include "pelko/media/capturer.hpp"

namespace pelko::media {

// A capturer that plays back outcomes a test queues, for tests of the code that drives a
// capturer. Each call records its time-out and takes the next outcome (Nothing once they are used
// up). The pixels of a frame handed out are overwritten with 0xDD at the next call, so a caller
// that keeps a borrowed frame too long reads garbage, as it would from a real capturer.
class ScriptedCapturer final : public Capturer {
 public:
  explicit ScriptedCapturer(std::uint32_t display_id = 1, FrameSize size = {64, 48})
      : display_id(display_id), size(size) {}

  std::uint32_t display_id;
  FrameSize size;
  // The time-out of every call, in order.
  std::vector<std::chrono::nanoseconds> timeouts;

  // A frame of width × height BGRA pixels whose rows lie `stride` bytes apart in `pixels` (which
  // must hold stride × (height − 1) + width × 4 bytes at least).
  void push_frame(std::vector<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                  std::uint64_t stride, std::chrono::nanoseconds captured_at = {});
  // A frame of one colour, with `padding` extra bytes at the end of each row.
  void push_solid_frame(std::uint32_t width, std::uint32_t height, std::uint8_t b, std::uint8_t g,
                        std::uint8_t r, std::uint64_t padding = 0);
  void push_unchanged();
  void push_nothing();
  void push_error(MediaError error);
  // Outcomes not yet played.
  std::size_t pending() const { return script_.size(); }

  std::uint32_t capture_display_id() const override { return display_id; }
  FrameSize capture_size() const override { return size; }
  std::expected<FrameOutcome, MediaError> dxgi_next_frame(
      std::chrono::nanoseconds timeout) override;

 private:
  struct QueuedFrame {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width;
    std::uint32_t height;
    std::uint64_t stride;
    std::chrono::nanoseconds captured_at;
  };
  using Step = std::variant<QueuedFrame, Unchanged, Nothing, MediaError>;
  std::deque<Step> script_;
  std::vector<std::uint8_t> current_;
};

}  // namespace pelko::media
