/*
 * Checks the capture of a monitor's picture and of the mouse pointer by painting known content on
 * a private server and reading it back. A painter draws and moves monitors over its own
 * connection, while DesktopStream or PointerReader looks at the same server by name. The stream is
 * driven by its wait calls, which report a new image, a timeout, or a monitor that moved or went
 * away. One test needs no server and covers the conversion of cursor pixels.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "need_server.hpp"
#include "pelko/media/x11test/painter.hpp"
#include "x11/desktop_stream.hpp"
#include "x11/pointer.hpp"

namespace pelko::media::x11 {
namespace {

using x11test::Painter;
using x11test::pattern;
using x11test::XvfbOptions;
using x11test::XvfbServer;
using Change = DesktopStream::Change;

constexpr std::uint32_t kLongWait = 10000;  // a bound on a report that is on its way

// Tests call start() themselves, with options where the default screen does not fit. A skip inside
// it ends only that call, so they ask started() before touching the painter.
class X11Picture : public ::testing::Test {
 protected:
  void start(XvfbOptions options = {.screens = {"640x480x24"}}) {
    server_ = std::make_unique<XvfbServer>(std::move(options));
    PELKO_NEED_X_SERVER(*server_);
    painter_ = std::make_unique<Painter>(server_->name());
    ASSERT_TRUE(painter_->connected());
  }

  bool started() const { return painter_ && painter_->connected(); }

  // The colour of the picture at (x, y) of the monitor (0x00RRGGBB).
  static std::uint32_t pixel_at(const ScreenImage& image, int x, int y) {
    // Pixels are four bytes in B, G, R order, which a little-endian load turns into 0x00RRGGBB
    // once the unused top byte is masked off. Rows are pitch() bytes apart, which need not equal
    // width × 4.
    std::uint32_t value = 0;
    std::memcpy(&value, image.bytes().data() + y * image.pitch() + x * 4, 4);
    return value & 0xFFFFFF;
  }

  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<Painter> painter_;
};

TEST_F(X11Picture, ReadsTheMonitorWhenItChangesBySharedMemoryOrByRequest) {
  start();
  if (!started()) return;
  // Both ways of reading must pass the same steps. The window is destroyed at the end of a round
  // so that the second starts from the bare root again.
  for (const bool shm : {true, false}) {
    SCOPED_TRACE(shm ? "shared memory" : "requests");
    const auto w = painter_->window(100, 50, 300, 200);
    painter_->draw_pattern(w);
    auto stream = DesktopStream::open(server_->name(), "screen", shm);
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ((*stream)->image().method(),
              shm ? ScreenImage::Method::SharedMemory : ScreenImage::Method::Request);
    EXPECT_EQ((*stream)->rect(), (MonitorRect{0, 0, 640, 480}));

    // The first wait reads at once; then nothing new until something is drawn.
    ASSERT_EQ((*stream)->wait(0), Change::Image);
    // The reference is kept over the later wait, so the stream has to update this same image
    // object.
    const ScreenImage& image = (*stream)->image();
    ASSERT_EQ(image.width(), 640u);
    ASSERT_EQ(image.height(), 480u);
    // The four corners of the window, which covers x 100 to 399 and y 50 to 249, and a point
    // inside. An offset or pitch error of one pixel would show at the edges.
    for (const auto& [x, y] : {std::pair{100, 50}, {399, 50}, {100, 249}, {399, 249}, {256, 200}}) {
      EXPECT_EQ(pixel_at(image, x, y), pattern(x, y)) << x << "," << y;
    }
    EXPECT_EQ((*stream)->wait(0), Change::Timeout);

    painter_->fill(w, 0xFF8000);
    ASSERT_EQ((*stream)->wait(kLongWait), Change::Image);
    EXPECT_EQ(pixel_at(image, 100, 50), 0xFF8000u);
    EXPECT_EQ(pixel_at(image, 399, 249), 0xFF8000u);
    EXPECT_EQ(pixel_at(image, 400, 250), pixel_at(image, 0, 0));  // outside: the root
    painter_->destroy(w);
  }
}

TEST_F(X11Picture, AMonitorSeesOnlyItsOwnPartAndNoticesWhenItMovesOrGoes) {
  start();
  if (!started()) return;
  painter_->set_monitor("left", 0, 0, 320, 480, false, false);
  painter_->set_monitor("right", 320, 0, 320, 480, false, false);
  const auto w = painter_->window(400, 100, 100, 100);
  painter_->draw_pattern(w);
  auto stream = DesktopStream::open(server_->name(), "right");
  ASSERT_TRUE(stream.has_value());
  // The rect holds left, top, right and bottom: a monitor at 320 that is 320 wide ends at 640.
  EXPECT_EQ((*stream)->rect(), (MonitorRect{320, 0, 640, 480}));
  ASSERT_EQ((*stream)->wait(0), Change::Image);
  // Image coordinates start at the monitor's corner, so screen x 400 is column 400 − 320 = 80.
  EXPECT_EQ(pixel_at((*stream)->image(), 80, 100), pattern(400, 100));

  // Drawing on the other monitor is no news for this one (the geometry check at the start of each
  // wait reads every report sent before it).
  const auto other = painter_->window(10, 10, 50, 50);
  painter_->draw_pattern(other);
  EXPECT_EQ((*stream)->wait(0), Change::Timeout);
  painter_->fill(w, 0x123456);
  EXPECT_EQ((*stream)->wait(kLongWait), Change::Image);
  EXPECT_EQ(pixel_at((*stream)->image(), 80, 100), 0x123456u);

  // The monitor still exists under its name, so the stream reports a move; deleting it below is
  // reported as gone.
  painter_->set_monitor("right", 300, 0, 340, 480, false, false);
  EXPECT_EQ((*stream)->wait(kLongWait), Change::Moved);
  painter_->delete_monitor("right");
  EXPECT_EQ((*stream)->wait(kLongWait), Change::Gone);
  EXPECT_EQ(DesktopStream::open(server_->name(), "right").error(),
            DesktopStream::OpenFailure::Gone);
  // 600 + 100 = 700 reaches past the 640-pixel screen, which is refused with a reason different
  // from that for a missing monitor.
  painter_->set_monitor("right", 600, 0, 100, 480, false, false);
  EXPECT_EQ(DesktopStream::open(server_->name(), "right").error(),
            DesktopStream::OpenFailure::OffScreen);
}

TEST_F(X11Picture, ABrokenConnectionLeavesTheStreamGone) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "libX11 unlocks its display lock twice when it recovers from a lost connection,"
                  " which ThreadSanitizer reports";
#endif
  start();
  if (!started()) return;
  auto stream = DesktopStream::open(server_->name(), "screen");
  ASSERT_TRUE(stream.has_value());
  ASSERT_EQ((*stream)->wait(0), Change::Image);
  // Closes the painter's connection first, so that stopping the server does not break it as well.
  painter_.reset();
  server_->stop();
  EXPECT_EQ((*stream)->wait(kLongWait), Change::Gone);
  // The state lasts: a later wait with no time to spend still says Gone rather than Timeout.
  EXPECT_EQ((*stream)->wait(0), Change::Gone);
}

TEST_F(X11Picture, ScreensWithoutFourByteBgrPixelsAreRefused) {
  start({.screens = {"640x480x16"}});
  if (!started()) return;
  const auto stream = DesktopStream::open(server_->name(), "screen");
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error(), DesktopStream::OpenFailure::NotBgra);
  // On the same 16-bit screen an unknown monitor is reported as gone, so the name is judged ahead
  // of the pixel format.
  EXPECT_EQ(DesktopStream::open(server_->name(), "nothing").error(),
            DesktopStream::OpenFailure::Gone);
}

TEST(X11PointerPixels, PremultipliedWordsBecomeStraightAlpha) {
  // Each channel becomes c × 255 / alpha, rounded and capped at 255. In 0x80402010 alpha is 128,
  // so red 64 gives 127.5, rounded to 128 (0x80). Alpha 0 gives all zeros without dividing. The
  // input type is unsigned long because Xlib hands out cursor pixels that way, with 64 bits on
  // many systems.
  struct Case {
    unsigned long argb;
    std::array<std::uint8_t, 4> bgra;
  } cases[] = {
      {0xFF102030, {0x30, 0x20, 0x10, 0xFF}},  // opaque: unchanged
      {0x80402010, {0x20, 0x40, 0x80, 0x80}},  // half: doubled (rounded)
      {0x807F7F7F, {0xFD, 0xFD, 0xFD, 0x80}},
      {0x00FFFFFF, {0, 0, 0, 0}},             // transparent: nothing left
      {0x10FF0000, {0, 0, 0xFF, 0x10}},       // a channel above its alpha saturates
      {0xFFFFFFFF'00000001ul, {0, 0, 0, 0}},  // only the low 32 bits count
  };
  for (const Case& c : cases) {
    std::array<std::uint8_t, 4> out{};
    straight_bgra_from_argb(std::span(&c.argb, 1), out);
    EXPECT_EQ(out, c.bgra) << std::hex << c.argb;
  }
}

TEST_F(X11Picture, PointerReportsItsPlaceAndEachNewShapeOnce) {
  start();
  if (!started()) return;
  // An 8 × 8 cursor: opaque red on top, half-transparent white below, hot spot (3, 5).
  std::vector<std::uint32_t> argb(64);
  // The first 32 words are the upper four rows. The lower ones are premultiplied, so 0x80 at alpha
  // 0x80 is full white at half opacity, read back as FF FF FF 80.
  for (int i = 0; i < 64; ++i) argb[i] = i < 32 ? 0xFFFF0000 : 0x80808080;
  // Covers the whole screen, so the window's cursor applies wherever the pointer is moved.
  const auto w = painter_->window(0, 0, 640, 480);
  painter_->set_cursor(w, argb, 8, 8, 3, 5);
  painter_->warp_pointer(200, 150);

  PointerReader reader(server_->name());
  const auto here = reader.position();
  ASSERT_TRUE(here.has_value());
  EXPECT_EQ(here->x, 200);
  EXPECT_EQ(here->y, 150);
  EXPECT_TRUE(here->visible);
  const auto shape = reader.shape(here->serial);
  ASSERT_TRUE(shape.has_value());
  EXPECT_EQ(shape->width, 8u);
  EXPECT_EQ(shape->height, 8u);
  EXPECT_EQ(shape->hotspot_x, 3u);
  EXPECT_EQ(shape->hotspot_y, 5u);
  EXPECT_EQ(std::vector<std::uint8_t>(shape->bgra.begin(), shape->bgra.begin() + 4),
            (std::vector<std::uint8_t>{0, 0, 0xFF, 0xFF}));
  EXPECT_EQ(std::vector<std::uint8_t>(shape->bgra.end() - 4, shape->bgra.end()),
            (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0x80}));

  painter_->warp_pointer(10, 20);
  const auto moved = reader.position();
  ASSERT_TRUE(moved.has_value());
  // Moving keeps the serial, so a caller can tell from it that the shape need not be fetched
  // again.
  EXPECT_EQ(moved->serial, here->serial);
  EXPECT_EQ(moved->x, 10);

  painter_->set_font_cursor(w, 68);  // the arrow
  const auto changed = reader.position();
  ASSERT_TRUE(changed.has_value());
  EXPECT_NE(changed->serial, here->serial);
  const auto font_shape = reader.shape(changed->serial);
  ASSERT_TRUE(font_shape.has_value());
  EXPECT_GT(font_shape->width, 8u);
  // A shape can be had only while its serial is the current one; an old serial gives nothing
  // rather than the new shape.
  EXPECT_FALSE(reader.shape(here->serial).has_value());  // not shown any more

  // A shape with nothing to see is how programs hide the pointer.
  painter_->set_cursor(w, std::vector<std::uint32_t>(16, 0), 4, 4, 0, 0);
  const auto hidden = reader.position();
  ASSERT_TRUE(hidden.has_value());
  EXPECT_FALSE(hidden->visible);
  painter_->set_font_cursor(w, 68);
  EXPECT_TRUE(reader.position()->visible);
}

}  // namespace
}  // namespace pelko::media::x11
