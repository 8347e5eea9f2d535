/*
 * Tests the group bound kernel: for each channel it takes the larger of u × high × high_scale and
 * u × low × low_scale, and it adds these up over the group. One small case is worked by hand, and
 * random groups compare each level with the plain one, bit for bit where the arithmetic is exact
 * and within a tolerance elsewhere.
 */
#include "recall_kernels.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "levels.hpp"

namespace pelko::engine {
namespace {

using test::AtLevel;

struct Group {
  std::vector<float> u;
  std::vector<std::int8_t> high, low;
  float high_scale, low_scale;
};

// With whole_numbers, u is a whole number from -8 to 8 and the scales are powers of two, so each
// product is a multiple of 0.25 no larger than 8 × 128 × 0.5 = 512. Even 256 channels sum to at
// most 131072, which a float holds exactly at that step. Otherwise the scales may be negative too.
Group random_group(std::size_t w, std::uint32_t seed, bool whole_numbers) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> code(-128, 127);
  std::uniform_real_distribution<float> value(-2.0F, 2.0F);
  Group g;
  for (std::size_t i = 0; i < w; ++i) {
    g.u.push_back(whole_numbers ? std::round(value(rng) * 4) : value(rng));
    g.high.push_back(static_cast<std::int8_t>(code(rng)));
    g.low.push_back(static_cast<std::int8_t>(code(rng)));
  }
  g.high_scale = whole_numbers ? 0.5F : value(rng);
  g.low_scale = whole_numbers ? 0.25F : value(rng);
  return g;
}

// The kernel gets bare pointers and one length taken from u, so high and low must be at least as
// long as u.
float bound(KernelLevel level, const Group& g) {
  return group_bound_for(level)(g.u.data(), g.high.data(), g.high_scale, g.low.data(), g.low_scale,
                                g.u.size());
}

class GroupBoundAtLevel : public AtLevel {};

TEST_P(GroupBoundAtLevel, TakesTheLargerProductOfEachChannel) {
  Group g{std::vector<float>(16, 0.0F), std::vector<std::int8_t>(16, 0),
          std::vector<std::int8_t>(16, 0), 0.5F, 0.25F};
  g.u[0] = 1.0F;
  g.u[1] = -1.0F;
  g.high[0] = g.high[1] = 10;
  g.low[0] = g.low[1] = -5;
  // Channel 0: max(5, −1.25); channel 1: max(−5, 1.25).
  EXPECT_EQ(bound(level(), g), 6.25F);
  // The codes of channel 3 are 0, but NaN × 0 is still NaN, and taking the larger product must not
  // drop it.
  g.u[3] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(std::isnan(bound(level(), g)));
}

TEST_P(GroupBoundAtLevel, AgreesWithThePlainBuild) {
  for (const std::size_t w : {16, 32, 64, 128, 256}) {
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
      // Whole-number products add exactly, so every order of the final additions agrees.
      const Group exact = random_group(w, seed, true);
      EXPECT_EQ(std::bit_cast<std::uint32_t>(bound(level(), exact)),
                std::bit_cast<std::uint32_t>(bound(kLevelPlain, exact)))
          << w << " " << seed;
      const Group g = random_group(w, seed, false);
      const float plain = bound(kLevelPlain, g);
      // Rounding differs with the order of the additions, so the tolerance grows with the width
      // and the size of the sum: w = 16 and a bound of 10 allow about 0.0016.
      EXPECT_NEAR(bound(level(), g), plain, 1e-5F * (1.0F + std::fabs(plain) * w))
          << w << " " << seed;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, GroupBoundAtLevel, ::testing::ValuesIn(test::kAllLevels),
                         test::level_param_name);

}  // namespace
}  // namespace pelko::engine
