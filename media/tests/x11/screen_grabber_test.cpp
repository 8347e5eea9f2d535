#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "need_server.hpp"
#include "pelko/media/x11test/painter.hpp"
#include "x11/x11_platform.hpp"

namespace pelko::media::x11 {
namespace {

using x11test::Painter;
using x11test::pattern;
using x11test::XvfbOptions;
using x11test::XvfbServer;

TEST(X11ScreenGrabber, GivesTheRectangleAsPackedRowsAndNothingOffTheScreen) {
  XvfbServer server(XvfbOptions{.screens = {"640x480x24"}});
  PELKO_NEED_X_SERVER(server);
  Painter painter(server.name());
  ASSERT_TRUE(painter.connected());
  painter.draw_pattern(painter.window(0, 0, 640, 480));
  X11ScreenGrabber grabber(server.name());

  for (const auto& [left, top, width, height] :
       {std::tuple{120, 60, 200u, 100u}, {0, 0, 640u, 480u}, {639, 479, 1u, 1u}}) {
    SCOPED_TRACE(std::to_string(left) + "," + std::to_string(top));
    const auto picture = grabber.grab_screen(left, top, width, height);
    ASSERT_TRUE(picture.has_value());
    ASSERT_EQ(picture->size(), std::size_t{width} * height * 4);
    int wrong = 0;
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint8_t* p = picture->data() + (std::size_t{y} * width + x) * 4;
        const std::uint32_t bgr = p[0] | (p[1] << 8) | (p[2] << 16);
        if (bgr != pattern(left + static_cast<int>(x), top + static_cast<int>(y))) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0);
  }

  const struct {
    std::int32_t left, top;
    std::uint32_t width, height;
  } off_screen[] = {
      {600, 0, 41, 10}, {0, 470, 10, 11}, {-1, 0, 10, 10},       {0, -1, 10, 10},
      {0, 0, 0, 10},    {0, 0, 10, 0},    {1, 1, 0xFFFFFFFF, 1},
  };
  for (const auto& r : off_screen) {
    SCOPED_TRACE(std::to_string(r.left) + "," + std::to_string(r.top) + " " +
                 std::to_string(r.width) + "x" + std::to_string(r.height));
    EXPECT_FALSE(grabber.grab_screen(r.left, r.top, r.width, r.height).has_value());
  }
  // The connection survived the refusals.
  EXPECT_TRUE(grabber.grab_screen(0, 0, 8, 8).has_value());
}

}  // namespace
}  // namespace pelko::media::x11
