/*
 * Compares what the capture and input code does on a real X server with pixels and a pointer
 * position set by a separate painter connection. The fixture lays out two monitors on the
 * program's shared server and covers the primary with a known pattern. Because the primary doesn't
 * start at x = 0, a capture or tap that forgets the monitor's offset gives a wrong result.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>

#include "../jpeg_decode.hpp"
#include "pelko/core/pc.hpp"
#include "pelko/media/input.hpp"
#include "pelko/media/x11test/painter.hpp"
#include "pelko/media/x11test/xvfb.hpp"
#include "x_server.hpp"

namespace pelko::core {
namespace {

using namespace std::chrono_literals;
using media::x11test::Painter;

// Two monitors, the primary (1280 × 720) right of the other, with a pattern window over it.
class PcOnX11 : public ::testing::Test {
 protected:
  // Both the width of the left monitor and the x where the primary begins: they cover x 0 to 639
  // and 640 to 1919.
  static constexpr int kLeft = 640;
  static constexpr int kWidth = 1280;
  static constexpr int kHeight = 720;

  void SetUp() override {
    PELKO_NEED_PROGRAM_X_SERVER();
    const media::x11test::XvfbServer* server = x11tests::x_server();
    painter_ = std::make_unique<Painter>(server->name());
    ASSERT_TRUE(painter_->connected());
    painter_->set_monitor("left", 0, 0, kLeft, 1080, false, true);
    painter_->set_monitor("right", kLeft, 0, kWidth, kHeight, true, false);
    window_ = painter_->window(kLeft, 0, kWidth, kHeight);
    painter_->draw_pattern(window_);
    // Parks the pointer on the other monitor, so the tap test can't pass on a position left from
    // before.
    painter_->warp_pointer(10, 10);
  }

  void TearDown() override {
    // gtest runs TearDown even after SetUp has failed or skipped, when there may be no painter or
    // the window is still 0.
    if (painter_ && window_) painter_->destroy(window_);
  }

  const media::MediaPlatform& platform() const { return media::system_platform(); }

  std::unique_ptr<Painter> painter_;
  std::uint32_t window_ = 0;
};

TEST_F(PcOnX11, GdiCaptureGivesThePrimaryAsPaintedAndOpaque) {
  const auto image = gdi_capture(platform(), media::system_screen_grabber());
  ASSERT_TRUE(image.has_value());
  ASSERT_EQ(image->width, std::uint64_t{kWidth});
  ASSERT_EQ(image->height, std::uint64_t{kHeight});
  int wrong = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      // Four bytes a pixel, rows without padding: x = 2, y = 1 starts at (1280 + 2) * 4 = 5128.
      const std::uint8_t* p = image->pixels.data() + (std::size_t{1} * y * kWidth + x) * 4;
      const std::uint32_t bgr = p[0] | (p[1] << 8) | (p[2] << 16);
      // The pattern is a function of desktop coordinates, hence `kLeft + x`. Mismatches are
      // counted so that a bad capture reports one failure, not up to 921,600.
      if (bgr != media::x11test::pattern(kLeft + x, y) || p[3] != 255) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST_F(PcOnX11, AScreenFrameDecodesAtTheCapturersSize) {
  painter_->fill(window_, 0x3366CC);
  const auto capturer = capturer_new(platform(), media::system_capture_platform(), 960);
  ASSERT_NE(capturer, nullptr);
  // A width of 960 is 0.75 of 1280, and 720 * 0.75 = 540.
  EXPECT_EQ(capturer->capture_size(), (media::FrameSize{960, 540}));
  // The first frame is due at once; a few waits allow for a slow machine.
  std::optional<std::vector<std::uint8_t>> jpeg;
  for (int attempt = 0; attempt < 50 && !jpeg; ++attempt) {
    auto shot = screenshot_jpeg(*capturer, 200ms, 62);
    // The outer optional is empty on failure, which ends the test; an empty inner one means no
    // frame yet and leads to another try.
    ASSERT_TRUE(shot.has_value());
    jpeg = std::move(*shot);
  }
  ASSERT_TRUE(jpeg.has_value());
  const auto decoded = testing::decode_jpeg(*jpeg);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width, 960);
  EXPECT_EQ(decoded->height, 540);
  // Channels come as blue, green, red, so 0x3366CC reads CC, 66, 33. The flat fill and the
  // tolerance allow for JPEG loss.
  EXPECT_NEAR(decoded->at(480, 270, 0), 0xCC, 6);
  EXPECT_NEAR(decoded->at(480, 270, 1), 0x66, 6);
  EXPECT_NEAR(decoded->at(480, 270, 2), 0x33, 6);
}

TEST_F(PcOnX11, ATapInTheMiddleLeavesThePointerAtThePrimarysCentre) {
  media::SendInputInjector injector(platform());
  EXPECT_TRUE(pc_tap(platform(), injector, 0.5, 0.5, Button::left));
  EXPECT_EQ(painter_->pointer(), std::pair(kLeft + kWidth / 2, kHeight / 2));
}

}  // namespace
}  // namespace pelko::core
