/*
 * Pins a clock driven by hand, a deadline helper that saturates, and the real system clock. A
 * ManualClock holds a monotonic and a wall reading: sleeping or advancing moves both, while
 * setting the wall time leaves the monotonic one alone. Registered watchers are called on each
 * such change until their watch is reset.
 */
#include "pelko/base/clock.hpp"

#include <gtest/gtest.h>

namespace pelko::base {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, SleepAndAdvanceMoveBothClocks) {
  ManualClock clock(5s, 100);
  clock.sleep_for(250ms);
  EXPECT_EQ(clock.monotonic_now(), 5250ms);
  EXPECT_EQ(clock.wall_now_ns(), 100 + 250'000'000);
  clock.advance(1ns);
  EXPECT_EQ(clock.monotonic_now(), 5250ms + 1ns);
  clock.sleep_for(-5s);  // a negative wait does not turn time back
  EXPECT_EQ(clock.monotonic_now(), 5250ms + 1ns);
}

TEST(ManualClock, WallClockCanBeSetAlone) {
  ManualClock clock;
  const auto mono = clock.monotonic_now();
  clock.set_wall_ns(42);
  EXPECT_EQ(clock.wall_now_ns(), 42);
  EXPECT_EQ(clock.monotonic_now(), mono);
}

TEST(ManualClock, EveryMoveWakesItsWatchersUntilTheWatchIsDropped) {
  ManualClock clock;
  int wakes = 0;
  ClockWatch watch = clock.watch([&] { ++wakes; });
  clock.advance(1ms);
  clock.sleep_for(1ms);
  clock.sleep_for(0ms);  // no move, no wake
  clock.set_wall_ns(5);
  // The three wakes are the advance, the 1 ms sleep and the wall setting, which wakes watchers
  // although monotonic time stands still.
  EXPECT_EQ(wakes, 3);
  watch.reset();
  clock.advance(1ms);
  EXPECT_EQ(wakes, 3);
}

TEST(Clock, DeadlineAfterSaturates) {
  ManualClock clock(5s);
  EXPECT_EQ(deadline_after(clock, 1s), 6s);
  EXPECT_EQ(deadline_after(clock, -1s), 5s);
  EXPECT_EQ(deadline_after(clock, std::chrono::nanoseconds::max()),
            std::chrono::nanoseconds::max());
  // The sum is 5 s + (max - 5 s - 1 ns) = max - 1 ns, so saturation must not start early.
  EXPECT_EQ(deadline_after(clock, std::chrono::nanoseconds::max() - 5s - 1ns),
            std::chrono::nanoseconds::max() - 1ns);
}

TEST(SystemClock, MonotonicNeverGoesBackAndWallIsAfter2020) {
  Clock& clock = system_clock();
  const auto a = clock.monotonic_now();
  const auto b = clock.monotonic_now();
  // Two readings in a row may be equal, so this cannot be a strict comparison.
  EXPECT_LE(a, b);
  EXPECT_GT(clock.wall_now_ns(), 1'577'836'800'000'000'000);
}

}  // namespace
}  // namespace pelko::base
