#include "pelko/media/fakes/scripted_capturer.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace pelko::media {

void ScriptedCapturer::push_frame(std::vector<std::uint8_t> pixels, std::uint32_t width,
                                  std::uint32_t height, std::uint64_t stride,
                                  std::chrono::nanoseconds captured_at) {
  const std::uint64_t needed = height == 0 ? 0 : stride * (height - 1) + std::uint64_t{width} * 4;
  if (stride < std::uint64_t{width} * 4 || pixels.size() < needed) {
    throw std::invalid_argument("ScriptedCapturer::push_frame: the pixels do not cover the frame");
  }
  pixels.resize(needed);
  script_.emplace_back(QueuedFrame{std::move(pixels), width, height, stride, captured_at});
}

void ScriptedCapturer::push_solid_frame(std::uint32_t width, std::uint32_t height, std::uint8_t b,
                                        std::uint8_t g, std::uint8_t r, std::uint64_t padding) {
  const std::uint64_t stride = std::uint64_t{width} * 4 + padding;
  std::vector<std::uint8_t> pixels(stride * height, 0xCD);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &pixels[y * stride + x * 4];
      p[0] = b;
      p[1] = g;
      p[2] = r;
      p[3] = 255;
    }
  }
  push_frame(std::move(pixels), width, height, stride);
}

void ScriptedCapturer::push_unchanged() { script_.emplace_back(Unchanged{}); }
void ScriptedCapturer::push_nothing() { script_.emplace_back(Nothing{}); }
void ScriptedCapturer::push_error(MediaError error) { script_.emplace_back(std::move(error)); }

std::expected<FrameOutcome, MediaError> ScriptedCapturer::dxgi_next_frame(
    std::chrono::nanoseconds timeout) {
  timeouts.push_back(timeout);
  std::fill(current_.begin(), current_.end(), 0xDD);
  if (script_.empty()) return Nothing{};
  Step step = std::move(script_.front());
  script_.pop_front();
  if (auto* error = std::get_if<MediaError>(&step)) return std::unexpected(std::move(*error));
  if (std::holds_alternative<Unchanged>(step)) return Unchanged{};
  if (std::holds_alternative<Nothing>(step)) return Nothing{};
  QueuedFrame& queued = std::get<QueuedFrame>(step);
  current_ = std::move(queued.pixels);
  Frame frame;
  frame.captured_at = queued.captured_at;
  frame.pixels = current_;
  frame.stride = queued.stride;
  frame.width = queued.width;
  frame.height = queued.height;
  return frame;
}

}  // namespace pelko::media
