#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cursor.hpp"
#include "pelko/base/log.hpp"
#include "pelko/media/capture.hpp"
#include "pelko/media/display.hpp"
#include "pelko/media/fakes/fake_capture.hpp"
#include "pelko/media/fakes/fake_platform.hpp"
#include "pelko/media/scale.hpp"

namespace pelko::media::testing {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// One display on fake platform and capture layers, with a log capture. A capturer made on it
// must be dropped before the rig; at the end the rig checks that the capture layer's contracts
// were kept and that everything made was released.
struct CaptureRig {
  explicit CaptureRig(std::uint32_t width = 10, std::uint32_t height = 6, std::int32_t left = 0,
                      std::int32_t top = 0) {
    cursor.dpi = &fake.dpi;
    set_display(width, height, left, top);
  }
  ~CaptureRig() {
    for (const auto& v : graphics.violations) ADD_FAILURE() << "capture layer misused: " << v;
    EXPECT_EQ(graphics.live_devices(), 0);
    EXPECT_EQ(graphics.live_duplications(), 0);
    EXPECT_EQ(graphics.live_textures(), 0);
    EXPECT_EQ(graphics.live_video_objects(), 0);
  }
  CaptureRig(const CaptureRig&) = delete;
  CaptureRig& operator=(const CaptureRig&) = delete;

  // The display in the display list and on the output, with a fresh pattern.
  void set_display(std::uint32_t width, std::uint32_t height, std::int32_t left = 0,
                   std::int32_t top = 0) {
    fake.displays.monitor_list = {
        FakeDisplaySource::monitor(u"\\\\.\\DISPLAY1", left, top, static_cast<std::int32_t>(width),
                                   static_cast<std::int32_t>(height), true)};
    set_output(width, height, left, top);
  }
  // The output alone (the display list keeps what it had).
  void set_output(std::uint32_t width, std::uint32_t height, std::int32_t left = 0,
                  std::int32_t top = 0) {
    FakeDesktop& d = graphics.desktop();
    d.rect = {left, top, left + static_cast<std::int32_t>(width),
              top + static_cast<std::int32_t>(height)};
    d.fill_pattern();
  }
  std::uint32_t display_id() {
    const auto info = display_by_id(fake.platform(), 0);
    return info ? info->display.id : 0;
  }

  std::expected<std::unique_ptr<DxgiCapture>, MediaError> make(const CaptureOptions& options) {
    return dxgi_capture_new(fake.platform(), capture, options);
  }
  std::unique_ptr<DxgiCapture> open(const CaptureOptions& options = {}) {
    auto made = make(options);
    if (!made) {
      ADD_FAILURE() << "capturer not made: " << made.error();
      return nullptr;
    }
    return std::move(*made);
  }

  // Duplication refused with `code` by both forms, `times` times.
  void refuse_duplication(std::uint32_t code, int times = 1) {
    graphics.fail(FakeStep::DuplicateBgraOnly, code, times);
    graphics.fail(FakeStep::Duplicate, code, times);
  }

  std::vector<std::string> log_texts(spdlog::level::level_enum level) const {
    std::vector<std::string> out;
    for (const auto& r : log.records()) {
      if (r.level == level) out.push_back(r.text);
    }
    return out;
  }

  FakePlatform fake;
  FakeGraphics graphics{fake.clock};
  FakeCursorSource cursor;
  CapturePlatform capture{graphics, cursor};
  base::LogCapture log;
};

inline std::chrono::nanoseconds now(CaptureRig& rig) { return rig.fake.clock.monotonic_now(); }

inline std::expected<FrameOutcome, MediaError> next(DxgiCapture& capturer,
                                                    std::chrono::nanoseconds timeout = 10ms) {
  return capturer.dxgi_next_frame(timeout);
}

inline const char* outcome_name(const std::expected<FrameOutcome, MediaError>& outcome) {
  if (!outcome) return "error";
  if (std::holds_alternative<Frame>(*outcome)) return "frame";
  if (std::holds_alternative<Unchanged>(*outcome)) return "unchanged";
  return "nothing";
}

// The next outcome, which must be a frame.
inline std::optional<Frame> frame_of(DxgiCapture& capturer,
                                     std::chrono::nanoseconds timeout = 10ms) {
  auto outcome = next(capturer, timeout);
  if (!outcome) {
    ADD_FAILURE() << "error instead of a frame: " << outcome.error();
    return std::nullopt;
  }
  if (!std::holds_alternative<Frame>(*outcome)) {
    ADD_FAILURE() << outcome_name(outcome) << " instead of a frame";
    return std::nullopt;
  }
  return std::get<Frame>(*outcome);
}

// The frame's pixels with rows packed, checking that the borrowed bytes cover every row.
inline Bytes packed(const Frame& frame) {
  Bytes out;
  const std::size_t row = std::size_t{frame.width} * 4;
  EXPECT_GE(frame.stride, row);
  EXPECT_EQ(frame.pixels.size(), frame.height == 0 ? 0 : frame.stride * (frame.height - 1) + row);
  for (std::uint32_t y = 0; y < frame.height; ++y) {
    const std::size_t at = y * frame.stride;
    if (at + row > frame.pixels.size()) break;
    out.insert(out.end(), frame.pixels.begin() + at, frame.pixels.begin() + at + row);
  }
  return out;
}

// What the CPU path makes of an upright picture: scaled with the resampler when the sizes
// differ beyond evening, else its top-left part; opaque.
inline Bytes expected_frame(const Bytes& upright, std::uint32_t width, std::uint32_t height,
                            FrameSize out) {
  Bytes frame(std::size_t{out.width} * 4 * out.height);
  const auto even = [](std::uint32_t v) { return v < 2 ? v : v & ~1u; };
  if (even(width) == out.width && even(height) == out.height) {
    copy_rows(upright, std::size_t{width} * 4, frame, std::size_t{out.width} * 4, out.width,
              out.height);
  } else {
    scaler_run(scaler_new(width, height, out.width, out.height), upright, std::size_t{width} * 4,
               frame, std::size_t{out.width} * 4);
  }
  return frame;
}

inline Bytes expected_frame(const FakeDesktop& desktop, FrameSize out) {
  return expected_frame(desktop.upright, desktop.width(), desktop.height(), out);
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace pelko::media::testing
