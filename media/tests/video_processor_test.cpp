#include "video_processor.hpp"

#include <gtest/gtest.h>

#include "capture_rig.hpp"
#include "frame_assembly.hpp"

namespace pelko::media {
namespace {

using namespace testing;
using detail::video_processor_wanted;
using detail::VideoChoice;

struct ChoiceCase {
  const char* name;
  VideoChoice choice;
  bool wanted;
};

TEST(VideoProcessorChoice, ServesRotationScalingAndOtherFormatsOnTheDevice) {
  const FrameSize even{10, 6};
  const FrameSize odd{11, 7};
  const ChoiceCase cases[] = {
      {"nothing to do", {kFormatBgra, 0, even, even, false, true, true}, false},
      {"odd size only made even", {kFormatBgraSrgb, 0, odd, even, false, true, true}, false},
      {"scaling", {kFormatBgra, 0, even, {6, 4}, false, true, true}, true},
      {"rotation", {kFormatBgra, 1, even, even, false, true, true}, true},
      {"other format", {kFormatRgb10A2, 0, even, even, false, true, true}, true},
      {"desktop in system memory", {kFormatBgra, 1, even, {6, 4}, true, true, true}, false},
      {"device without video", {kFormatRgb10A2, 1, even, {6, 4}, false, false, true}, false},
      {"scaling on the device given up", {kFormatBgra, 3, even, {6, 4}, false, true, false}, false},
      {"given up, but another format has no other way",
       {kFormatRgba16Float, 0, even, even, false, true, false},
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(video_processor_wanted(c.choice), c.wanted) << c.name;
}

// A display whose picture goes through the video processor: on the device, and scaled.
struct VideoRig : CaptureRig {
  explicit VideoRig(std::uint32_t width = 10, std::uint32_t height = 6)
      : CaptureRig(width, height) {
    graphics.pitch_padding = 12;
  }
  // One colour everywhere, so that a distortion of the video processor's output gives an exact
  // mean difference.
  void fill(std::uint8_t value) {
    FakeDesktop& d = graphics.desktop();
    d.upright.assign(std::size_t{d.width()} * d.height() * 4, value);
  }
  // Adds `each` to every colour byte of the output and 1 more to the first `extra` bytes.
  void distort(int each, int extra) {
    graphics.video_distortion = [each, extra](Bytes& bgra, std::uint32_t, std::uint32_t) {
      int left = extra;
      for (std::size_t k = 0; k < bgra.size(); ++k) {
        if (k % 4 == 3) continue;
        bgra[k] = static_cast<std::uint8_t>(bgra[k] + each + (left-- > 0 ? 1 : 0));
      }
    };
  }
};

TEST(VideoProcessor, DeliversUprightScaledFramesForEveryRotation) {
  const std::uint32_t rotations[] = {kModeRotationIdentity, kModeRotation90, kModeRotation180,
                                     kModeRotation270};
  for (const std::uint32_t rotation : rotations) {
    for (const std::uint32_t max_width : {0u, 6u}) {
      for (const bool cursor : {false, true}) {
        SCOPED_TRACE(
            fmt::format("mode rotation {}, max width {}, cursor {}", rotation, max_width, cursor));
        if (rotation == kModeRotationIdentity && max_width == 0) continue;  // no work for it
        VideoRig rig;
        rig.graphics.desktop().rotation = rotation;
        rig.cursor.shapes.emplace(4, FakeCursorSource::solid(2, 2, 9, 8, 7, 255));
        rig.cursor.show(4, 2, 2);
        auto capturer = rig.open({0, max_width, 0, cursor});
        ASSERT_TRUE(capturer);
        const FrameSize out = max_width ? FrameSize{6, 4} : FrameSize{10, 6};
        for (int i = 0; i < 2; ++i) {
          const auto frame = frame_of(*capturer);
          ASSERT_TRUE(frame);
          Bytes expected = expected_frame(rig.graphics.desktop(), out);
          if (cursor) {
            const float scale = out.width / 10.0f;
            blend_cursor(expected, out.width * 4, out.width, out.height,
                         read_cursor_shape(rig.cursor, 4)->rgba, 2, 2, 2 * scale, 2 * scale, scale);
          }
          EXPECT_EQ(packed(*frame), expected);
          EXPECT_EQ(frame->stride, cursor ? out.width * 4 : out.width * 4 + 12);
        }
        EXPECT_EQ(rig.graphics.processors_made, 1);
        ASSERT_EQ(rig.graphics.streams_set.size(), 1u);
        const auto& delivered = rig.graphics.desktop();
        EXPECT_EQ(rig.graphics.streams_set[0],
                  (VideoStreamSettings{delivered.delivered_width(), delivered.delivered_height(),
                                       out.width, out.height, detail::rotation_code(rotation)}));
        EXPECT_EQ(
            rig.graphics.enumerators_made,
            (std::vector<VideoContentDesc>{{delivered.delivered_width(),
                                            delivered.delivered_height(), out.width, out.height}}));
        EXPECT_TRUE(capturer->gpu_scale_allowed());
        EXPECT_EQ(rig.log_texts(spdlog::level::debug),
                  std::vector<std::string>{"video processor matches the CPU path (0.00)"});
      }
    }
  }
}

TEST(VideoProcessor, SetsUpTexturesOfTheSizesAndKindsItNeeds) {
  VideoRig rig;
  rig.graphics.desktop().rotation = kModeRotation90;
  auto capturer = rig.open({0, 6, 0, false});
  ASSERT_TRUE(capturer);
  ASSERT_TRUE(frame_of(*capturer));
  constexpr std::uint32_t kBind = kBindShaderResource | kBindRenderTarget;
  EXPECT_EQ(rig.graphics.textures_made,
            (std::vector<TextureDesc>{
                {6, 10, kFormatBgra, TextureUsage::Default, kBind, 0},
                {6, 4, kFormatBgra, TextureUsage::Default, kBind, 0},
                {6, 4, kFormatBgra, TextureUsage::Staging, 0, kCpuAccessRead},
                {6, 10, kFormatBgra, TextureUsage::Staging, 0, kCpuAccessRead},  // the reference
            }));
}

struct CheckCase {
  const char* name;
  int each;
  int extra;
  bool matches;
  std::string log;
};

TEST(VideoProcessor, ChecksItsFirstFrameAgainstTheCpuPathOnce) {
  // 20 × 4 scaled to 10 × 2: 60 colour bytes, so a mean difference of 6.05 is 363 in all.
  const CheckCase cases[] = {
      {"identical", 0, 0, true, "video processor matches the CPU path (0.00)"},
      {"6.0 exactly", 6, 0, true, "video processor matches the CPU path (6.00)"},
      {"just above 6.0", 6, 1, false,
       "video processor output differs from the CPU path (6.0), scaling on the CPU"},
      {"6.05", 6, 3, false,
       "video processor output differs from the CPU path (6.0), scaling on the CPU"},
      {"far off", 40, 0, false,
       "video processor output differs from the CPU path (40.0), scaling on the CPU"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VideoRig rig(20, 4);
    rig.fill(100);
    rig.distort(c.each, c.extra);
    auto capturer = rig.open({0, 10, 0, false});
    ASSERT_TRUE(capturer);
    const auto first = next(*capturer);
    EXPECT_STREQ(outcome_name(first), c.matches ? "frame" : "nothing");
    const auto level = c.matches ? spdlog::level::debug : spdlog::level::warn;
    EXPECT_EQ(rig.log_texts(level), std::vector<std::string>{c.log});
    EXPECT_EQ(capturer->gpu_scale_allowed(), c.matches);
    EXPECT_EQ(rig.graphics.live_video_objects(), c.matches ? 4 : 0);

    // Later frames come from the processor unchecked, or from the CPU for good.
    rig.log.clear();
    const auto frame = frame_of(*capturer);
    ASSERT_TRUE(frame);
    const std::uint8_t expected = static_cast<std::uint8_t>(c.matches ? 100 + c.each : 100);
    EXPECT_EQ(frame->pixels[4 * 9 + 1], expected);
    EXPECT_EQ(rig.graphics.processors_made, 1);
    EXPECT_TRUE(rig.log.records().empty());
  }
}

TEST(VideoProcessor, AFailedCheckKeepsBgraDesktopsOnTheCpuThroughLaterSizeChanges) {
  VideoRig rig(20, 4);
  rig.distort(50, 0);
  auto capturer = rig.open({0, 10, 0, false});
  ASSERT_TRUE(capturer);
  EXPECT_STREQ(outcome_name(next(*capturer)), "nothing");
  rig.graphics.video_distortion = nullptr;
  rig.set_output(16, 8);
  const auto frame = frame_of(*capturer);
  ASSERT_TRUE(frame);
  EXPECT_EQ(packed(*frame), expected_frame(rig.graphics.desktop(), {10, 4}));
  EXPECT_EQ(rig.graphics.processors_made, 1);
  // A desktop in another format has no CPU path: the processor still serves it, unchecked.
  rig.graphics.desktop().format = kFormatRgb10A2;
  ASSERT_TRUE(frame_of(*capturer));
  EXPECT_EQ(rig.graphics.processors_made, 2);
  EXPECT_EQ(rig.log_texts(spdlog::level::debug), std::vector<std::string>{});
}

TEST(VideoProcessor, AnUnreadableReferenceFailsTheCheckWithoutALogEvent) {
  VideoRig rig(20, 4);
  auto capturer = rig.open({0, 10, 0, false});
  ASSERT_TRUE(capturer);
  rig.graphics.fail(FakeStep::Map, kStatusFail, 1, 1);  // the processor's output reads, then not
  EXPECT_STREQ(outcome_name(next(*capturer)), "nothing");
  EXPECT_FALSE(capturer->gpu_scale_allowed());
  EXPECT_TRUE(rig.log.records().empty());
  EXPECT_TRUE(frame_of(*capturer));
}

TEST(VideoProcessor, WithoutAReferenceTheCheckWaitsForTheNextFrame) {
  VideoRig rig(20, 4);
  rig.fill(100);
  rig.distort(30, 0);
  auto capturer = rig.open({0, 10, 0, false});
  ASSERT_TRUE(capturer);
  // Input, output and staging textures are made; the reference is not.
  rig.graphics.fail(FakeStep::CreateTexture, kStatusFail, 1, 3);
  EXPECT_STREQ(outcome_name(next(*capturer)), "frame");
  EXPECT_STREQ(outcome_name(next(*capturer)), "nothing");
  EXPECT_EQ(rig.log_texts(spdlog::level::warn),
            std::vector<std::string>{
                "video processor output differs from the CPU path (30.0), scaling on the CPU"});
}

TEST(VideoProcessor, ABltFailureMovesScalingToTheCpuForGood) {
  VideoRig rig(20, 4);
  auto capturer = rig.open({0, 10, 0, false});
  ASSERT_TRUE(capturer);
  rig.graphics.fail(FakeStep::Blt, kStatusDeviceRemoved);
  EXPECT_STREQ(outcome_name(next(*capturer)), "nothing");
  EXPECT_FALSE(rig.graphics.frame_held());
  EXPECT_EQ(rig.log_texts(spdlog::level::warn),
            std::vector<std::string>{"video processor failed, scaling on the CPU from now on: "
                                     "VideoProcessorBlt: Blt failed (0x887A0005)"});
  EXPECT_FALSE(capturer->gpu_scale_allowed());
  EXPECT_EQ(rig.graphics.live_video_objects(), 0);
  const auto frame = frame_of(*capturer);
  ASSERT_TRUE(frame);
  EXPECT_EQ(packed(*frame), expected_frame(rig.graphics.desktop(), {10, 2}));
  EXPECT_EQ(rig.graphics.processors_made, 1);
}

struct SetupFailure {
  const char* name;
  std::function<void(VideoRig&)> arrange;
  std::string error;
};

TEST(VideoProcessor, ASetUpFailureIsLoggedAndTheCpuPathServesTheFrame) {
  const std::string fail = " (0x80004005)";
  const auto failing = [](FakeStep step, int after = 0) {
    return [step, after](VideoRig& rig) { rig.graphics.fail(step, kStatusFail, 1, after); };
  };
  const SetupFailure cases[] = {
      {"video device", failing(FakeStep::VideoDevice),
       "ID3D11VideoDevice: VideoDevice failed" + fail},
      {"video device missing",
       [](VideoRig& rig) { rig.graphics.give_nothing(FakeStep::VideoDevice); },
       "ID3D11VideoDevice: 0x80004003"},
      {"video context", failing(FakeStep::VideoContext),
       "ID3D11VideoContext: VideoContext failed" + fail},
      {"enumerator", failing(FakeStep::CreateEnumerator),
       "CreateVideoProcessorEnumerator: CreateEnumerator failed" + fail},
      {"input format check", failing(FakeStep::CheckFormat),
       "CheckVideoProcessorFormat: CheckFormat failed" + fail},
      {"output format check", failing(FakeStep::CheckFormat, 1),
       "CheckVideoProcessorFormat: CheckFormat failed" + fail},
      {"input format unsupported", [](VideoRig& rig) { rig.graphics.video_input_formats.clear(); },
       "not supported on this system: video processor format"},
      {"caps", failing(FakeStep::FeatureCaps), "GetVideoProcessorCaps: FeatureCaps failed" + fail},
      {"no rotation", [](VideoRig& rig) { rig.graphics.video_rotation = false; },
       "not supported on this system: video processor rotation"},
      {"processor", failing(FakeStep::CreateProcessor),
       "CreateVideoProcessor: CreateProcessor failed" + fail},
      {"input texture", failing(FakeStep::CreateTexture),
       "CreateTexture2D: CreateTexture failed" + fail},
      {"output texture", failing(FakeStep::CreateTexture, 1),
       "CreateTexture2D: CreateTexture failed" + fail},
      {"input view", failing(FakeStep::CreateInputView),
       "CreateVideoProcessorInputView: CreateInputView failed" + fail},
      {"output view", failing(FakeStep::CreateOutputView),
       "CreateVideoProcessorOutputView: CreateOutputView failed" + fail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VideoRig rig;
    rig.graphics.desktop().rotation = kModeRotation270;
    auto capturer = rig.open({0, 6, 0, false});
    ASSERT_TRUE(capturer);
    c.arrange(rig);
    const auto frame = frame_of(*capturer);
    ASSERT_TRUE(frame);
    EXPECT_EQ(packed(*frame), expected_frame(rig.graphics.desktop(), {6, 4}));
    EXPECT_EQ(
        rig.log_texts(spdlog::level::debug),
        std::vector<std::string>{"video processor unavailable, scaling on the CPU: " + c.error});
    EXPECT_EQ(rig.graphics.live_video_objects(), 0);
    EXPECT_TRUE(capturer->gpu_scale_allowed()) << "the next conversion tries again";

    rig.set_output(10, 8);
    rig.graphics.desktop().rotation = kModeRotation90;
    rig.graphics.video_input_formats = {kFormatBgra};
    rig.graphics.video_rotation = true;
    ASSERT_TRUE(frame_of(*capturer));
    EXPECT_EQ(rig.graphics.live_video_objects(), 4) << "the processor serves the new size";
  }
}

TEST(VideoProcessor, AStagingTextureThatCannotBeMadeIsTheCallsError) {
  VideoRig rig;
  auto capturer = rig.open({0, 6, 0, false});
  ASSERT_TRUE(capturer);
  rig.graphics.fail(FakeStep::CreateTexture, kStatusFail, 1, 2);
  const auto failed = next(*capturer);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "CreateTexture2D: CreateTexture failed (0x80004005)");
  EXPECT_FALSE(rig.graphics.frame_held());
  EXPECT_TRUE(frame_of(*capturer));
}

TEST(VideoProcessor, CpuScaleVariableKeepsBgraOnTheCpuEvenWhenEmpty) {
  const ScopedEnv env("PELKO_DXGI_CPU_SCALE", "");
  VideoRig rig;
  rig.graphics.desktop().rotation = kModeRotation180;
  auto capturer = rig.open({0, 6, 0, false});
  ASSERT_TRUE(capturer);
  EXPECT_FALSE(capturer->gpu_scale_allowed());
  const auto frame = frame_of(*capturer);
  ASSERT_TRUE(frame);
  EXPECT_EQ(packed(*frame), expected_frame(rig.graphics.desktop(), {6, 4}));
  EXPECT_EQ(rig.graphics.calls(FakeStep::VideoDevice), 0);
  EXPECT_TRUE(rig.graphics.enumerators_made.empty());

  rig.graphics.desktop().format = kFormatRgba16Float;
  ASSERT_TRUE(frame_of(*capturer));
  EXPECT_EQ(rig.graphics.processors_made, 1) << "no other way for another format";
}

TEST(VideoProcessor, NeverServesSystemMemoryOrADeviceWithoutVideo) {
  for (const bool system_memory : {true, false}) {
    VideoRig rig;
    rig.graphics.desktop().rotation = kModeRotation90;
    rig.graphics.desktop().in_system_memory = system_memory;
    rig.graphics.video_support = system_memory;
    auto capturer = rig.open({0, 6, 0, true});
    ASSERT_TRUE(capturer);
    ASSERT_TRUE(frame_of(*capturer));
    EXPECT_EQ(rig.graphics.calls(FakeStep::VideoDevice), 0);
  }
}

TEST(VideoProcessor, AnotherFormatIsNotComparedWithTheCpuPath) {
  VideoRig rig;
  rig.graphics.desktop().format = kFormatRgb10A2;
  rig.distort(90, 0);
  auto capturer = rig.open();
  ASSERT_TRUE(capturer);
  ASSERT_TRUE(frame_of(*capturer));
  EXPECT_TRUE(rig.log.records().empty());
  EXPECT_EQ(rig.graphics.textures_made.size(), 3u) << "no reference texture";
}

}  // namespace
}  // namespace pelko::media
