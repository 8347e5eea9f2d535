/*
 * Checks the system's random source and a scripted one that hands out preset bytes. The scripted
 * source works as a queue: add appends, fill takes from the front, and remaining tells what is
 * left.
 */
#include "pelko/base/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <vector>

namespace pelko::base {
namespace {

TEST(Random, SystemRandomFillsEveryByte) {
  // Large enough that the kernel hands out the bytes in more than one call.
  std::vector<std::uint8_t> big(40 << 20, 0);
  system_random().fill(big);
  // The buffer starts as zeros, so a fill that stopped after its first chunk would leave this tail
  // zero. That 4096 random bytes are all zero by chance is out of the question.
  const auto tail = std::span(big).last(4096);
  EXPECT_TRUE(std::any_of(tail.begin(), tail.end(), [](std::uint8_t b) { return b != 0; }));

  std::array<std::uint8_t, 32> a{}, b{};
  system_random().fill(a);
  system_random().fill(b);
  EXPECT_NE(a, b);
  system_random().fill(std::span<std::uint8_t>());
}

TEST(Random, ScriptedRandomHandsOutItsBytesInOrder) {
  ScriptedRandom random({1, 2, 3, 4, 5});
  std::array<std::uint8_t, 2> two{};
  random.fill(two);
  EXPECT_EQ(two, (std::array<std::uint8_t, 2>{1, 2}));
  random.add(std::vector<std::uint8_t>{6, 7});
  EXPECT_EQ(random.remaining(), 5u);
  std::array<std::uint8_t, 5> five{};
  random.fill(five);
  EXPECT_EQ(five, (std::array<std::uint8_t, 5>{3, 4, 5, 6, 7}));
  EXPECT_EQ(random.remaining(), 0u);
}

TEST(Random, ScriptedRandomThatRunsOutThrowsAndTakesNothing) {
  ScriptedRandom random({9, 8});
  std::array<std::uint8_t, 3> three{};
  EXPECT_THROW(random.fill(three), std::out_of_range);
  // The failed fill takes nothing from the queue and leaves the target untouched, so a caller may
  // still ask for the two bytes.
  EXPECT_EQ(random.remaining(), 2u);
  EXPECT_EQ(three, (std::array<std::uint8_t, 3>{}));
}

}  // namespace
}  // namespace pelko::base
