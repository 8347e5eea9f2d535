/*
 * Checks that asking twice for a target yields the same logger, and that a LogCapture created
 * beforehand records target, level and formatted text, debug messages included. Records can be
 * read all together or for one target, and clearing empties them.
 */
#include "pelko/base/log.hpp"

#include <gtest/gtest.h>

namespace pelko::base {
namespace {

TEST(Log, LoggersAreSharedByTargetAndCaptured) {
  LogCapture capture;
  auto capture_logger = logger("media::windows::capture");
  EXPECT_EQ(capture_logger, logger("media::windows::capture"));
  capture_logger->warn("lost {} frames", 3);
  logger("media::windows::input")->debug("moved");

  const auto all = capture.records();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].target, "media::windows::capture");
  EXPECT_EQ(all[0].level, spdlog::level::warn);
  EXPECT_EQ(all[0].text, "lost 3 frames");
  ASSERT_EQ(capture.records("media::windows::input").size(), 1u);
  EXPECT_EQ(capture.records("media::windows::input")[0].level, spdlog::level::debug);

  capture.clear();
  EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace pelko::base
