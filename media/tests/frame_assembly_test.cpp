#include "frame_assembly.hpp"

#include <gtest/gtest.h>

#include "capture_rig.hpp"

namespace pelko::media {
namespace {

using namespace testing;
using detail::frame_copy_rotated;
using detail::output_size;

struct SizeCase {
  std::uint32_t width, height, max_width;
  FrameSize out;
};

TEST(OutputSize, LimitsTheWidthKeepsTheProportionAndEvensBothSides) {
  const SizeCase cases[] = {
      {2560, 1440, 1280, {1280, 720}},
      {1366, 768, 1000, {1000, 562}},
      {1921, 1080, 1001, {1000, 562}},
      {1920, 1080, 0, {1920, 1080}},
      {1920, 1080, 1920, {1920, 1080}},
      {3, 5, 3, {2, 4}},  // exactly its own width: evened, not scaled
      {1920, 1080, 5000, {1920, 1080}},
      {1365, 767, 0, {1364, 766}},
      {3, 1, 0, {2, 1}},
      {1, 1, 0, {1, 1}},
      {2560, 1440, 1, {1, 1}},
      {2560, 1440, 3, {2, 1}},
      // The height would round to 0 on a very wide display: a frame keeps at least one row.
      {3000, 1000, 1, {1, 1}},
      {3000, 1, 2, {2, 1}},
      {0, 0, 0, {1, 1}},
      {0, 1080, 640, {1, 1080}},
      {4294967295u, 4294967295u, 2, {2, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(output_size(c.width, c.height, c.max_width), c.out)
        << c.width << "x" << c.height << " max " << c.max_width;
  }
}

TEST(RotationCode, CountsQuarterTurnsOfTheMode) {
  EXPECT_EQ(detail::rotation_code(kModeRotationUnspecified), 0);
  EXPECT_EQ(detail::rotation_code(kModeRotationIdentity), 0);
  EXPECT_EQ(detail::rotation_code(kModeRotation90), 1);
  EXPECT_EQ(detail::rotation_code(kModeRotation180), 2);
  EXPECT_EQ(detail::rotation_code(kModeRotation270), 3);
  EXPECT_EQ(detail::rotation_code(17), 0);
}

// A w × h image whose pixel (i, j) holds (i, j, 0x5A, 0xA5), rows `stride` apart, padding 0xCD.
Bytes labelled(std::uint32_t w, std::uint32_t h, std::size_t stride) {
  Bytes out(stride * h, 0xCD);
  for (std::uint32_t j = 0; j < h; ++j) {
    for (std::uint32_t i = 0; i < w; ++i) {
      std::uint8_t* p = &out[j * stride + i * 4];
      p[0] = static_cast<std::uint8_t>(i);
      p[1] = static_cast<std::uint8_t>(j);
      p[2] = 0x5A;
      p[3] = 0xA5;
    }
  }
  return out;
}

using Positions = std::vector<std::pair<int, int>>;

Positions positions_of(const Bytes& packed) {
  Positions out;
  for (std::size_t k = 0; k < packed.size(); k += 4) {
    EXPECT_EQ(packed[k + 2], 0x5A);
    EXPECT_EQ(packed[k + 3], 0xA5) << "alpha is copied as it is";
    out.emplace_back(packed[k], packed[k + 1]);
  }
  return out;
}

struct RotationCase {
  std::uint8_t rotation;
  FrameSize upright;
  Positions sources;  // source pixel of each output pixel, row by row
};

TEST(FrameCopyRotated, TakesEachOutputPixelFromItsSourceOnANonSquarePaddedImage) {
  // A 3 × 2 image as delivered, rows 20 bytes apart.
  const RotationCase cases[] = {
      {0, {3, 2}, {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}},
      {1, {2, 3}, {{0, 1}, {0, 0}, {1, 1}, {1, 0}, {2, 1}, {2, 0}}},
      {2, {3, 2}, {{2, 1}, {1, 1}, {0, 1}, {2, 0}, {1, 0}, {0, 0}}},
      {3, {2, 3}, {{2, 0}, {2, 1}, {1, 0}, {1, 1}, {0, 0}, {0, 1}}},
      {9, {3, 2}, {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}},
  };
  const Bytes src = labelled(3, 2, 20);
  for (const auto& c : cases) {
    Bytes out(100, 0x11);
    const auto size = frame_copy_rotated(src, 20, 3, 2, c.rotation, out);
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(*size, c.upright) << int(c.rotation);
    EXPECT_EQ(out.size(), 24u) << "packed upright rows";
    EXPECT_EQ(positions_of(out), c.sources) << int(c.rotation);
  }
}

TEST(FrameCopyRotated, QuarterTurnOfAWideImageStartsAtTheBottomLeft) {
  // Delivered 16 wide and 9 tall, turned once: 9 × 16 upright.
  const Bytes src = labelled(16, 9, 16 * 4 + 8);
  Bytes out;
  const auto size = frame_copy_rotated(src, 16 * 4 + 8, 16, 9, 1, out);
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(*size, (FrameSize{9, 16}));
  const auto at = [&](std::size_t x, std::size_t y) {
    return std::pair<int, int>(out[(y * 9 + x) * 4], out[(y * 9 + x) * 4 + 1]);
  };
  EXPECT_EQ(at(0, 0), (std::pair<int, int>(0, 8)));
  EXPECT_EQ(at(8, 0), (std::pair<int, int>(0, 0)));
  EXPECT_EQ(at(0, 15), (std::pair<int, int>(15, 8)));
}

TEST(FrameCopyRotated, HalfTurnOfTwoByTwo) {
  // A B / C D becomes D C / B A.
  const Bytes src = {'A', 0, 0, 0, 'B', 0, 0, 0, 'C', 0, 0, 0, 'D', 0, 0, 0};
  Bytes out;
  ASSERT_TRUE(frame_copy_rotated(src, 8, 2, 2, 2, out));
  EXPECT_EQ(out, (Bytes{'D', 0, 0, 0, 'C', 0, 0, 0, 'B', 0, 0, 0, 'A', 0, 0, 0}));
}

TEST(FrameCopyRotated, RefusesASourceShorterThanItsRows) {
  const Bytes src = labelled(3, 2, 20);
  Bytes out(8, 0x11);
  const Bytes before = out;
  EXPECT_FALSE(frame_copy_rotated(std::span(src).first(20 + 11), 20, 3, 2, 1, out));
  EXPECT_FALSE(frame_copy_rotated(src, 8, 3, 2, 1, out)) << "stride shorter than a row";
  EXPECT_EQ(out, before);
  EXPECT_TRUE(frame_copy_rotated(std::span(src).first(20 + 12), 20, 3, 2, 1, out));
}

// ---------------------------------------------------------------------------------------------
// Frames through the capturer: both memories, every rotation, with and without scaling and the
// pointer, on a non-square display whose mapped images have padded rows.

constexpr CursorHandle kArrow = 0x77;

Bytes without_alpha(Bytes pixels) {
  for (std::size_t k = 3; k < pixels.size(); k += 4) pixels[k] = 0;
  return pixels;
}

struct PathCase {
  bool system_memory;
  std::uint32_t rotation;
  std::uint32_t max_width;
  bool cursor;
};

std::string describe(const PathCase& c) {
  return fmt::format("{} memory, mode rotation {}, max width {}, cursor {}",
                     c.system_memory ? "system" : "video", c.rotation, c.max_width,
                     c.cursor ? "on" : "off");
}

TEST(FrameAssembly, EveryPathDeliversTheUprightScaledPictureWithThePointer) {
  std::vector<PathCase> cases;
  for (const bool system_memory : {true, false}) {
    for (const std::uint32_t rotation :
         {kModeRotationIdentity, kModeRotation90, kModeRotation180, kModeRotation270}) {
      for (const std::uint32_t max_width : {0u, 6u}) {
        for (const bool cursor : {false, true}) {
          cases.push_back({system_memory, rotation, max_width, cursor});
        }
      }
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c));
    CaptureRig rig(10, 6);
    rig.graphics.video_support = false;  // the CPU paths only; the video processor has its tests
    rig.graphics.pitch_padding = 12;
    FakeDesktop& desktop = rig.graphics.desktop();
    desktop.in_system_memory = c.system_memory;
    desktop.rotation = c.rotation;
    rig.cursor.shapes.emplace(kArrow, FakeCursorSource::solid(3, 2, 10, 20, 250, 255, 1, 1));
    rig.cursor.show(kArrow, 5, 3);

    auto capturer = rig.open({0, c.max_width, 0, c.cursor});
    ASSERT_TRUE(capturer);
    const FrameSize out = c.max_width ? FrameSize{6, 4} : FrameSize{10, 6};
    EXPECT_EQ(capturer->capture_size(), out);
    const auto frame = frame_of(*capturer);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, out.width);
    EXPECT_EQ(frame->height, out.height);

    Bytes expected = expected_frame(desktop, out);
    if (c.cursor) {
      const float scale = out.width / 10.0f;
      const auto arrow = read_cursor_shape(rig.cursor, kArrow);
      ASSERT_TRUE(arrow);
      blend_cursor(expected, out.width * 4, out.width, out.height, arrow->rgba, 3, 2,
                   (5 - 1) * scale, (3 - 1) * scale, scale);
    }
    // Only an upright, unscaled image without the pointer is handed out in place, with the
    // desktop's own alpha bytes; every copy is opaque.
    const bool in_place =
        !c.system_memory && c.rotation == kModeRotationIdentity && c.max_width == 0 && !c.cursor;
    if (in_place) {
      EXPECT_EQ(without_alpha(packed(*frame)), without_alpha(expected));
    } else {
      EXPECT_EQ(packed(*frame), expected);
    }
    EXPECT_EQ(frame->stride, in_place ? 10 * 4 + 12 : out.width * 4);
    EXPECT_EQ(rig.graphics.mapped_textures(), in_place ? 1 : 0);
    EXPECT_FALSE(rig.graphics.frame_held());

    // The next call unmaps what the last frame pointed into before anything else.
    rig.graphics.acquires.push_back(FakeAcquire::fail(kStatusWaitTimeout));
    EXPECT_STREQ(outcome_name(next(*capturer)), "nothing");
    EXPECT_EQ(rig.graphics.mapped_textures(), 0);
  }
}

TEST(FrameAssembly, AnOddDesktopDropsItsLastColumnAndRow) {
  for (const bool system_memory : {true, false}) {
    SCOPED_TRACE(system_memory ? "system memory" : "video memory");
    CaptureRig rig(11, 7);
    rig.graphics.desktop().in_system_memory = system_memory;
    rig.graphics.pitch_padding = 4;
    auto capturer = rig.open();
    ASSERT_TRUE(capturer);
    EXPECT_EQ(capturer->capture_size(), (FrameSize{10, 6}));
    const auto frame = frame_of(*capturer);
    ASSERT_TRUE(frame);
    EXPECT_EQ(without_alpha(packed(*frame)),
              without_alpha(expected_frame(rig.graphics.desktop(), {10, 6})));
  }
}

TEST(FrameAssembly, AResolutionChangeRebuildsTheConversionBeforeTheFrame) {
  for (const bool system_memory : {true, false}) {
    SCOPED_TRACE(system_memory ? "system memory" : "video memory");
    CaptureRig rig(10, 6);
    rig.graphics.desktop().in_system_memory = system_memory;
    auto capturer = rig.open({0, 6, 0, false});
    ASSERT_TRUE(capturer);
    ASSERT_TRUE(frame_of(*capturer));
    rig.set_output(8, 8);
    rig.graphics.desktop().fill_pattern(3);
    const auto frame = frame_of(*capturer);
    ASSERT_TRUE(frame);
    EXPECT_EQ(capturer->capture_size(), (FrameSize{6, 6}));
    EXPECT_EQ(frame->width, 6u);
    EXPECT_EQ(frame->height, 6u);
    EXPECT_EQ(packed(*frame), expected_frame(rig.graphics.desktop(), {6, 6}));
  }
}

TEST(FrameAssembly, TheStagingTextureIsMadeOncePerSize) {
  CaptureRig rig(10, 6);
  rig.graphics.video_support = false;
  auto capturer = rig.open({0, 6, 0, true});
  ASSERT_TRUE(capturer);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(frame_of(*capturer));
  ASSERT_EQ(rig.graphics.textures_made.size(), 1u);
  EXPECT_EQ(rig.graphics.textures_made[0],
            (TextureDesc{10, 6, kFormatBgra, TextureUsage::Staging, 0, kCpuAccessRead}));
}

TEST(FrameAssembly, AnEmptyDesktopImageGivesNoFrame) {
  for (const bool system_memory : {true, false}) {
    SCOPED_TRACE(system_memory ? "system memory" : "video memory");
    CaptureRig rig(10, 6);
    rig.graphics.desktop().in_system_memory = system_memory;
    auto capturer = rig.open();
    ASSERT_TRUE(capturer);
    rig.set_output(0, 6);
    EXPECT_STREQ(outcome_name(next(*capturer)), "nothing");
    EXPECT_FALSE(rig.graphics.frame_held());
  }
}

struct FailureCase {
  const char* name;
  bool system_memory;
  FakeStep step;
  bool nothing;  // the step succeeds without its object
  std::string error;
};

TEST(FrameAssembly, AFailedStepIsTheCallsErrorAndTheNextCallStartsAfresh) {
  const std::string fail = " (0x80004005)";
  const FailureCase cases[] = {
      {"map the desktop surface", true, FakeStep::MapDesktopSurface, false,
       "MapDesktopSurface: MapDesktopSurface failed" + fail},
      {"desktop texture", false, FakeStep::DesktopTexture, false,
       "desktop texture: DesktopTexture failed" + fail},
      {"desktop texture missing", false, FakeStep::DesktopTexture, true,
       "desktop texture: 0x80004003"},
      {"staging texture", false, FakeStep::CreateTexture, false,
       "CreateTexture2D: CreateTexture failed" + fail},
      {"staging texture missing", false, FakeStep::CreateTexture, true,
       "CreateTexture2D returned nothing"},
      {"map the staging texture", false, FakeStep::Map, false, "Map: Map failed" + fail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureRig rig(10, 6);
    rig.graphics.desktop().in_system_memory = c.system_memory;
    auto capturer = rig.open({0, 0, 0, true});
    ASSERT_TRUE(capturer);
    if (c.nothing) {
      rig.graphics.give_nothing(c.step);
    } else {
      rig.graphics.fail(c.step, kStatusFail);
    }
    const auto failed = next(*capturer);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(), c.error);
    EXPECT_FALSE(rig.graphics.frame_held()) << "the frame is given back";
    EXPECT_EQ(rig.graphics.mapped_textures(), 0);
    const auto frame = frame_of(*capturer);
    ASSERT_TRUE(frame);
    EXPECT_EQ(packed(*frame), expected_frame(rig.graphics.desktop(), {10, 6}));
  }
}

TEST(FrameAssembly, FailuresToGiveBackAFrameAreIgnored) {
  for (const FakeStep step : {FakeStep::ReleaseFrame, FakeStep::UnmapDesktopSurface}) {
    CaptureRig rig(10, 6);
    rig.graphics.desktop().in_system_memory = true;
    auto capturer = rig.open();
    ASSERT_TRUE(capturer);
    rig.graphics.fail(step, kStatusFail, 2);
    ASSERT_TRUE(frame_of(*capturer));
    ASSERT_TRUE(frame_of(*capturer));
  }
}

TEST(FrameAssembly, AMappingShorterThanItsRowsIsRefusedBeforeAnyCopy) {
  struct Case {
    const char* name;
    bool system_memory;
    std::uint32_t max_width;
    bool cursor;
    const char* context;
  } cases[] = {
      {"system memory", true, 0, false, "MapDesktopSurface"},
      {"video memory, scaled", false, 6, false, "Map"},
      {"video memory, in place", false, 0, false, "Map"},
      {"video memory, copied for the pointer", false, 0, true, "Map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureRig rig(10, 6);
    rig.graphics.desktop().in_system_memory = c.system_memory;
    rig.graphics.pitch_padding = 8;
    auto capturer = rig.open({0, c.max_width, 0, c.cursor});
    ASSERT_TRUE(capturer);
    // The last row's padding may be missing: a mapping ends with the last pixel.
    rig.graphics.mapping_shortfall = 8;
    ASSERT_TRUE(frame_of(*capturer));
    rig.graphics.mapping_shortfall = 9;
    const auto failed = next(*capturer);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(),
              std::string(c.context) + ": the mapped image is shorter than its rows");
    EXPECT_EQ(rig.graphics.mapped_textures(), 0);
    EXPECT_FALSE(rig.graphics.frame_held());
  }
}

TEST(FrameAssembly, ADesktopOtherThanBgraWithoutAVideoProcessorIsNotSupported) {
  CaptureRig rig(10, 6);
  rig.graphics.video_support = false;
  rig.graphics.desktop().format = kFormatRgb10A2;
  auto capturer = rig.open();
  ASSERT_TRUE(capturer);
  for (int i = 0; i < 2; ++i) {
    const auto failed = next(*capturer);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(),
              "not supported on this system: desktop format other than BGRA without a video "
              "processor");
  }
  rig.graphics.desktop().format = kFormatBgraSrgb;
  EXPECT_TRUE(frame_of(*capturer));
}

TEST(FrameAssembly, ThePointerUsesTheDisplayGeometryOfTheLatestOpening) {
  CaptureRig rig(10, 6);
  rig.cursor.shapes.emplace(kArrow, FakeCursorSource::solid(1, 1, 1, 2, 3, 255));
  rig.cursor.show(kArrow, 100, 50);
  auto capturer = rig.open({0, 0, 0, true});
  ASSERT_TRUE(capturer);
  auto frame = frame_of(*capturer);
  ASSERT_TRUE(frame);
  EXPECT_EQ(packed(*frame), expected_frame(rig.graphics.desktop(), {10, 6}))
      << "the pointer lies outside the display";

  // The output moves on the virtual desktop; the duplication is lost and opened again.
  rig.set_output(10, 6, 100, 50);
  rig.graphics.acquires.push_back(FakeAcquire::fail(kStatusAccessLost));
  EXPECT_STREQ(outcome_name(next(*capturer)), "nothing");
  frame = frame_of(*capturer);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->pixels[0], 1);
  EXPECT_EQ(frame->pixels[1], 2);
  EXPECT_EQ(frame->pixels[2], 3);
}

}  // namespace
}  // namespace pelko::media
