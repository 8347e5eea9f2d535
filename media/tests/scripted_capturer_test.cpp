#include "pelko/media/fakes/scripted_capturer.hpp"

#include <gtest/gtest.h>

namespace pelko::media {
namespace {

using namespace std::chrono_literals;

TEST(ScriptedCapturer, PlaysTheQueuedOutcomesThenNothing) {
  ScriptedCapturer capturer(7, {4, 2});
  capturer.push_solid_frame(4, 2, 1, 2, 3, 8);
  capturer.push_unchanged();
  capturer.push_error(os_message("AcquireNextFrame: gone"));
  EXPECT_EQ(capturer.capture_display_id(), 7u);
  EXPECT_EQ(capturer.capture_size(), (FrameSize{4, 2}));

  auto first = capturer.dxgi_next_frame(10ms);
  ASSERT_TRUE(first && std::holds_alternative<Frame>(*first));
  const Frame frame = std::get<Frame>(*first);
  EXPECT_EQ(frame.stride, 24u);
  EXPECT_EQ(frame.pixels.size(), 24u + 16);
  EXPECT_EQ(frame.pixels[24], 1);
  EXPECT_EQ(frame.pixels[26], 3);
  EXPECT_EQ(frame.pixels[27], 255);

  auto second = capturer.dxgi_next_frame(5ms);
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<Unchanged>(*second));
  EXPECT_EQ(frame.pixels[24], 0xDD) << "a kept frame is overwritten by the next call";

  const auto third = capturer.dxgi_next_frame(1ms);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().text(), "AcquireNextFrame: gone");
  const auto fourth = capturer.dxgi_next_frame(1ms);
  ASSERT_TRUE(fourth);
  EXPECT_TRUE(std::holds_alternative<Nothing>(*fourth));
  EXPECT_EQ(capturer.timeouts, (std::vector<std::chrono::nanoseconds>{10ms, 5ms, 1ms, 1ms}));
  EXPECT_EQ(capturer.pending(), 0u);
}

TEST(ScriptedCapturer, RefusesAFrameItsPixelsDoNotCover) {
  ScriptedCapturer capturer;
  EXPECT_THROW(capturer.push_frame(std::vector<std::uint8_t>(15), 2, 2, 8), std::invalid_argument);
  EXPECT_THROW(capturer.push_frame(std::vector<std::uint8_t>(64), 4, 2, 8), std::invalid_argument);
  EXPECT_NO_THROW(capturer.push_frame(std::vector<std::uint8_t>(16), 2, 2, 8));
}

}  // namespace
}  // namespace pelko::media
