/*
 * Checks how the display source builds its list from RandR monitors, from Xinerama screens, or
 * from the bare screen when neither is there. Each fixture test starts a server with its own
 * options, changes it through a painter or a direct connection, and compares the lists read before
 * and after. The remaining tests cover the refresh rate arithmetic and the error and log record
 * left by a server that cannot be reached.
 */
#include <gtest/gtest.h>

// After gtest: Xlib defines macros (None, Bool, Status) that clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "need_server.hpp"
#include "pelko/base/log.hpp"
#include "pelko/media/display.hpp"
#include "pelko/media/x11test/painter.hpp"
#include "x11/monitors.hpp"
#include "x11/x11_platform.hpp"

namespace pelko::media::x11 {
namespace {

using x11test::Painter;
using x11test::XvfbOptions;
using x11test::XvfbServer;

struct XDisplayCloser {
  void operator()(::Display* d) const { XCloseDisplay(d); }
};

// The display list of a server of the test's own, with a connection of the test's to change it.
class X11Displays : public ::testing::Test {
 protected:
  // The tests call this themselves because they differ in server options. A skip or a failed
  // assert returns from this method alone, so the caller has to check look_ before going on.
  void start(XvfbOptions options) {
    server_ = std::make_unique<XvfbServer>(std::move(options));
    PELKO_NEED_X_SERVER(*server_);
    look_.reset(XOpenDisplay(server_->name().c_str()));
    ASSERT_TRUE(look_);
    painter_ = std::make_unique<Painter>(server_->name());
    displays_ = std::make_unique<X11DisplaySource>(server_->name());
    input_ = std::make_unique<X11InputSink>(server_->name());
    platform_ = std::make_unique<MediaPlatform>(
        MediaPlatform{*displays_, *input_, desktops_, ctrl_alt_del_, dpi_, base::system_clock()});
  }

  ::Display* look() { return look_.get(); }
  Window root() { return DefaultRootWindow(look()); }

  // A failed listing is recorded as a test failure and becomes an empty list, so callers assert
  // the size before they index.
  std::vector<DisplayInfo> list() {
    auto listed = list_displays(*platform_);
    EXPECT_TRUE(listed.has_value()) << listed.error();
    return listed ? *listed : std::vector<DisplayInfo>{};
  }

  // Copies the id out before the resources are freed; 0 stands for no output.
  RROutput first_output() {
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(look(), root());
    const RROutput output = resources && resources->noutput > 0 ? resources->outputs[0] : 0;
    XRRFreeScreenResources(resources);
    return output;
  }

  // Declared first and so destroyed last, after the connections to it are closed.
  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<::Display, XDisplayCloser> look_;
  std::unique_ptr<Painter> painter_;
  std::unique_ptr<X11DisplaySource> displays_;
  std::unique_ptr<X11InputSink> input_;
  NoInputDesktops desktops_;
  NoCtrlAltDel ctrl_alt_del_;
  FixedDpiAwareness dpi_;
  std::unique_ptr<MediaPlatform> platform_;
};

TEST_F(X11Displays, MonitorsSetWithXrandrAreListedPrimaryFirstWithIdsThatStay) {
  start({.screens = {"2560x1440x24"}});
  if (!look_) return;
  // The two flags are, in order, primary and tied to an output. The left monitor is set first but
  // is not primary, so the expected order cannot come from the order of creation.
  painter_->set_monitor("left", 0, 0, 1280, 1440, false, true);
  painter_->set_monitor("right", 1280, 0, 1280, 1440, true, false);

  const auto first = list();
  ASSERT_EQ(first.size(), 2u);
  // The monitor without an output goes by its own name, the other by its output's.
  EXPECT_EQ(first[0].device_name, "right");
  // The id is copied from the result since its value is not fixed in advance; the other fields are
  // compared exactly. The four numbers around the scale are width and height, then left and top.
  EXPECT_EQ(first[0].display,
            (Display{"right", first[0].display.id, 1280, 1440, 1.0f, 1280, 0, true}));
  EXPECT_EQ(first[1].device_name, "screen");
  EXPECT_EQ(first[1].display,
            (Display{"screen", first[1].display.id, 1280, 1440, 1.0f, 0, 0, false}));
  EXPECT_NE(first[0].display.id, first[1].display.id);
  EXPECT_EQ(first[0].refresh_hz, std::nullopt);  // Xvfb's mode has no timings

  // Whole entries are compared, so a second listing must repeat ids, order and geometry.
  EXPECT_EQ(list(), first);
  // Moved and resized, a monitor keeps its id.
  painter_->set_monitor("right", 1280, 100, 1000, 700, true, false);
  const auto moved = list();
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[0].display.id, first[0].display.id);
  EXPECT_EQ(moved[0].display.top, 100);
  EXPECT_EQ(moved[0].display.width, 1000u);
  EXPECT_EQ(moved[1].display.id, first[1].display.id);

  const auto by_id = display_by_id(*platform_, first[1].display.id);
  ASSERT_TRUE(by_id.has_value()) << by_id.error();
  EXPECT_EQ(by_id->device_name, "screen");
}

TEST_F(X11Displays, AnEdidNamesTheMonitorAndGivesItsId) {
  start({.screens = {"1280x1024x24"}});
  if (!look_) return;
  // Taken before the EDID is set, to show below that the identity bytes change the id of the same
  // output.
  const auto plain = list();
  ASSERT_EQ(plain.size(), 1u);

  std::vector<unsigned char> edid(128, 0);
  const unsigned char header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::copy(std::begin(header), std::end(header), edid.begin());
  const unsigned char identity[] = {0x41, 0x0C, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12};
  std::copy(std::begin(identity), std::end(identity), edid.begin() + 8);
  const std::string name = "PELKO TEST\n  ";
  // Puts the name in the first descriptor, at byte 54. "PELKO TEST" is 10 characters, and the
  // newline and two spaces fill the field's 13 bytes.
  edid[54 + 3] = 0xFC;
  std::copy(name.begin(), name.end(), edid.begin() + 54 + 5);
  XRRChangeOutputProperty(look(), first_output(), XInternAtom(look(), "EDID", False), XA_INTEGER, 8,
                          PropModeReplace, edid.data(), static_cast<int>(edid.size()));
  // The backend reads over another connection, so the property must have reached the server before
  // the next listing.
  XSync(look(), False);

  const auto named = list();
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].display.name, "PELKO TEST");
  // The device name stays that of the output; the EDID changes the shown name and the id.
  EXPECT_EQ(named[0].device_name, "screen");
  EXPECT_NE(named[0].display.id, plain[0].display.id);
  EXPECT_EQ(list(), named);
}

TEST_F(X11Displays, XineramaScreensStandInWhereRandrIsMissing) {
  // RandR is switched off so that the list has to come from Xinerama. Its screens have no names,
  // so they are numbered from 0, and the first counts as primary.
  start({.screens = {"1280x1024x24", "800x600x24"}, .randr = false, .xinerama = true});
  if (!look_) return;
  const auto first = list();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].device_name, "Xinerama-0");
  EXPECT_TRUE(first[0].display.primary);
  EXPECT_EQ(first[0].display.width, 1280u);
  EXPECT_EQ(first[0].display.height, 1024u);
  EXPECT_EQ(first[1].device_name, "Xinerama-1");
  EXPECT_FALSE(first[1].display.primary);
  EXPECT_EQ(first[1].display.width, 800u);
  EXPECT_EQ(first[1].display.height, 600u);
  EXPECT_NE(first[0].display.id, first[1].display.id);
  EXPECT_EQ(list(), first);
}

TEST_F(X11Displays, WithoutRandrOrXineramaTheScreenIsTheOneDisplay) {
  // With both extensions out of use, the whole root window is reported under the same name as in
  // the RandR case.
  start({.screens = {"1024x768x24"}, .randr = false});
  if (!look_) return;
  const auto first = list();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].device_name, "screen");
  EXPECT_EQ(first[0].display.width, 1024u);
  EXPECT_TRUE(first[0].display.primary);
}

TEST(X11Refresh, ComesFromTheModeTimings) {
  // The rate is clock / (h_total × v_total), rounded to whole hertz: 148500000 / (2200 × 1125) =
  // 60. Interlacing doubles it, so 74250000 gives 30 × 2 = 60. Double scan halves it: 59.94
  // becomes 29.97, rounded to 30. A zero total yields 0 instead of a division by zero.
  struct Case {
    std::uint64_t clock;
    std::uint32_t h_total;
    std::uint32_t v_total;
    bool interlaced;
    bool double_scan;
    std::uint32_t hz;
  } cases[] = {
      {148'500'000, 2200, 1125, false, false, 60},  // 1080p60
      {74'250'000, 2200, 1125, true, false, 60},    // 1080i: two fields a frame
      {25'175'000, 800, 525, false, false, 60},     // 640x480 at 59.94
      {25'175'000, 800, 525, false, true, 30},      // each line twice
      {241'500'000, 2720, 1481, false, false, 60},  // 2560x1440 reduced blanking
      {0, 0, 0, false, false, 0},                   // Xvfb's mode
      {148'500'000, 0, 1125, false, false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refresh_from_timings(c.clock, c.h_total, c.v_total, c.interlaced, c.double_scan),
              c.hz)
        << c.clock << " " << c.h_total << " " << c.v_total;
  }
}

// A display name whose server socket does not exist.
std::string unreachable_display() {
  // Local display n listens on the socket file Xn in that directory, so the first number without a
  // file is one that cannot be connected to.
  int n = 64000;
  while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n))) ++n;
  return ":" + std::to_string(n);
}

TEST(X11DisplaysUnreachable, TheListFailsAndTheLogSaysWhichServer) {
  const std::string name = unreachable_display();
  // Starts before the source and the sink are built, so that records made during construction
  // would be caught too.
  base::LogCapture log;
  X11DisplaySource displays(name);
  X11InputSink input(name);
  NoInputDesktops desktops;
  NoCtrlAltDel ctrl_alt_del;
  FixedDpiAwareness dpi;
  const MediaPlatform platform{displays, input, desktops, ctrl_alt_del, dpi, base::system_clock()};
  // The second attempt fails like the first but must not add a second warning; the count at the
  // end checks this.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto listed = list_displays(platform);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().text(), "EnumDisplayMonitors failed");
  }
  const auto records = log.records("media::x11");
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().text, "cannot open X display '" + name + "' (is DISPLAY set?)");
  EXPECT_EQ(records.front().level, spdlog::level::warn);
  EXPECT_EQ(records.size(), 1u) << "said once while the server stays away";
}

}  // namespace
}  // namespace pelko::media::x11
