/*
 * Runs the vector kernels on random and hand-picked inputs and checks their results, mostly down
 * to the last bit. One suite runs a kernel twice on copies of the same input, at the plain level
 * and at the level under test, and expects equal bits. The other works out expected values without
 * the plain kernel, from constants, a double-precision formula or a scalar model. RMS
 * normalisation appears only in the second, because its sum is accumulated in a different order at
 * each level. The kernels overwrite their first operand, so the tests copy inputs or work out
 * expected values before the call.
 */
#include "pelko/engine/ops.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "levels.hpp"
#include "pelko/engine/fault.hpp"

namespace pelko::engine {
namespace {

using test::AtLevel;
using test::bits_of;
using test::kAwkwardLengths;

std::vector<float> random_values(std::mt19937& rng, std::size_t n, float lo, float hi) {
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> out(n);
  for (float& v : out) v = dist(rng);
  return out;
}

// Values where the SiLU exponential clamps, saturates, or its k rounds across a half.
std::vector<float> silu_inputs(std::mt19937& rng, std::size_t n) {
  // The range reaches past the ±87 to ±88 specials below, so ordinary draws also land on both
  // sides of the clamp.
  std::vector<float> g = random_values(rng, n, -100.0f, 100.0f);
  const float inf = std::numeric_limits<float>::infinity();
  const float special[] = {0.0f,
                           -0.0f,
                           88.0f,
                           -88.0f,
                           87.0f,
                           -87.0f,
                           87.5f,
                           1e-40f,
                           -1e30f,
                           1e30f,
                           inf,
                           -inf,
                           0.3465736f,
                           -0.3465736f,
                           1.0f,
                           -1.0f,
                           std::numeric_limits<float>::quiet_NaN()};
  // The 17 specials go to indices 0, 3, 6 and so on, with random values between them, so an input
  // needs at least 49 elements to hold the full set (the NaN lands at index 48). A step of 3
  // shares no factor with 8 or 16, so the specials move through different vector lanes.
  for (std::size_t i = 0; i < n; i += 3) g[i] = special[(i / 3) % std::size(special)];
  return g;
}

class OpsAgreeWithPlain : public AtLevel {};

TEST_P(OpsAgreeWithPlain, RopeRotateBitForBit) {
  std::mt19937 rng(11);
  for (const std::size_t n : kAwkwardLengths) {
    // A row holds h sines and then up to h cosines, and the number of cosines present limits how
    // many pairs turn. For n = 10, h is 5 and the row lengths are 10, 7 and 23: all pairs, two
    // pairs, and all pairs with 13 values left over. None is below h, which would throw.
    const std::size_t h = n / 2;
    // Rows both longer than the head and shorter than a full set of cosines.
    for (const std::size_t row_len : {n, h + h / 2, 2 * n + 3}) {
      const std::vector<float> x = random_values(rng, n, -8.0f, 8.0f);
      const std::vector<float> row = random_values(rng, row_len, -1.0f, 1.0f);
      std::vector<float> plain = x;
      std::vector<float> here = x;
      rope_rotate(kLevelPlain, plain, row);
      rope_rotate(level(), here, row);
      EXPECT_EQ(bits_of(here), bits_of(plain)) << "n = " << n << ", row " << row_len;
    }
  }
}

TEST_P(OpsAgreeWithPlain, SiluGateBitForBit) {
  std::mt19937 rng(12);
  for (const std::size_t n : kAwkwardLengths) {
    // For n of 3 or more the second length is shorter than g, so the elements of g past it must
    // stay untouched at both levels.
    for (const std::size_t u_len : {n, n / 2 + 1}) {
      const std::vector<float> g = silu_inputs(rng, n);
      const std::vector<float> u = random_values(rng, u_len, -4.0f, 4.0f);
      std::vector<float> plain = g;
      std::vector<float> here = g;
      silu_gate(kLevelPlain, plain, u);
      silu_gate(level(), here, u);
      // Comparing bits lets a NaN match an identical NaN and tells -0 from 0; comparing floats
      // would do neither.
      EXPECT_EQ(bits_of(here), bits_of(plain)) << "n = " << n << ", u " << u_len;
    }
  }
}

TEST_P(OpsAgreeWithPlain, AddIntoBitForBit) {
  std::mt19937 rng(13);
  for (const std::size_t n : kAwkwardLengths) {
    // n / 3 is 0 for lengths below 3, which also covers an empty second operand.
    for (const std::size_t y_len : {n, n / 3}) {
      const std::vector<float> x = random_values(rng, n, -1e3f, 1e3f);
      const std::vector<float> y = random_values(rng, y_len, -1e3f, 1e3f);
      std::vector<float> plain = x;
      std::vector<float> here = x;
      add_into(kLevelPlain, plain, y);
      add_into(level(), here, y);
      EXPECT_EQ(bits_of(here), bits_of(plain)) << "n = " << n << ", y " << y_len;
    }
  }
}

// The plain level is left out because it is the reference and would only be compared with itself.
INSTANTIATE_TEST_SUITE_P(Levels, OpsAgreeWithPlain, ::testing::Values(kLevelAvx2, kLevelAvx512),
                         test::level_param_name);

class OpsAtLevel : public AtLevel {};

// The sum of squares as each build accumulates it: groups of 16 elements into accumulators of
// 16 / count lanes (element e of a group into accumulator e / width, lane e mod width), the lanes
// then added one by one in accumulator order, the last n mod 16 squares one by one after that.
float model_sum_squares(KernelLevel level, std::span<const float> x) {
  // Float addition is not associative, so the grouping decides the last bits. Plain uses 4
  // accumulators of 4 lanes, AVX2 2 of 8 and AVX-512 1 of 16. Element 21 is e = 5 of the second
  // group: accumulator 1, lane 1 for plain, but accumulator 0, lane 5 for the other two.
  const std::size_t accumulators = level == kLevelAvx2 ? 2 : level == kLevelAvx512 ? 1 : 4;
  const std::size_t width = 16 / accumulators;
  std::vector<std::vector<float>> acc(accumulators, std::vector<float>(width, 0.0f));
  const std::size_t full = x.size() - x.size() % 16;
  for (std::size_t i = 0; i < full; i += 16) {
    for (std::size_t e = 0; e < 16; ++e) {
      float& lane = acc[e / width][e % width];
      lane = lane + x[i + e] * x[i + e];
    }
  }
  float s = 0.0f;
  for (const auto& lanes : acc) {
    for (const float lane : lanes) s = s + lane;
  }
  for (std::size_t i = full; i < x.size(); ++i) s = s + x[i] * x[i];
  return s;
}

TEST_P(OpsAtLevel, RmsNormMatchesScalarModelOfItsAccumulationOrder) {
  std::mt19937 rng(14);
  const float eps = 1e-6f;
  // Lengths below 16 use only the tail loop, 16 and 896 have no tail, and the others mix both:
  // 1031 is 64 groups and 7 single elements.
  for (const std::size_t n : {1, 3, 15, 16, 17, 33, 100, 896, 1031}) {
    // The weight count limits only the scaling. The mean still covers all n elements, even when n
    // / 2 is 0 for n = 1.
    for (const std::size_t w_len : {n, n / 2, n + 5}) {
      std::vector<float> x = random_values(rng, n, -3.0f, 3.0f);
      const std::vector<float> w = random_values(rng, w_len, 0.5f, 2.0f);
      std::vector<float> expected = x;
      const float r = 1.0f / std::sqrt(eps + model_sum_squares(level(), x) / static_cast<float>(n));
      for (std::size_t i = 0; i < std::min(n, w_len); ++i) {
        // The grouping matters: w[i] * (r * x[i]) can round differently and fail the bit
        // comparison.
        expected[i] = (w[i] * r) * expected[i];
      }
      rms_norm(level(), x, w, eps);
      EXPECT_EQ(bits_of(x), bits_of(expected)) << "n = " << n << ", w " << w_len;
    }
  }
}

TEST_P(OpsAtLevel, RmsNormEdgeCases) {
  const float eps = 1e-5f;
  struct Case {
    const char* name;
    std::vector<float> x;
    std::vector<float> w;
    std::vector<float> expected;
  };
  // Sum of squares 4 over 17 elements, only the element past the last group of 16 nonzero.
  const float r17 = 1.0f / std::sqrt(eps + 4.0f / 17.0f);
  std::vector<float> tail_only(17, 0.0f);
  tail_only[16] = 2.0f;
  std::vector<float> tail_expected(17, 0.0f);
  tail_expected[16] = (1.0f * r17) * 2.0f;
  // x = {3, 4}: mean square 12.5; only the first element has a weight.
  const float r2 = 1.0f / std::sqrt(eps + 25.0f / 2.0f);
  // With x all zero, eps keeps the root above zero, so r is finite and the products stay 0. In the
  // short-weights case r2 is about 0.2828, which makes the first element about 1.697 while the 4
  // keeps its value, although it counted in the mean.
  const Case cases[] = {
      {"all zeros stay zero", std::vector<float>(20, 0.0f), std::vector<float>(20, 1.0f),
       std::vector<float>(20, 0.0f)},
      {"the tail counts in the sum", tail_only, std::vector<float>(17, 1.0f), tail_expected},
      {"short weights scale only the first elements",
       {3.0f, 4.0f},
       {2.0f},
       {(2.0f * r2) * 3.0f, 4.0f}},
      {"no weights change nothing", {3.0f, 4.0f}, {}, {3.0f, 4.0f}},
      {"empty vector", {}, {1.0f}, {}},
  };
  for (const Case& c : cases) {
    std::vector<float> x = c.x;
    rms_norm(level(), x, c.w, eps);
    EXPECT_EQ(bits_of(x), bits_of(c.expected)) << c.name;
  }
}

TEST_P(OpsAtLevel, SiluGateEdgeCases) {
  std::vector<float> g = {0.0f, 50.0f, -88.0f, -100.0f, -1000.0f};
  const std::vector<float> u = {5.0f, 3.0f, 2.0f, 2.0f, 2.0f};
  silu_gate(level(), g, u);
  EXPECT_EQ(g[0], 0.0f) << "SiLU(0) is 0";
  EXPECT_NEAR(g[1], 150.0f, 1e-4f) << "large x gives about x * u";
  for (std::size_t i = 2; i < g.size(); ++i) {
    // The exponential saturates near 2^127 instead of overflowing.
    EXPECT_TRUE(std::isfinite(g[i])) << "item " << i;
    // The bound leaves room for the clamp: for x = -1000 and u = 2, -2000 / 2^127 is about
    // -1.2e-35, not a true zero.
    EXPECT_LT(std::fabs(g[i]), 1e-30f) << "very negative x gives about 0, item " << i;
  }
}

TEST_P(OpsAtLevel, SiluGateFollowsTheExponential) {
  std::mt19937 rng(15);
  const std::vector<float> x = random_values(rng, 1000, -20.0f, 20.0f);
  std::vector<float> g = x;
  silu_gate(level(), g, std::vector<float>(x.size(), 1.0f));
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double expected = x[i] / (1.0 + std::exp(-static_cast<double>(x[i])));
    // The tolerance is relative, so small results are checked as closely as large ones: at x = -20
    // the value is about -4.1e-8 and the margin about 4e-14. The 1e-30 only matters when the
    // expected value is close to 0.
    EXPECT_NEAR(g[i], expected, 1e-6 * std::fabs(expected) + 1e-30) << "x = " << x[i];
  }
}

TEST_P(OpsAtLevel, SiluGateStopsAtTheShorterOperand) {
  std::vector<float> g = {1.0f, 2.0f, 3.0f};
  silu_gate(level(), g, std::vector<float>{1.0f});
  // SiLU(1) is about 0.731, so a changed g[0] shows that the kernel ran, while the other two have
  // no partner in u and must stay.
  EXPECT_NE(g[0], 1.0f);
  EXPECT_EQ(g[1], 2.0f);
  EXPECT_EQ(g[2], 3.0f);
}

TEST_P(OpsAtLevel, RopeRotateEdgeCases) {
  // Head of 5: pairs (0, 2) and (1, 3); element 4 has no partner.
  const std::vector<float> head = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
  struct Case {
    const char* name;
    std::vector<float> row;
    std::vector<float> expected;
  };
  // A pair (a, b) becomes (a * cos - b * sin, a * sin + b * cos). With sine 1 and cosine 0 the
  // pair (1, 3) turns into (-3, 1). The first two row entries are the sines, so a third entry is
  // the cosine of pair 0 alone.
  const Case cases[] = {
      {"sines 0 and cosines 1 leave x as it is", {0.0f, 0.0f, 1.0f, 1.0f}, head},
      {"a quarter turn", {1.0f, 1.0f, 0.0f, 0.0f}, {-3.0f, -4.0f, 1.0f, 2.0f, 5.0f}},
      {"a row of only sines rotates nothing", {1.0f, 1.0f}, head},
      {"a row with one cosine rotates one pair",
       {1.0f, 1.0f, 0.0f},
       {-3.0f, 2.0f, 1.0f, 4.0f, 5.0f}},
      {"cosines past the half are not read", {0.0f, 0.0f, 1.0f, 1.0f, 9.0f, 9.0f}, head},
  };
  for (const Case& c : cases) {
    std::vector<float> x = head;
    rope_rotate(level(), x, c.row);
    EXPECT_EQ(x, c.expected) << c.name;
  }
  // Half of length 0 or 1 is 0, so an empty row is long enough and the call must not throw.
  for (std::vector<float> tiny : {std::vector<float>{}, std::vector<float>{7.0f}}) {
    const std::vector<float> before = tiny;
    rope_rotate(level(), tiny, {});
    EXPECT_EQ(tiny, before) << "length " << before.size();
  }
}

TEST_P(OpsAtLevel, RopeRotateRefusesARowShorterThanHalfTheHead) {
  std::vector<float> x(8, 1.0f);
  // A head of 8 needs 4 sines and the row has 3. Missing cosines merely reduce the pairs turned,
  // but missing sines are an error.
  EXPECT_THROW(rope_rotate(level(), x, std::vector<float>(3, 0.0f)), EngineFault);
}

TEST_P(OpsAtLevel, AddIntoWorksOverTheShorterOperand) {
  std::vector<float> x = {1.0f, 2.0f, 3.0f};
  add_into(level(), x, std::vector<float>{10.0f, 20.0f});
  EXPECT_EQ(x, (std::vector<float>{11.0f, 22.0f, 3.0f}));
  // 70 is four groups of 16 and 6 more, so wide steps and leftovers both run; 0.5 + 1 is exact in
  // float.
  std::vector<float> y(70, 1.0f);
  std::vector<float> z(70, 0.5f);
  add_into(level(), z, y);
  EXPECT_EQ(z, std::vector<float>(70, 1.5f));
}

// Expected values here do not come from the plain kernel, so the suite can take the whole level
// list.
INSTANTIATE_TEST_SUITE_P(Levels, OpsAtLevel, ::testing::ValuesIn(test::kAllLevels),
                         test::level_param_name);

}  // namespace
}  // namespace pelko::engine
