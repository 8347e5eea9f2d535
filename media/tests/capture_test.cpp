#include "pelko/media/capture.hpp"

#include <gtest/gtest.h>

#include "capture_rig.hpp"

namespace pelko::media {
namespace {

using namespace testing;
using std::chrono::nanoseconds;

const std::string kFail = " (0x80004005)";

// ---------------------------------------------------------------------------------------------
// Construction and the output lookup.

TEST(DxgiCaptureNew, DisplayZeroIsThePrimaryWithItsRealId) {
  CaptureRig rig(2560, 1440);
  auto capturer = rig.open({0, 1280, 10, true});
  ASSERT_TRUE(capturer);
  EXPECT_NE(capturer->capture_display_id(), 0u);
  EXPECT_EQ(capturer->capture_display_id(), rig.display_id());
  EXPECT_EQ(capturer->capture_size(), (FrameSize{1280, 720}));
  EXPECT_TRUE(capturer->gpu_scale_allowed());
  auto by_id = rig.open({rig.display_id(), 0, 0, false});
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->capture_size(), (FrameSize{2560, 1440}));
}

struct ConstructionFailure {
  const char* name;
  std::function<void(CaptureRig&)> arrange;
  std::string error;
};

TEST(DxgiCaptureNew, FailsWhenTheDisplayOutputOrDeviceCannotBeHad) {
  const ConstructionFailure cases[] = {
      {"no such display", [](CaptureRig& rig) { rig.fake.displays.monitor_list->clear(); },
       "display 0 not found"},
      {"adapters cannot be listed",
       [](CaptureRig& rig) { rig.graphics.fail(FakeStep::ListOutputs, kStatusFail); },
       "CreateDXGIFactory1: ListOutputs failed" + kFail},
      {"no output of that name",
       [](CaptureRig& rig) { rig.graphics.desktop().device_name = u"\\\\.\\DISPLAY2"; },
       "no DXGI output for \\\\.\\DISPLAY1"},
      {"output without a readable name",
       [](CaptureRig& rig) { rig.graphics.desktop().name_readable = false; },
       "no DXGI output for \\\\.\\DISPLAY1"},
      {"output cannot be opened",
       [](CaptureRig& rig) { rig.graphics.fail(FakeStep::OpenOutput, kStatusNoInterface); },
       "IDXGIOutput1: OpenOutput failed (0x80004002)"},
      {"no device at all",
       [](CaptureRig& rig) {
         rig.graphics.fail(FakeStep::CreateDeviceWithVideo, kStatusFail);
         rig.graphics.fail(FakeStep::CreateDevice, kStatusUnsupported);
       },
       "D3D11CreateDevice: CreateDevice failed (0x887A0004)"},
      {"duplication refused for good", [](CaptureRig& rig) { rig.refuse_duplication(kStatusFail); },
       "DuplicateOutput: Duplicate failed" + kFail},
      {"output description unreadable",
       [](CaptureRig& rig) { rig.graphics.fail(FakeStep::OutputDesc, kStatusFail); },
       "GetDesc: OutputDesc failed" + kFail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureRig rig;
    c.arrange(rig);
    const auto made = rig.make({0, 0, 0, true});
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().text(), c.error);
  }
}

TEST(DxgiFindOutput, MatchesTheNameUpToItsFirstNulAcrossAdapters) {
  CaptureRig rig;
  FakeDesktop unreadable = rig.graphics.desktop();
  unreadable.name_readable = false;
  FakeDesktop other = rig.graphics.desktop();
  other.device_name = u"\\\\.\\DISPLAY10";
  FakeDesktop wanted = rig.graphics.desktop();
  wanted.adapter = 1;
  wanted.device_name = std::u16string(u"\\\\.\\DISPLAY7") + u'\0' + u"junk";
  rig.graphics.desktops = {unreadable, other, wanted};
  const auto found = dxgi_find_output(rig.graphics, "\\\\.\\DISPLAY7");
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_TRUE(found->video_device_created);
  const auto desc = found->output->desc();
  ASSERT_TRUE(desc);
  EXPECT_EQ(desc->device_name, wanted.device_name);
}

TEST(DxgiFindOutput, FallsBackToADeviceWithoutVideoSupport) {
  CaptureRig rig;
  rig.graphics.video_support = false;
  const auto found = dxgi_find_output(rig.graphics, "\\\\.\\DISPLAY1");
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_FALSE(found->video_device_created);
  EXPECT_EQ(rig.graphics.calls(FakeStep::CreateDeviceWithVideo), 1);
  EXPECT_EQ(rig.graphics.devices_made, std::vector<bool>{false});
}

TEST(DxgiCaptureNew, AnUnavailableDuplicationStillGivesACapturer) {
  const std::uint32_t codes[] = {kStatusInvalidCall,           kStatusUnsupported,
                                 kStatusNotCurrentlyAvailable, kStatusAccessLost,
                                 kStatusSessionDisconnected,   kStatusAccessDenied,
                                 kStatusDeviceRemoved,         kStatusDeviceReset};
  for (const std::uint32_t code : codes) {
    SCOPED_TRACE(fmt::format("0x{:08X}", code));
    CaptureRig rig;
    rig.refuse_duplication(code);
    auto capturer = rig.open({0, 0, 0, false});
    ASSERT_TRUE(capturer);
    EXPECT_EQ(
        rig.log_texts(spdlog::level::info),
        std::vector<std::string>{fmt::format(
            "desktop duplication not available yet (0x{:08X}), retrying while capturing", code)});
    const bool device_gone = code == kStatusDeviceRemoved || code == kStatusDeviceReset;
    EXPECT_EQ(rig.graphics.live_devices(), device_gone ? 0 : 1);
    // The first call opens at once.
    ASSERT_TRUE(frame_of(*capturer));
  }
}

TEST(DxgiCaptureNew, TheOlderDuplicationCallStandsInForTheBgraOnlyOne) {
  for (const bool missing : {true, false}) {
    CaptureRig rig;
    if (missing) {
      rig.graphics.bgra_only_form = false;
    } else {
      rig.graphics.fail(FakeStep::DuplicateBgraOnly, kStatusFail);
    }
    auto capturer = rig.open();
    ASSERT_TRUE(capturer);
    EXPECT_EQ(rig.graphics.duplications_made, std::vector<DuplicateForm>{DuplicateForm::Any});
    ASSERT_TRUE(frame_of(*capturer));
  }
}

TEST(DxgiCapture, EveryCallRunsPerMonitorAwareAndRestoresTheThread) {
  CaptureRig rig;
  rig.cursor.shapes.emplace(3, FakeCursorSource::solid(1, 1, 0, 0, 0, 255));
  rig.cursor.show(3, 1, 1);
  auto capturer = rig.open({0, 0, 0, true});
  ASSERT_TRUE(capturer);
  ASSERT_TRUE(frame_of(*capturer));
  EXPECT_GE(rig.fake.dpi.switches, 3);
  EXPECT_EQ(rig.fake.dpi.current, DpiContext{0x11}) << "the thread's setting is restored";
  EXPECT_EQ(rig.cursor.aware_at_call, std::vector<bool>{true});
}

TEST(DxgiCapture, EachOpeningMovesTheThreadToTheInputDesktop) {
  CaptureRig rig;
  rig.fake.desktops.input_name = u"Winlogon";
  auto capturer = rig.open();
  ASSERT_TRUE(capturer);
  EXPECT_EQ(rig.fake.desktops.switched_to.size(), 1u);
  // The input desktop changes back while the duplication is lost.
  rig.fake.desktops.input_name = u"Default";
  rig.graphics.acquires.push_back(FakeAcquire::fail(kStatusAccessLost));
  next(*capturer);
  ASSERT_TRUE(frame_of(*capturer));
  EXPECT_EQ(rig.fake.desktops.switched_to.size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Pacing.

struct Call {
  nanoseconds wait_before;  // the caller's own time between calls
  nanoseconds timeout;
  const char* outcome;
  nanoseconds at_return;  // time from the first call's start
};

struct PacingCase {
  const char* name;
  std::uint32_t fps;
  std::vector<Call> calls;
};

TEST(DxgiCapture, PacesFramesToTheFrameRate) {
  using std::chrono::milliseconds;
  const PacingCase cases[] = {
      {"unpaced: every call may deliver",
       0,
       {{0ms, 10ms, "frame", 0ms}, {0ms, 10ms, "frame", 0ms}, {0ms, 10ms, "frame", 0ms}}},
      {"1 fps: not due before the deadline sleeps to the deadline",
       1,
       {{0ms, 10ms, "frame", 0ms},
        {0ms, 10ms, "nothing", 10ms},
        {0ms, 2000ms, "frame", 1000ms},
        {500ms, 400ms, "nothing", 1900ms},
        {0ms, 100ms, "frame", 2000ms}}},
      {"10 fps: a late caller is not owed frames",
       10,
       {{0ms, 10ms, "frame", 0ms},
        {350ms, 10ms, "frame", 350ms},
        {0ms, 10ms, "nothing", 360ms},
        {30ms, 5ms, "nothing", 395ms},
        {0ms, 10ms, "frame", 400ms},
        {60ms, 50ms, "frame", 500ms}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureRig rig;
    auto capturer = rig.open({0, 0, c.fps, false});
    ASSERT_TRUE(capturer);
    const nanoseconds start = now(rig);
    std::size_t acquires = 0;
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      const Call& call = c.calls[i];
      rig.fake.clock.advance(call.wait_before);
      const auto outcome = next(*capturer, call.timeout);
      EXPECT_STREQ(outcome_name(outcome), call.outcome) << "call " << i;
      EXPECT_EQ(now(rig) - start, call.at_return) << "call " << i;
      if (std::string_view(call.outcome) == "frame") {
        EXPECT_EQ(std::get<Frame>(*outcome).captured_at, now(rig)) << "call " << i;
        ++acquires;
      }
      // A frame not yet due costs no call into the system.
      EXPECT_EQ(rig.graphics.acquire_timeouts.size(), acquires) << "call " << i;
    }
  }
}

TEST(DxgiCapture, OneFrameASecondIsExactlyOneSecondApart) {
  CaptureRig rig;
  auto capturer = rig.open({0, 0, 1, false});
  ASSERT_TRUE(capturer);
  const auto first = frame_of(*capturer, std::chrono::seconds(5));
  ASSERT_TRUE(first);
  const nanoseconds t = first->captured_at;
  const auto second = frame_of(*capturer, std::chrono::seconds(5));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->captured_at - t, std::chrono::seconds(1));
}

// ---------------------------------------------------------------------------------------------
// The acquire loop.

TEST(DxgiCapture, HandsTheRemainingTimeToTheSystemInWholeMilliseconds) {
  CaptureRig rig;
  auto capturer = rig.open();
  ASSERT_TRUE(capturer);
  const nanoseconds timeouts[] = {
      0ns, 999us, 10900us, nanoseconds(std::chrono::hours(24 * 100)), nanoseconds::max(), -5ms};
  for (const nanoseconds timeout : timeouts) {
    rig.graphics.acquires.push_back(FakeAcquire::fail(kStatusWaitTimeout));
    EXPECT_STREQ(outcome_name(next(*capturer, timeout)), "nothing");
  }
  EXPECT_EQ(rig.graphics.acquire_timeouts,
            (std::vector<std::uint32_t>{0, 0, 10, 0xFFFFFFFF, 0xFFFFFFFF, 0}));
}

TEST(DxgiCapture, EveryLostCodeClosesTheDuplicationAndTheNextCallOpensItAgain) {
  const std::uint32_t codes[] = {kStatusInvalidCall,         kStatusDeviceRemoved,
                                 kStatusDeviceReset,         kStatusAccessLost,
                                 kStatusSessionDisconnected, kStatusAccessDenied};
  for (const std::uint32_t code : codes) {
    for (const bool held_frame : {false, true}) {
      SCOPED_TRACE(fmt::format("0x{:08X}, {}", code, held_frame ? "frame held" : "no frame"));
      CaptureRig rig;
      auto capturer = rig.open();
      ASSERT_TRUE(capturer);
      if (held_frame) {
        ASSERT_TRUE(frame_of(*capturer));
      }
      const int lookups = rig.fake.displays.monitor_calls;
      rig.graphics.acquires.push_back(FakeAcquire::fail(code));
      const nanoseconds before = now(rig);
      EXPECT_STREQ(outcome_name(next(*capturer)), "nothing");
      EXPECT_EQ(rig.graphics.live_duplications(), 0);
      EXPECT_EQ(rig.graphics.mapped_textures(), 0);
      const bool device_gone = code == kStatusDeviceRemoved || code == kStatusDeviceReset;
      EXPECT_EQ(rig.graphics.live_devices(), device_gone ? 0 : 1);
      EXPECT_EQ(rig.log_texts(spdlog::level::debug),
                std::vector<std::string>{
                    fmt::format("desktop duplication lost (0x{:08X}), re-creating", code)});

      // Opened again at once (no retry delay), on a new device when the old one went.
      const auto frame = frame_of(*capturer);
      ASSERT_TRUE(frame);
      EXPECT_EQ(now(rig), before);
      EXPECT_EQ(rig.graphics.duplications_made.size(), 2u);
      EXPECT_EQ(rig.graphics.devices_made.size(), device_gone ? 2u : 1u);
      EXPECT_EQ(rig.fake.displays.monitor_calls, lookups + (device_gone ? 1 : 0));
      EXPECT_EQ(packed(*frame).size(), 10u * 6 * 4);
    }
  }
}

TEST(DxgiCapture, AnyOtherAcquireFailureIsAnErrorAndLeavesTheCapturerUsable) {
  CaptureRig rig;
  auto capturer = rig.open();
  ASSERT_TRUE(capturer);
  rig.graphics.acquires.push_back(FakeAcquire::fail(kStatusFail));
  const auto failed = next(*capturer);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "AcquireNextFrame: fake acquire failure" + kFail);
  EXPECT_TRUE(frame_of(*capturer));
}

TEST(DxgiCapture, PointerOnlyUpdatesAreUnchangedOnceAFrameWasDelivered) {
  CaptureRig rig;
  rig.graphics.idle = {FakeAcquire::Kind::PointerOnly};
  auto capturer = rig.open();
  ASSERT_TRUE(capturer);
  // Before any frame: keeps acquiring until the deadline.
  const nanoseconds start = now(rig);
  EXPECT_STREQ(outcome_name(next(*capturer, 10ms)), "nothing");
  EXPECT_EQ(now(rig) - start, 10ms);
  EXPECT_EQ(rig.graphics.acquire_timeouts,
            (std::vector<std::uint32_t>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_FALSE(rig.graphics.frame_held());

  rig.graphics.acquires.push_back({FakeAcquire::Kind::PointerOnly});
  rig.graphics.acquires.push_back({FakeAcquire::Kind::NewImage});
  ASSERT_TRUE(frame_of(*capturer));
  rig.graphics.acquire_timeouts.clear();
  EXPECT_STREQ(outcome_name(next(*capturer)), "unchanged");
  EXPECT_EQ(rig.graphics.acquire_timeouts.size(), 1u);

  // A new opening forgets the delivered frame.
  rig.graphics.acquires.push_back(FakeAcquire::fail(kStatusAccessLost));
  next(*capturer);
  EXPECT_STREQ(outcome_name(next(*capturer, 0ms)), "nothing");
}

TEST(DxgiCapture, ASuccessWithoutAResourceIsNoFrame) {
  CaptureRig rig;
  auto capturer = rig.open();
  ASSERT_TRUE(capturer);
  rig.graphics.acquires.push_back({FakeAcquire::Kind::NoResource});
  EXPECT_STREQ(outcome_name(next(*capturer)), "nothing");
  EXPECT_FALSE(rig.graphics.frame_held());
  EXPECT_TRUE(frame_of(*capturer));
}

// ---------------------------------------------------------------------------------------------
// Opening again while capturing.

TEST(DxgiCapture, RetriesAnUnavailableDuplicationEvery250MsAndLooksUpAgainAfter2s) {
  CaptureRig rig;
  rig.refuse_duplication(kStatusNotCurrentlyAvailable, -1);
  auto capturer = rig.open();
  ASSERT_TRUE(capturer);
  const nanoseconds start = now(rig);
  const auto elapsed = [&] { return now(rig) - start; };
  const auto attempts = [&] { return rig.graphics.calls(FakeStep::Duplicate); };
  ASSERT_EQ(attempts(), 1);

  // An attempt, then a wait of at most 50 ms.
  EXPECT_STREQ(outcome_name(next(*capturer, 200ms)), "nothing");
  EXPECT_EQ(attempts(), 2);
  EXPECT_EQ(elapsed(), 50ms);
  // Not before 250 ms have passed: sleeps to the earlier of deadline and retry time.
  EXPECT_STREQ(outcome_name(next(*capturer, 10ms)), "nothing");
  EXPECT_EQ(elapsed(), 60ms);
  EXPECT_STREQ(outcome_name(next(*capturer, 1000ms)), "nothing");
  EXPECT_EQ(elapsed(), 250ms);
  EXPECT_EQ(attempts(), 2);
  // A passed deadline: the attempt is made without waiting.
  EXPECT_STREQ(outcome_name(next(*capturer, 0ms)), "nothing");
  EXPECT_EQ(attempts(), 3);
  EXPECT_EQ(elapsed(), 250ms);

  // After more than 2 s of failures the device goes and the next attempt looks everything up.
  while (elapsed() <= 2s) {
    rig.fake.clock.advance(250ms);
    next(*capturer, 0ms);
  }
  EXPECT_EQ(rig.graphics.live_devices(), 0);
  const int lookups = rig.fake.displays.monitor_calls;
  rig.fake.clock.advance(250ms);
  next(*capturer, 0ms);
  EXPECT_EQ(rig.fake.displays.monitor_calls, lookups + 1);
  EXPECT_EQ(rig.graphics.devices_made.size(), 2u);

  // Available again: frames, and a later run of failures starts its own count.
  rig.graphics.clear(FakeStep::DuplicateBgraOnly);
  rig.graphics.clear(FakeStep::Duplicate);
  rig.fake.clock.advance(250ms);
  ASSERT_TRUE(frame_of(*capturer));
  rig.graphics.acquires.push_back(FakeAcquire::fail(kStatusAccessLost));
  next(*capturer);
  rig.refuse_duplication(kStatusAccessDenied);
  EXPECT_STREQ(outcome_name(next(*capturer)), "nothing");
  EXPECT_EQ(rig.graphics.live_devices(), 1);
  rig.fake.clock.advance(250ms);
  EXPECT_TRUE(frame_of(*capturer));
}

TEST(DxgiCapture, ADisplayGoneWhileReopeningIsTheCallsError) {
  CaptureRig rig;
  auto capturer = rig.open();
  ASSERT_TRUE(capturer);
  const std::uint32_t id = capturer->capture_display_id();
  rig.graphics.acquires.push_back(FakeAcquire::fail(kStatusDeviceRemoved));
  EXPECT_STREQ(outcome_name(next(*capturer)), "nothing");
  rig.fake.displays.monitor_list->clear();
  const auto failed = next(*capturer);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), display_not_found(id));
}

TEST(DxgiCapture, AnOutputMissingWhileReopeningIsRetriedLikeAnUnavailableDuplication) {
  CaptureRig rig;
  auto capturer = rig.open();
  ASSERT_TRUE(capturer);
  rig.graphics.acquires.push_back(FakeAcquire::fail(kStatusDeviceReset));
  next(*capturer);
  rig.graphics.desktop().device_name = u"\\\\.\\DISPLAY9";
  EXPECT_STREQ(outcome_name(next(*capturer)), "nothing");
  EXPECT_EQ(rig.log_texts(spdlog::level::debug).back(), "no DXGI output for \\\\.\\DISPLAY1");
  rig.graphics.desktop().device_name = u"\\\\.\\DISPLAY1";
  rig.fake.clock.advance(200ms);
  EXPECT_STREQ(outcome_name(next(*capturer, 0ms)), "nothing") << "not before 250 ms";
  rig.fake.clock.advance(50ms);
  EXPECT_TRUE(frame_of(*capturer));
}

TEST(DxgiCapture, AnOpeningErrorWhileCapturingIsReturnedAndTriedAgainNextTime) {
  CaptureRig rig;
  auto capturer = rig.open();
  ASSERT_TRUE(capturer);
  rig.graphics.acquires.push_back(FakeAcquire::fail(kStatusAccessLost));
  next(*capturer);
  rig.refuse_duplication(kStatusFail);
  const auto failed = next(*capturer);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "DuplicateOutput: Duplicate failed" + kFail);
  EXPECT_TRUE(frame_of(*capturer));
}

TEST(DxgiCapture, SurvivesAFailureAtEveryStepOfTheCaptureLayer) {
  // Each step fails once, somewhere in a run of calls over every path; the capturer gives
  // errors or no frames for a while and frames again afterwards, keeping every contract.
  const FakeStep steps[] = {FakeStep::ListOutputs,
                            FakeStep::OpenOutput,
                            FakeStep::CreateDeviceWithVideo,
                            FakeStep::CreateDevice,
                            FakeStep::OutputDesc,
                            FakeStep::DuplicateBgraOnly,
                            FakeStep::Duplicate,
                            FakeStep::ReleaseFrame,
                            FakeStep::MapDesktopSurface,
                            FakeStep::UnmapDesktopSurface,
                            FakeStep::DesktopTexture,
                            FakeStep::CreateTexture,
                            FakeStep::Map,
                            FakeStep::VideoDevice,
                            FakeStep::VideoContext,
                            FakeStep::CreateEnumerator,
                            FakeStep::CheckFormat,
                            FakeStep::FeatureCaps,
                            FakeStep::CreateProcessor,
                            FakeStep::CreateInputView,
                            FakeStep::CreateOutputView,
                            FakeStep::Blt};
  const std::uint32_t codes[] = {kStatusFail, kStatusDeviceRemoved, kStatusAccessLost};
  for (const bool system_memory : {false, true}) {
    for (const FakeStep step : steps) {
      for (const std::uint32_t code : codes) {
        for (const int after : {0, 1, 3}) {
          SCOPED_TRACE(fmt::format("{} memory, {} fails with 0x{:08X} after {}",
                                   system_memory ? "system" : "video", fake_step_name(step), code,
                                   after));
          CaptureRig rig(10, 6);
          FakeDesktop& desktop = rig.graphics.desktop();
          desktop.in_system_memory = system_memory;
          desktop.rotation = kModeRotation90;
          rig.cursor.shapes.emplace(1, FakeCursorSource::solid(2, 2, 0, 0, 255, 255));
          rig.cursor.show(1, 3, 3);
          rig.graphics.fail(step, code, 1, after);
          std::unique_ptr<DxgiCapture> capturer;
          for (int attempt = 0; attempt < 3 && !capturer; ++attempt) {
            if (auto made = rig.make({0, 6, 0, true})) capturer = std::move(*made);
          }
          ASSERT_TRUE(capturer);
          int frames = 0;
          for (int call = 0; call < 12; ++call) {
            rig.fake.clock.advance(300ms);
            const auto outcome = next(*capturer);
            EXPECT_FALSE(rig.graphics.frame_held());
            if (!outcome || !std::holds_alternative<Frame>(*outcome)) continue;
            ++frames;
            const Frame& frame = std::get<Frame>(*outcome);
            EXPECT_EQ(frame.width, 6u);
            EXPECT_EQ(frame.height, 4u);
            EXPECT_EQ(packed(frame).size(), 6u * 4 * 4);
          }
          EXPECT_GE(frames, 8);
        }
      }
    }
  }
}

}  // namespace
}  // namespace pelko::media
