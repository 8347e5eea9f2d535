#include "pelko/media/capture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <variant>
#include <vector>

#include "need_server.hpp"
#include "pelko/media/display.hpp"
#include "pelko/media/x11test/painter.hpp"
#include "x11/capture_backend.hpp"
#include "x11/x11_platform.hpp"

namespace pelko::media::x11 {
namespace {

using std::chrono::milliseconds;
using x11test::Painter;
using x11test::pattern;
using x11test::XvfbOptions;
using x11test::XvfbServer;

constexpr milliseconds kLongWait{10000};  // a bound on a frame that is on its way

constexpr std::uint32_t kRed = 0xFF0000;

// The capturer over the X11 backend of a server of the test's own.
class X11Capture : public ::testing::Test {
 protected:
  void start(XvfbOptions options = {.screens = {"640x480x24"}}, bool allow_shm = true) {
    server_ = std::make_unique<XvfbServer>(std::move(options));
    PELKO_NEED_X_SERVER(*server_);
    painter_ = std::make_unique<Painter>(server_->name());
    ASSERT_TRUE(painter_->connected());
    displays_ = std::make_unique<X11DisplaySource>(server_->name());
    input_ = std::make_unique<X11InputSink>(server_->name());
    graphics_ = std::make_unique<X11GraphicsSystem>(server_->name(), allow_shm);
    cursor_ = std::make_unique<X11CursorSource>(server_->name());
    platform_ = std::make_unique<MediaPlatform>(
        MediaPlatform{*displays_, *input_, desktops_, ctrl_alt_del_, dpi_, base::system_clock()});
    capture_platform_ = std::make_unique<CapturePlatform>(CapturePlatform{*graphics_, *cursor_});
  }

  bool started() const { return painter_ && painter_->connected(); }

  std::unique_ptr<DxgiCapture> capturer(std::uint32_t display, std::uint32_t max_width = 0) {
    auto made = dxgi_capture_new(*platform_, *capture_platform_,
                                 CaptureOptions{display, max_width, 0, true});
    EXPECT_TRUE(made.has_value()) << made.error();
    return made ? std::move(*made) : nullptr;
  }

  // The next frame as a packed copy (the capturer's bytes are only borrowed).
  struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint32_t> pixels;  // 0x00RRGGBB
    std::uint32_t at(std::uint32_t x, std::uint32_t y) const { return pixels[y * width + x]; }
  };
  std::optional<Picture> next_picture(Capturer& capture, milliseconds timeout = kLongWait) {
    const auto outcome = capture.dxgi_next_frame(timeout);
    EXPECT_TRUE(outcome.has_value()) << outcome.error();
    if (!outcome) return std::nullopt;
    const Frame* frame = std::get_if<Frame>(&*outcome);
    if (!frame) return std::nullopt;
    Picture picture{frame->width, frame->height, {}};
    picture.pixels.resize(std::size_t{frame->width} * frame->height);
    for (std::uint32_t y = 0; y < frame->height; ++y) {
      std::memcpy(picture.pixels.data() + std::size_t{y} * frame->width,
                  frame->pixels.data() + y * frame->stride, std::size_t{frame->width} * 4);
    }
    for (std::uint32_t& p : picture.pixels) p &= 0xFFFFFF;
    return picture;
  }

  // An 8 × 8 opaque red pointer with its hot spot at (3, 5), over the window.
  void red_pointer(std::uint32_t window) {
    painter_->set_cursor(window, std::vector<std::uint32_t>(64, 0xFF000000 | kRed), 8, 8, 3, 5);
  }

  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<Painter> painter_;
  std::unique_ptr<X11DisplaySource> displays_;
  std::unique_ptr<X11InputSink> input_;
  std::unique_ptr<X11GraphicsSystem> graphics_;
  std::unique_ptr<X11CursorSource> cursor_;
  NoInputDesktops desktops_;
  NoCtrlAltDel ctrl_alt_del_;
  FixedDpiAwareness dpi_;
  std::unique_ptr<MediaPlatform> platform_;
  std::unique_ptr<CapturePlatform> capture_platform_;
};

class X11CaptureBothWays : public X11Capture, public ::testing::WithParamInterface<bool> {};

TEST_P(X11CaptureBothWays, StreamsTheScreenWithThePointerAsItChanges) {
  start({.screens = {"640x480x24"}}, GetParam());
  if (!started()) return;
  const auto w = painter_->window(0, 0, 640, 480);
  painter_->draw_pattern(w);
  red_pointer(w);
  painter_->warp_pointer(200, 150);

  const auto capture = capturer(0);
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->capture_size(), (FrameSize{640, 480}));
  const auto first = next_picture(*capture);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->width, 640u);
  ASSERT_EQ(first->height, 480u);
  for (const auto& [x, y] :
       {std::pair{0u, 0u}, {639u, 0u}, {0u, 479u}, {639u, 479u}, {300u, 300u}}) {
    EXPECT_EQ(first->at(x, y), pattern(x, y)) << x << "," << y;
  }
  // The pointer covers (197, 145) … (204, 152): its hot spot is at the pointer's position.
  EXPECT_EQ(first->at(197, 145), kRed);
  EXPECT_EQ(first->at(204, 152), kRed);
  EXPECT_EQ(first->at(196, 145), pattern(196, 145));
  EXPECT_EQ(first->at(205, 153), pattern(205, 153));

  // Nothing changed: no frame.
  const auto idle = capture->dxgi_next_frame(milliseconds(0));
  ASSERT_TRUE(idle.has_value()) << idle.error();
  EXPECT_TRUE(std::holds_alternative<Nothing>(*idle));

  painter_->warp_pointer(20, 30);
  painter_->fill(w, 0x0000FF);
  const auto second = next_picture(*capture);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->at(300, 300), 0x0000FFu);
  EXPECT_EQ(second->at(17, 25), kRed);
  EXPECT_EQ(second->at(200, 150), 0x0000FFu);
}

INSTANTIATE_TEST_SUITE_P(SharedMemoryAndRequests, X11CaptureBothWays,
                         ::testing::Values(true, false));

TEST_F(X11Capture, ScalesDownToTheMaximumWidth) {
  start();
  if (!started()) return;
  const auto w = painter_->window(0, 0, 640, 480, 0x336699);
  red_pointer(w);
  painter_->warp_pointer(403, 305);  // the pointer's corner at (400, 300)

  const auto capture = capturer(0, 320);
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->capture_size(), (FrameSize{320, 240}));
  const auto picture = next_picture(*capture);
  ASSERT_TRUE(picture.has_value());
  ASSERT_EQ(picture->width, 320u);
  ASSERT_EQ(picture->height, 240u);
  EXPECT_EQ(picture->at(0, 0), 0x336699u);
  EXPECT_EQ(picture->at(319, 239), 0x336699u);
  // Drawn at half size: 4 × 4 from (200, 150).
  EXPECT_EQ(picture->at(200, 150), kRed);
  EXPECT_EQ(picture->at(203, 153), kRed);
  EXPECT_EQ(picture->at(204, 154), 0x336699u);
  EXPECT_EQ(picture->at(199, 149), 0x336699u);
}

TEST_F(X11Capture, CapturesTheMonitorItsIdNamesAndFollowsItWhenItMoves) {
  start();
  if (!started()) return;
  painter_->set_monitor("left", 0, 0, 320, 480, true, true);
  painter_->set_monitor("right", 320, 0, 320, 480, false, false);
  const auto w = painter_->window(0, 0, 640, 480);
  painter_->draw_pattern(w);
  painter_->warp_pointer(10, 10);

  const auto displays = list_displays(*platform_);
  ASSERT_TRUE(displays.has_value()) << displays.error();
  ASSERT_EQ(displays->size(), 2u);
  ASSERT_EQ((*displays)[1].device_name, "right");
  const std::uint32_t right = (*displays)[1].display.id;
  const auto capture = capturer(right);
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->capture_display_id(), right);
  const auto picture = next_picture(*capture);
  ASSERT_TRUE(picture.has_value());
  ASSERT_EQ(picture->width, 320u);
  EXPECT_EQ(picture->at(0, 0), pattern(320, 0));
  EXPECT_EQ(picture->at(319, 479), pattern(639, 479));

  // Re-opened at the new place and size: one turn without a frame, then frames of the new size.
  painter_->set_monitor("right", 240, 0, 400, 300, false, false);
  const auto lost = capture->dxgi_next_frame(kLongWait);
  ASSERT_TRUE(lost.has_value()) << lost.error();
  EXPECT_TRUE(std::holds_alternative<Nothing>(*lost));
  const auto moved = next_picture(*capture);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(capture->capture_size(), (FrameSize{400, 300}));
  ASSERT_EQ(moved->width, 400u);
  EXPECT_EQ(moved->at(0, 0), pattern(240, 0));
  EXPECT_EQ(moved->at(399, 299), pattern(639, 299));
}

TEST_F(X11Capture, AServerThatGoesAwayEndsInAnError) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "libX11 unlocks its display lock twice when it recovers from a lost connection,"
                  " which ThreadSanitizer reports";
#endif
  start();
  if (!started()) return;
  const auto capture = capturer(0);
  ASSERT_TRUE(capture);
  ASSERT_TRUE(next_picture(*capture).has_value());
  painter_.reset();
  server_->stop();
  // The duplication reports the device removed; looking the display up again then fails.
  std::optional<MediaError> error;
  for (int turn = 0; turn < 3 && !error; ++turn) {
    auto outcome = capture->dxgi_next_frame(milliseconds(100));
    if (!outcome) error = outcome.error();
  }
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->text(), "EnumDisplayMonitors failed");
}

TEST(X11MemoryDevice, ACopyBetweenDifferentSizesFailsTheNextMap) {
  MemoryDevice device;
  const auto texture = [&](std::uint32_t width, std::uint32_t height) {
    auto made =
        device.create_texture({.width = width, .height = height, .usage = TextureUsage::Staging});
    EXPECT_TRUE(made.has_value());
    return std::move(*made);
  };
  const auto small = texture(4, 4);
  const auto wide = texture(5, 4);
  const auto tall = texture(4, 5);
  const auto same = texture(4, 4);
  static_cast<MemoryTexture&>(*same).bytes().assign(64, 7);
  for (Texture* other : {wide.get(), tall.get()}) {
    device.copy_resource(*small, *other);
    const auto mapped = device.map(*small);
    ASSERT_FALSE(mapped);
    EXPECT_EQ(mapped.error().message, "copy between textures of different sizes");
  }
  device.copy_resource(*small, *same);
  const auto mapped = device.map(*small);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->bytes[63], 7);
}

TEST(X11MemoryDevice, TexturesAre1To16384PixelsASide) {
  MemoryDevice device;
  const auto made = [&](std::uint32_t width, std::uint32_t height) {
    return device.create_texture({.width = width, .height = height}).has_value();
  };
  EXPECT_TRUE(made(16384, 1));
  EXPECT_TRUE(made(1, 16384));
  EXPECT_FALSE(made(16385, 1));
  EXPECT_FALSE(made(1, 16385));
  EXPECT_FALSE(made(0, 1));
  EXPECT_FALSE(made(1, 0));
}

}  // namespace
}  // namespace pelko::media::x11
