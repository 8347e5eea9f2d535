#include "pelko/core/pc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "jpeg_decode.hpp"
#include "pc_image.hpp"
#include "pelko/base/utf8.hpp"
#include "pelko/media/fakes/fake_capture.hpp"
#include "pelko/media/fakes/fake_platform.hpp"
#include "pelko/media/fakes/fake_screen_grabber.hpp"
#include "pelko/media/fakes/recording_injector.hpp"
#include "pelko/media/fakes/scripted_capturer.hpp"
#include "pelko/media/input.hpp"

namespace pelko::core {
namespace {

using namespace std::chrono_literals;
using media::FakeDisplaySource;
using media::FakePlatform;
using media::RecordingInjector;
using Lines = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

// A platform whose display list holds these monitors (the media list puts the primary first).
void set_monitors(FakePlatform& fake, std::vector<media::RawMonitor> monitors) {
  fake.displays.monitor_list.emplace();
  for (auto& m : monitors) fake.displays.monitor_list->push_back(std::move(m));
}

// One primary display of 1920 × 1080 at the origin.
void one_display(FakePlatform& fake) {
  set_monitors(fake, {FakeDisplaySource::monitor(u"\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true)});
}

std::string display_id(const FakePlatform& fake) {
  return std::to_string(first_display(fake.platform()).value().id);
}

// ---------------------------------------------------------------------------------------------
// The first display.

TEST(FirstDisplay, IsThePrimaryWhereverItLies) {
  FakePlatform fake;
  set_monitors(fake, {FakeDisplaySource::monitor(u"\\\\.\\DISPLAY1", 0, 0, 1280, 1024),
                      FakeDisplaySource::monitor(u"\\\\.\\DISPLAY2", 1280, -200, 1920, 1080, true),
                      FakeDisplaySource::monitor(u"\\\\.\\DISPLAY3", -800, 0, 800, 600)});
  const auto first = first_display(fake.platform());
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->primary);
  EXPECT_EQ(first->left, 1280);
  EXPECT_EQ(first->top, -200);
  EXPECT_EQ(first->width, 1920u);
  EXPECT_EQ(first->height, 1080u);
}

TEST(FirstDisplay, WithoutADisplayEveryOperationGivesNothingAndSendsNothing) {
  // An empty list, and a list that cannot be read.
  for (const bool readable : {true, false}) {
    SCOPED_TRACE(readable ? "empty list" : "unreadable list");
    FakePlatform fake;
    if (!readable) fake.displays.monitor_list.reset();
    RecordingInjector injector;
    EXPECT_FALSE(first_display(fake.platform()).has_value());
    EXPECT_FALSE(pc_tap(fake.platform(), injector, 0.5, 0.5, Button::left));
    EXPECT_FALSE(pc_scroll(fake.platform(), injector, 0.5, 0.5, 1));
    EXPECT_FALSE(pc_key_press(fake.platform(), injector, "ctrl+c"));
    EXPECT_FALSE(pc_type_text(fake.platform(), injector, "hello"));
    EXPECT_EQ(injector.calls, Lines{});

    media::FakeScreenGrabber grabber;
    EXPECT_FALSE(gdi_capture(fake.platform(), grabber).has_value());
    EXPECT_TRUE(grabber.requests.empty());

    media::FakeGraphics graphics(fake.clock);
    media::FakeCursorSource cursor;
    EXPECT_EQ(capturer_new(fake.platform(), {graphics, cursor}, 960), nullptr);
    EXPECT_EQ(graphics.calls(media::FakeStep::ListOutputs), 0);
  }
}

// ---------------------------------------------------------------------------------------------
// Key texts.

Lines keys_lines(std::initializer_list<std::string_view> codes) {
  Lines lines;
  for (auto code : codes) lines.push_back("key " + std::string(code) + " down");
  for (auto it = std::rbegin(codes); it != std::rend(codes); ++it) {
    lines.push_back("key " + std::string(*it) + " up");
  }
  lines.push_back("release_all");
  return lines;
}

TEST(PcKeyPress, PressesInOrderReleasesInReverseAndSendsNothingForABadText) {
  const std::pair<std::string_view, Lines> cases[] = {
      {"ctrl+c", keys_lines({"ControlLeft", "KeyC"})},
      {"alt+tab", keys_lines({"AltLeft", "Tab"})},
      {"win", keys_lines({"MetaLeft"})},
      {"ctrl+shift+z", keys_lines({"ControlLeft", "ShiftLeft", "KeyZ"})},
      {"backspace", keys_lines({"Backspace"})},
      {"Ctrl+C", {}},
      {"ctrl + c", {}},
      {"ctrl+f", {}},
      {"ctrl+", {}},
      {"", {}},
      {"+", {}},
      {"ctrl+alt+shift+esc", {}},
      {"ctrl++c", {}},
      {"ctrl+c+", {}},
  };
  for (const auto& [text, lines] : cases) {
    SCOPED_TRACE(std::string(text));
    FakePlatform fake;
    one_display(fake);
    RecordingInjector injector;
    EXPECT_EQ(pc_key_press(fake.platform(), injector, text), !lines.empty());
    EXPECT_EQ(injector.calls, lines);
  }
}

// Texts from pieces that are mostly key names, some nearly so, some random bytes, and every
// truncation of a few valid texts, against the set of all valid texts written out in full.
TEST(PcKeyPress, AcceptsExactlyOneToThreeKeyNamesJoinedByPlus) {
  const std::vector<std::string> names = {"ctrl",  "alt",       "shift", "win",  "tab",  "esc",
                                          "enter", "backspace", "up",    "down", "left", "right",
                                          "a",     "c",         "s",     "v",    "z"};
  std::set<std::string> valid;
  for (const auto& a : names) {
    valid.insert(a);
    for (const auto& b : names) {
      valid.insert(a + "+" + b);
      for (const auto& c : names) valid.insert(a + "+" + b + "+" + c);
    }
  }
  const std::vector<std::string> near = {"Ctrl", "f", "",   " ",   "ctrl ",    "escape",
                                         "Z",    "1", "F1", "cmd", "\xC3\xA9", "ctr"};
  std::mt19937 random(22);
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) {
    const int pieces = static_cast<int>(random() % 5);
    std::string text;
    for (int p = 0; p < pieces; ++p) {
      if (p > 0) text += '+';
      const unsigned kind = random() % 10;
      if (kind < 7) {
        text += names[random() % names.size()];
      } else if (kind < 9) {
        text += near[random() % near.size()];
      } else {
        for (unsigned n = random() % 4; n > 0; --n) text += static_cast<char>(random() % 256);
      }
    }
    texts.push_back(text);
  }
  for (const std::string whole : {"ctrl+shift+z", "backspace+alt", "left+right+up+down"}) {
    for (std::size_t n = 0; n <= whole.size(); ++n) texts.push_back(whole.substr(0, n));
  }

  FakePlatform fake;
  one_display(fake);
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    RecordingInjector injector;
    const bool accepted = valid.contains(text);
    ASSERT_EQ(pc_key_press(fake.platform(), injector, text), accepted);
    if (accepted) {
      const auto keys = static_cast<std::size_t>(std::count(text.begin(), text.end(), '+') + 1);
      ASSERT_EQ(injector.calls.size(), keys * 2 + 1);
      EXPECT_EQ(injector.calls.back(), "release_all");
    } else {
      ASSERT_EQ(injector.calls, Lines{});
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Every injector call of every action failing in turn.

struct ActionCase {
  const char* name;
  std::function<bool(const media::MediaPlatform&, media::Injector&)> run;
  // Every call of a run without failures, with "{id}" for the display's id.
  Lines calls;
};

TEST(PcActions, StopWhereACallFailsReleaseEverythingAndReportFalse) {
  const ActionCase cases[] = {
      {"tap",
       [](auto& p, auto& i) { return pc_tap(p, i, 0.25, 0.75, Button::right); },
       {"move {id} 0.25 0.75", "button 1 down", "button 1 up", "release_all"}},
      {"left tap",
       [](auto& p, auto& i) { return pc_tap(p, i, 0.0, 1.0, Button::left); },
       {"move {id} 0 1", "button 0 down", "button 0 up", "release_all"}},
      {"scroll",
       [](auto& p, auto& i) { return pc_scroll(p, i, 0.5, 0.125, -3); },
       {"move {id} 0.5 0.125", "scroll 0 300", "release_all"}},
      {"key press", [](auto& p, auto& i) { return pc_key_press(p, i, "ctrl+shift+z"); },
       keys_lines({"ControlLeft", "ShiftLeft", "KeyZ"})},
      {"type text",
       [](auto& p, auto& i) { return pc_type_text(p, i, "h\xC3\xA9llo\n"); },
       {"text h\xC3\xA9llo\n", "release_all"}},
  };
  FakePlatform fake;
  one_display(fake);
  const std::string id = display_id(fake);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines full = c.calls;
    for (auto& line : full) {
      if (const auto at = line.find("{id}"); at != std::string::npos) line.replace(at, 4, id);
    }
    RecordingInjector clean;
    EXPECT_TRUE(c.run(fake.platform(), clean));
    ASSERT_EQ(clean.calls, full);

    for (std::size_t n = 0; n < full.size(); ++n) {
      SCOPED_TRACE("call " + std::to_string(n) + " fails");
      RecordingInjector injector;
      injector.fail_call(n, media::os_message("refused"));
      EXPECT_FALSE(c.run(fake.platform(), injector));
      Lines expected(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n) + 1);
      if (n + 1 < full.size()) expected.push_back("release_all");
      EXPECT_EQ(injector.calls, expected);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Taps and scrolls through the real injector.

// The primary at the origin, one monitor left of it and one above it.
struct PointerRig {
  PointerRig() {
    set_monitors(fake, {FakeDisplaySource::monitor(u"\\\\.\\DISPLAY2", -1280, 0, 1280, 1024),
                        FakeDisplaySource::monitor(u"\\\\.\\DISPLAY3", 0, -900, 1600, 900),
                        FakeDisplaySource::monitor(u"\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true)});
    fake.input.screen = {-1280, -900, 3200, 1980};
  }
  std::vector<media::MouseInput> mice() const {
    std::vector<media::MouseInput> out;
    for (const auto& record : fake.input.inserted) {
      if (const auto* m = std::get_if<media::MouseInput>(&record)) out.push_back(*m);
    }
    return out;
  }
  // The virtual-desktop pixel an absolute move lands on.
  std::pair<std::int64_t, std::int64_t> landed(const media::MouseInput& move) const {
    const auto& s = fake.input.screen;
    return {s.left + std::int64_t{move.dx} * s.width / 65536,
            s.top + std::int64_t{move.dy} * s.height / 65536};
  }
  FakePlatform fake;
  media::SendInputInjector injector{fake.platform()};
};

TEST(PcTap, LandsOnThePrimaryClampingFractionsToItsEdges) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double x, y;
    std::int64_t column, row;
  } cases[] = {
      {0.5, 0.5, 960, 540},       {1.0, 1.0, 1919, 1079}, {1.7, 0.5, 1919, 540},
      {1e300, 1e300, 1919, 1079}, {-0.3, 0.5, 0, 540},    {0.5, -1e300, 960, 0},
      {kNaN, kNaN, 0, 0},         {0.0, 0.0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + ", " + std::to_string(c.y));
    PointerRig rig;
    ASSERT_TRUE(pc_tap(rig.fake.platform(), rig.injector, c.x, c.y, Button::left));
    const auto mice = rig.mice();
    ASSERT_EQ(mice.size(), 3u);
    EXPECT_EQ(mice[0].flags, media::kMouseMove | media::kMouseVirtualDesk | media::kMouseAbsolute);
    EXPECT_EQ(rig.landed(mice[0]), std::pair(c.column, c.row));
    EXPECT_EQ(mice[1].flags, media::kMouseLeftDown);
    EXPECT_EQ(mice[2].flags, media::kMouseLeftUp);
    EXPECT_TRUE(rig.injector.held_buttons().empty());
  }
}

TEST(PcTap, FractionsReachTheInjectorClampedToTheUnitRange) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double x, y;
    const char* sent;
  } cases[] = {
      {1e300, -1e300, "1 0"}, {-1e300, 1e300, "0 1"},    {kNaN, 0.5, "0 0.5"},
      {1.7, -0.3, "1 0"},     {0.25, 0.75, "0.25 0.75"},
  };
  FakePlatform fake;
  one_display(fake);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    RecordingInjector injector;
    ASSERT_TRUE(pc_tap(fake.platform(), injector, c.x, c.y, Button::left));
    EXPECT_EQ(injector.calls.front(), "move " + display_id(fake) + " " + c.sent);
    RecordingInjector scroller;
    ASSERT_TRUE(pc_scroll(fake.platform(), scroller, c.x, c.y, 1));
    EXPECT_EQ(scroller.calls.front(), "move " + display_id(fake) + " " + c.sent);
  }
}

TEST(PcTap, RightButtonPressesTheSecondaryButton) {
  PointerRig rig;
  ASSERT_TRUE(pc_tap(rig.fake.platform(), rig.injector, 0.5, 0.5, Button::right));
  const auto mice = rig.mice();
  ASSERT_EQ(mice.size(), 3u);
  EXPECT_EQ(mice[1].flags, media::kMouseRightDown);
  EXPECT_EQ(mice[2].flags, media::kMouseRightUp);
}

TEST(PcScroll, TurnsTheWheelUpToTwentyNotchesEitherWay) {
  const struct {
    std::int32_t d;
    std::optional<std::int32_t> wheel;  // mouse data of the wheel event, none for no event
  } cases[] = {
      {1, 120},          {-1, -120},  {-3, -360},
      {20, 2400},        {100, 2400}, {std::numeric_limits<std::int32_t>::min(), -2400},
      {0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d);
    PointerRig rig;
    ASSERT_TRUE(pc_scroll(rig.fake.platform(), rig.injector, 0.25, 0.5, c.d));
    const auto mice = rig.mice();
    ASSERT_EQ(mice.size(), c.wheel ? 2u : 1u);
    EXPECT_EQ(rig.landed(mice[0]), std::pair(std::int64_t{480}, std::int64_t{540}));
    if (c.wheel) {
      EXPECT_EQ(mice[1].flags, media::kMouseWheel);
      EXPECT_EQ(mice[1].mouse_data, *c.wheel);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Text.

TEST(PcTypeText, TypesTheFirstFiveThousandCharacters) {
  std::u32string text;
  const std::u32string alphabet = U"\u00E9\u0436\u20AC\U0001F600a";
  for (int i = 0; i < 6000; ++i) text += alphabet[static_cast<std::size_t>(i) % alphabet.size()];
  const std::string utf8 = base::u32_to_utf8(text);
  const std::string typed = base::u32_to_utf8(text.substr(0, 5000));

  FakePlatform fake;
  one_display(fake);
  RecordingInjector injector;
  EXPECT_TRUE(pc_type_text(fake.platform(), injector, utf8));
  EXPECT_EQ(injector.calls, (Lines{"text " + typed, "release_all"}));

  RecordingInjector short_text;
  EXPECT_TRUE(pc_type_text(fake.platform(), short_text, typed));
  EXPECT_EQ(short_text.calls, (Lines{"text " + typed, "release_all"}));
}

// ---------------------------------------------------------------------------------------------
// Screen frames.

constexpr std::uint8_t kQuadrants[4][3] = {
    {200, 40, 30}, {20, 180, 60}, {90, 90, 220}, {240, 240, 240}};

// A frame of four flat quadrants (B, G, R as above) whose rows are `stride` bytes apart, the gap
// after each row filled with a colour that appears nowhere else.
Bytes quadrant_frame(std::uint32_t width, std::uint32_t height, std::uint64_t stride) {
  Bytes pixels(stride * (height - 1) + width * 4, 0);
  for (std::uint64_t i = 0; i < pixels.size(); ++i) pixels[i] = (i % 4 == 1) ? 255 : 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto& c = kQuadrants[(y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0)];
      std::uint8_t* p = pixels.data() + y * stride + x * 4;
      p[0] = c[0];
      p[1] = c[1];
      p[2] = c[2];
      p[3] = 0;
    }
  }
  return pixels;
}

TEST(ScreenshotJpeg, EncodesAPaddedFrameAtItsSize) {
  media::ScriptedCapturer capturer(1, {64, 48});
  capturer.push_frame(quadrant_frame(64, 48, 64 * 4 + 36), 64, 48, 64 * 4 + 36);
  const auto shot = screenshot_jpeg(capturer, 10ms, 62);
  ASSERT_TRUE(shot.has_value());
  ASSERT_TRUE(shot->has_value());
  EXPECT_EQ(capturer.timeouts, (std::vector<std::chrono::nanoseconds>{10ms}));

  const auto decoded = testing::decode_jpeg(**shot);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->width, 64);
  ASSERT_EQ(decoded->height, 48);
  const std::pair<int, int> centres[4] = {{16, 12}, {48, 12}, {16, 36}, {48, 36}};
  for (int q = 0; q < 4; ++q) {
    for (int byte = 0; byte < 3; ++byte) {
      EXPECT_NEAR(decoded->at(centres[q].first, centres[q].second, byte), kQuadrants[q][byte], 8)
          << "quadrant " << q << " byte " << byte;
    }
  }
}

TEST(ScreenshotJpeg, NoNewFrameGivesNothingAndAnErrorFails) {
  media::ScriptedCapturer capturer;
  capturer.push_unchanged();
  capturer.push_nothing();
  capturer.push_error(media::os_message("AcquireNextFrame failed"));
  for (int i = 0; i < 2; ++i) {
    const auto shot = screenshot_jpeg(capturer, 10ms, 62);
    ASSERT_TRUE(shot.has_value());
    EXPECT_FALSE(shot->has_value());
  }
  const auto failed = screenshot_jpeg(capturer, 10ms, 62);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), ScreenshotFailure::capture);
}

// Hands out one frame as it is, whatever its stride and size, from bytes the test keeps.
class LooseCapturer final : public media::Capturer {
 public:
  explicit LooseCapturer(media::Frame frame) : frame_(frame) {}
  std::uint32_t capture_display_id() const override { return 1; }
  media::FrameSize capture_size() const override { return {frame_.width, frame_.height}; }
  std::expected<media::FrameOutcome, media::MediaError> dxgi_next_frame(
      std::chrono::nanoseconds) override {
    return frame_;
  }

 private:
  media::Frame frame_;
};

TEST(ScreenshotJpeg, AFrameWhoseRowsDoNotFitFailsWithoutReadingPastIt) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    const char* name;
    std::uint32_t width, height;
    std::uint64_t stride;
    std::size_t bytes;
    bool fits;
  } cases[] = {
      {"exact", 16, 8, 80, 80 * 7 + 64, true},
      {"packed", 16, 8, 64, 64 * 8, true},
      {"one row", 16, 1, 64, 64, true},
      {"one byte short", 16, 8, 80, 80 * 7 + 63, false},
      {"narrow stride", 16, 8, 63, 64 * 8, false},
      {"stride that overflows", 16, 3, kMax / 2 + 1, 4096, false},
      {"stride of the whole range", 16, 2, kMax, 4096, false},
      {"no width", 0, 8, 64, 64 * 8, false},
      {"no height", 16, 0, 64, 64 * 8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The frame's bytes end where its span ends, so a read past them shows in the sanitizer
    // build.
    Bytes block(c.bytes, 128);
    LooseCapturer capturer({{}, std::span<const std::uint8_t>(block), c.stride, c.width, c.height});
    const auto shot = screenshot_jpeg(capturer, 10ms, 62);
    if (c.fits) {
      ASSERT_TRUE(shot.has_value());
      ASSERT_TRUE(shot->has_value());
      const auto decoded = testing::decode_jpeg(**shot);
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(decoded->width, static_cast<int>(c.width));
      EXPECT_EQ(decoded->height, static_cast<int>(c.height));
    } else {
      ASSERT_FALSE(shot.has_value());
      EXPECT_EQ(shot.error(), ScreenshotFailure::frame);
    }
  }
}

TEST(ScreenshotJpeg, AQualityOutOfRangeIsAnEncoderFailure) {
  for (const int quality : {0, 101, -5}) {
    media::ScriptedCapturer capturer;
    capturer.push_solid_frame(64, 48, 1, 2, 3);
    const auto shot = screenshot_jpeg(capturer, 10ms, quality);
    ASSERT_FALSE(shot.has_value());
    EXPECT_EQ(shot.error(), ScreenshotFailure::encode);
  }
}

// ---------------------------------------------------------------------------------------------
// The capturer.

TEST(CapturerNew, CapturesTheFirstDisplayAtTheWidthAsked) {
  FakePlatform fake;
  set_monitors(fake, {FakeDisplaySource::monitor(u"\\\\.\\DISPLAY1", 0, 0, 1280, 1024),
                      FakeDisplaySource::monitor(u"\\\\.\\DISPLAY2", 1280, 0, 1920, 1080, true)});
  media::FakeGraphics graphics(fake.clock);
  graphics.desktops = {media::FakeDesktop{}, media::FakeDesktop{}};
  graphics.desktops[0].rect = {0, 0, 1280, 1024};
  graphics.desktops[1].device_name = u"\\\\.\\DISPLAY2";
  graphics.desktops[1].rect = {1280, 0, 3200, 1080};
  for (auto& d : graphics.desktops) d.fill_pattern();
  media::FakeCursorSource cursor;
  const media::CapturePlatform capture{graphics, cursor};

  for (const auto& [width, size] : {std::pair{960u, media::FrameSize{960, 540}},
                                    {1920u, media::FrameSize{1920, 1080}},
                                    {0u, media::FrameSize{1920, 1080}}}) {
    SCOPED_TRACE(width);
    const auto capturer = capturer_new(fake.platform(), capture, width);
    ASSERT_NE(capturer, nullptr);
    EXPECT_EQ(capturer->capture_display_id(), first_display(fake.platform())->id);
    EXPECT_EQ(capturer->capture_size(), size);
  }

  // No output for the display: the constructor's failure gives no capturer.
  graphics.desktops.pop_back();
  EXPECT_EQ(capturer_new(fake.platform(), capture, 960), nullptr);
}

TEST(CapturerNew, PacesTenFramesASecondWithThePointerDrawnIn) {
  FakePlatform fake;
  one_display(fake);
  media::FakeGraphics graphics(fake.clock);
  graphics.desktop().rect = {0, 0, 1920, 1080};
  graphics.desktop().fill_pattern();
  media::FakeCursorSource cursor;
  const auto capturer = capturer_new(fake.platform(), {graphics, cursor}, 960);
  ASSERT_NE(capturer, nullptr);

  const auto is_frame = [&](std::chrono::nanoseconds wait) {
    const auto outcome = capturer->dxgi_next_frame(wait);
    return outcome.has_value() && std::holds_alternative<media::Frame>(*outcome);
  };
  EXPECT_TRUE(is_frame(10ms));
  EXPECT_GT(cursor.info_calls, 0);
  // The next frame is due 100 ms after the first.
  EXPECT_FALSE(is_frame(99ms));
  EXPECT_TRUE(is_frame(1ms));
}

// ---------------------------------------------------------------------------------------------
// The still picture.

TEST(GdiCapture, GrabsTheFirstDisplayOpaqueAndLeavesTheThreadAware) {
  FakePlatform fake;
  set_monitors(fake, {FakeDisplaySource::monitor(u"\\\\.\\DISPLAY1", 0, 0, 64, 64),
                      FakeDisplaySource::monitor(u"\\\\.\\DISPLAY2", -40, 10, 40, 30, true)});
  media::FakeScreenGrabber grabber;
  const auto image = gdi_capture(fake.platform(), grabber);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(grabber.requests, (std::vector<media::GrabRequest>{{-40, 10, 40, 30}}));
  ASSERT_EQ(image->width, 40u);
  ASSERT_EQ(image->height, 30u);
  ASSERT_EQ(image->pixels.size(), 40u * 30 * 4);
  for (std::int32_t y = 0; y < 30; ++y) {
    for (std::int32_t x = 0; x < 40; ++x) {
      auto want = media::FakeScreenGrabber::pixel_at(-40 + x, 10 + y);
      want[3] = 255;
      const std::uint8_t* got = image->pixels.data() + (y * 40 + x) * 4;
      ASSERT_EQ((std::array{got[0], got[1], got[2], got[3]}), want) << x << "," << y;
    }
  }
  EXPECT_TRUE(fake.dpi.per_monitor_aware());
}

TEST(GdiCapture, AFailedOrShortGrabGivesNothing) {
  for (const auto outcome : {media::FakeScreenGrabber::Outcome::Failure,
                             media::FakeScreenGrabber::Outcome::ShortPicture}) {
    FakePlatform fake;
    one_display(fake);
    media::FakeScreenGrabber grabber;
    grabber.outcome = outcome;
    EXPECT_FALSE(gdi_capture(fake.platform(), grabber).has_value());
    EXPECT_EQ(grabber.requests.size(), 1u);
  }
}

// ---------------------------------------------------------------------------------------------
// The screen model's picture.

ScreenImage image_of(std::uint64_t width, std::uint64_t height,
                     const std::function<std::uint8_t(std::uint64_t, std::uint64_t, int)>& byte) {
  ScreenImage image{Bytes(width * height * 4), width, height};
  for (std::uint64_t y = 0; y < height; ++y) {
    for (std::uint64_t x = 0; x < width; ++x) {
      for (int b = 0; b < 4; ++b) image.pixels[(y * width + x) * 4 + b] = byte(x, y, b);
    }
  }
  return image;
}

TEST(BoxAverage, EachNewPixelIsItsBoxOfSourcePixelsRoundedDown) {
  const auto source = image_of(5, 3, [](std::uint64_t x, std::uint64_t y, int b) {
    return static_cast<std::uint8_t>((x * 53 + y * 31 + static_cast<std::uint64_t>(b) * 97) % 256);
  });
  const ScreenImage small = box_average(source, 2);
  ASSERT_EQ(small.width, 2u);
  ASSERT_EQ(small.height, 1u);
  ASSERT_EQ(small.pixels.size(), 8u);
  // 5 columns over 2: columns 0-1 and 2-4; 3 rows over 1: all of them.
  const std::pair<std::uint64_t, std::uint64_t> boxes[2] = {{0, 2}, {2, 5}};
  for (int j = 0; j < 2; ++j) {
    for (int b = 0; b < 4; ++b) {
      unsigned sum = 0;
      for (std::uint64_t y = 0; y < 3; ++y) {
        for (std::uint64_t x = boxes[j].first; x < boxes[j].second; ++x) {
          sum += source.pixels[(y * 5 + x) * 4 + static_cast<std::uint64_t>(b)];
        }
      }
      const unsigned count = static_cast<unsigned>(boxes[j].second - boxes[j].first) * 3;
      EXPECT_EQ(small.pixels[static_cast<std::size_t>(j * 4 + b)], sum / count)
          << "pixel " << j << " byte " << b;
    }
  }
}

TEST(ModelScreenshotJpeg, ShrinksWidePicturesToTheWidthAndKeepsOthers) {
  const struct {
    std::uint64_t width, height;
    int out_width, out_height;
  } cases[] = {
      {1920, 1080, 960, 540}, {800, 600, 800, 600}, {3000, 2, 960, 1},
      {961, 1, 960, 1},       {960, 3, 960, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const auto image = image_of(c.width, c.height, [](std::uint64_t, std::uint64_t, int b) {
      return static_cast<std::uint8_t>(b == 3 ? 255 : 60 + 50 * b);
    });
    if (c.width > 960) {
      const ScreenImage small = box_average(image, 960);
      EXPECT_EQ(small.width, static_cast<std::uint64_t>(c.out_width));
      EXPECT_EQ(small.height, static_cast<std::uint64_t>(c.out_height));
    }
    const auto jpeg = model_screenshot_jpeg(image, 960);
    ASSERT_TRUE(jpeg.has_value());
    const ScreenImage& encoded = c.width > 960 ? box_average(image, 960) : image;
    EXPECT_EQ(jpeg, jpeg_encode(encoded.pixels, static_cast<std::uint32_t>(encoded.width),
                                static_cast<std::uint32_t>(encoded.height), 85));
    const auto decoded = testing::decode_jpeg(*jpeg);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->width, c.out_width);
    EXPECT_EQ(decoded->height, c.out_height);
    for (int b = 0; b < 3; ++b) EXPECT_NEAR(decoded->at(0, 0, b), 60 + 50 * b, 3);
  }
}

TEST(ModelScreenshotJpeg, APictureWhoseSizeAndBytesDisagreeGivesNothing) {
  const ScreenImage bad[] = {
      {Bytes(4 * 4 * 4 - 1), 4, 4},
      {Bytes(4 * 4 * 4 + 4), 4, 4},
      {Bytes(), 0, 0},
      {Bytes(16), 0, 4},
      {Bytes(16), std::uint64_t{1} << 62, 4},
      {Bytes(16), std::uint64_t{1} << 32, 1},
  };
  for (const auto& image : bad) {
    SCOPED_TRACE(std::to_string(image.width) + "x" + std::to_string(image.height));
    EXPECT_FALSE(model_screenshot_jpeg(image, 960).has_value());
    EXPECT_FALSE(model_screenshot_jpeg(image, 2).has_value());
  }
}

TEST(ModelScreenshotJpeg, TakesPicturesUpTo2To22PixelsASide) {
  for (const std::uint64_t width : {std::uint64_t{1} << 22, (std::uint64_t{1} << 22) + 1}) {
    SCOPED_TRACE(width);
    const ScreenImage image{Bytes(width * 4, 200), width, 1};
    EXPECT_EQ(model_screenshot_jpeg(image, 960).has_value(), width <= (std::uint64_t{1} << 22));
  }
}

// ---------------------------------------------------------------------------------------------
// The encoder.

TEST(JpegEncode, RefusesSizesAndQualitiesOutOfRange) {
  const auto encode = [](std::uint32_t width, std::uint32_t height, int quality) {
    return jpeg_encode(Bytes(std::size_t{width} * height * 4, 77), width, height, quality);
  };
  EXPECT_FALSE(encode(16, 16, 0).has_value());
  EXPECT_FALSE(encode(16, 16, 101).has_value());
  EXPECT_FALSE(encode(65536, 1, 62).has_value());
  EXPECT_FALSE(encode(1, 65536, 62).has_value());
  // The encoder itself stops at 65500 a side.
  EXPECT_FALSE(encode(65501, 1, 62).has_value());
  EXPECT_FALSE(encode(1, 65535, 62).has_value());
  EXPECT_FALSE(encode(0, 16, 62).has_value());
  EXPECT_FALSE(encode(16, 0, 62).has_value());
  EXPECT_FALSE(jpeg_encode(Bytes(16 * 16 * 4 - 1), 16, 16, 62).has_value());
  EXPECT_FALSE(jpeg_encode(Bytes(16 * 16 * 4 + 1), 16, 16, 62).has_value());

  for (const auto& [width, height, quality] : {std::tuple{16u, 16u, 1},
                                               {16u, 16u, 100},
                                               {65500u, 1u, 62},
                                               {1u, 65500u, 62},
                                               {1u, 1u, 85}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + " q" +
                 std::to_string(quality));
    const auto jpeg = encode(width, height, quality);
    ASSERT_TRUE(jpeg.has_value());
    const auto decoded = testing::decode_jpeg(*jpeg);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->width, static_cast<int>(width));
    EXPECT_EQ(decoded->height, static_cast<int>(height));
  }
}

}  // namespace
}  // namespace pelko::core
