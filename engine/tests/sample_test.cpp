/*
 * Tests the steps from logits to a chosen token: the repeat penalty, the greedy choice, the
 * ranking of the top ids, the random generator and sampling with temperature, top-k, top-p and
 * min-p. Ranking uses a total order over floats with ties going to the higher id. Sampling tests
 * draw many times from a fixed seed and look at which ids appear and how often.
 */
#include "sample.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "pelko/engine/fault.hpp"

namespace pelko::engine {
namespace {

TEST(RepeatPenalty, DividesPositiveMultipliesOthersOncePerDistinctId) {
  std::vector<float> logits{2.0f, -2.0f, 0.0f, 5.0f, 3.0f};
  // Id 0 occurs five times but is divided once, giving 2 / 1.1. Ids 3 and 4 do not occur, so their
  // logits stay as they are.
  const std::vector<std::uint32_t> ids{0, 0, 0, 1, 0, 2, 0};
  apply_repeat_penalty(logits, ids, 64, 1.1f);
  EXPECT_EQ(logits[0], 2.0f / 1.1f);
  EXPECT_EQ(logits[1], -2.0f * 1.1f);
  EXPECT_EQ(logits[2], 0.0f);
  EXPECT_EQ(logits[3], 5.0f);
  EXPECT_EQ(logits[4], 3.0f);
}

TEST(RepeatPenalty, LooksOnlyAtTheWindow) {
  std::vector<std::uint32_t> ids{4};
  ids.insert(ids.end(), 64, 3);  // id 4 is 65 positions back
  std::vector<float> logits{1, 1, 1, 1, 1};
  apply_repeat_penalty(logits, ids, 64, 2.0f);
  EXPECT_EQ(logits[4], 1.0f);
  // Id 3 fills all 64 places of the window and is still halved just once.
  EXPECT_EQ(logits[3], 0.5f);

  std::vector<float> small{1, 1};
  const std::vector<std::uint32_t> outside{7};
  // An id with no logit is refused: 7 is outside the two entries.
  EXPECT_THROW(apply_repeat_penalty(small, outside, 64, 2.0f), EngineFault);
}

TEST(ChooseGreedy, UsesTheTotalOrderAndPrefersTheHigherIdOnTies) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> logits;
    std::uint32_t want;
  };
  // A plain float comparison is false for any NaN and treats the two zeros as equal, so the NaN
  // and zero cases would come out differently with it.
  const Case cases[] = {
      {{1.0f, 3.0f, 3.0f, 2.0f}, 2},
      {{inf, nan, 1.0f}, 1},  // a positive NaN ranks above +inf
      {{-nan, -inf, -1e30f}, 2},
      {{0.0f, -0.0f}, 0},  // +0 ranks above -0
      {{-0.0f, 0.0f}, 1},
      {{7.0f}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_greedy(c.logits), c.want);
  EXPECT_THROW(choose_greedy({}), EngineFault);
}

TEST(TopIds, RanksByLogitThenId) {
  const std::vector<float> logits{0.5f, 2.0f, -1.0f, 2.0f, 1.0f};
  // Ids 1 and 3 share the logit 2, so 3 comes first.
  EXPECT_EQ(top_ids(logits, 3), (std::vector<std::uint32_t>{3, 1, 4}));
  EXPECT_EQ(top_ids(logits, 5), (std::vector<std::uint32_t>{3, 1, 4, 0, 2}));
  EXPECT_TRUE(top_ids(logits, 0).empty());
}

TEST(TopIds, MatchesAFullSortOnLargeVocabularies) {
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  // The slow reference sorts every id. It compares keys rather than floats because < on floats
  // gives NaN no consistent place, and std::sort needs a strict weak order.
  const auto full_sort = [](const std::vector<float>& logits, std::size_t count) {
    std::vector<std::uint32_t> ids(logits.size());
    for (std::uint32_t i = 0; i < ids.size(); ++i) ids[i] = i;
    std::sort(ids.begin(), ids.end(), [&](std::uint32_t a, std::uint32_t b) {
      const auto ka = total_order_key(logits[a]);
      const auto kb = total_order_key(logits[b]);
      return ka != kb ? ka > kb : a > b;
    });
    ids.resize(count);
    return ids;
  };
  std::vector<std::vector<float>> cases;
  cases.emplace_back(150'000);
  for (float& v : cases.back()) v = normal(rng);
  cases.emplace_back(150'000, 1.0f);  // all equal
  cases.emplace_back(150'000);
  for (float& v : cases.back()) v = std::round(normal(rng) * 2.0f);  // many ties
  // This NaN is positive and so ranks first, ahead of every tied value.
  cases.back()[77] = std::numeric_limits<float>::quiet_NaN();
  cases.emplace_back(150'000, -5.0f);  // the best ids all sit between the sampled ones
  // Ids 1, 33, 65 and so on make 4688 best entries, so a count of 5000 must also take 312 of the
  // -5 entries, highest ids first.
  for (std::size_t i = 1; i < cases.back().size(); i += 32) cases.back()[i] = 3.0f;
  for (const auto& logits : cases) {
    for (std::size_t count : {1u, 40u, 512u, 5000u}) {
      ASSERT_EQ(top_ids(logits, count), full_sort(logits, count)) << count;
    }
  }
}

TEST(Xorshift, AdvancesByThe13_7_17Steps) {
  std::uint64_t x = 1;
  // From 1: x ^ (x << 13) = 8193, then x ^ (x >> 7) = 8257, then x ^ (x << 17) = 1082269761. The
  // new state is also the returned number.
  EXPECT_EQ(xorshift_next(x), 1082269761u);
  EXPECT_EQ(x, 1082269761u);
}

// The generator state carries on from draw to draw, and its fixed start makes the counts
// repeatable. Ids that were never drawn have no entry, so the map's size is the number of distinct
// ids seen.
std::map<std::uint32_t, int> draw_counts(const std::vector<float>& logits, SamplerSettings s,
                                         int draws) {
  std::map<std::uint32_t, int> counts;
  std::uint64_t rng = 12345;
  for (int i = 0; i < draws; ++i) ++counts[choose_sampled(logits, s, rng)];
  return counts;
}

// At temperature 1 a softmax of these logits gives back p, provided p sums to 1, so tests can
// state probabilities directly.
std::vector<float> log_probs(std::initializer_list<float> p) {
  std::vector<float> l;
  for (float v : p) l.push_back(std::log(v));
  return l;
}

TEST(ChooseSampled, TopPKeepsTheSmallestHeadReachingIt) {
  // 0.6 + 0.3 + 0.08 reaches 0.95: the 0.02 candidate is never drawn; min-p keeps the rest.
  const auto counts =
      draw_counts(log_probs({0.3f, 0.02f, 0.6f, 0.08f}), {.temperature = 1.0f}, 4000);
  EXPECT_EQ(counts.count(1), 0u);
  // The kept candidates sum to 0.98, so their shares are divided by that: 0.6 / 0.98 is about
  // 0.612.
  EXPECT_NEAR(counts.at(2) / 4000.0, 0.6 / 0.98, 0.03);
  EXPECT_NEAR(counts.at(0) / 4000.0, 0.3 / 0.98, 0.03);
  EXPECT_NEAR(counts.at(3) / 4000.0, 0.08 / 0.98, 0.02);
}

TEST(ChooseSampled, MinPAndTopKCutTheTail) {
  // After top-p keeps 0.9, 0.04, 0.03, min-p (0.05 of 0.918) leaves only the first.
  const auto only_first =
      draw_counts(log_probs({0.03f, 0.9f, 0.04f, 0.03f}), {.temperature = 1.0f}, 500);
  EXPECT_EQ(only_first.size(), 1u);
  EXPECT_EQ(only_first.begin()->first, 1u);

  // Temperature 5 flattens the shares to roughly 0.37, 0.36 and 0.27, so without the top-k cut the
  // other ids would turn up within 200 draws.
  const auto top1 =
      draw_counts(log_probs({0.5f, 0.4f, 0.1f}), {.top_k = 1, .temperature = 5.0f}, 200);
  EXPECT_EQ(top1.size(), 1u);
  EXPECT_EQ(top1.begin()->first, 0u);
}

TEST(ChooseSampled, TopPAndMinPKeepACandidateThatMeetsThemExactly) {
  // Four equal candidates: 0.25 each, running sums 0.25, 0.5, 0.75, 1 (all exact).
  const std::vector<float> equal = log_probs({0.25f, 0.25f, 0.25f, 0.25f});
  struct Case {
    float top_p;
    float min_p;
    std::size_t drawn;
  };
  // The nextafter values are the closest floats above the exact limits, so these cases tell "at
  // least" from "more than". In the last one even the first candidate is below the min-p limit,
  // yet it stays, so there is still something to draw.
  const Case cases[] = {
      {0.5f, 0.0f, 2},                        // the sum reaches top-p at the second
      {std::nextafter(0.5f, 1.0f), 0.0f, 3},  // and passes it only at the third
      {1.0f, 1.0f, 4},                        // each is exactly min-p of the first
      {1.0f, std::nextafter(1.0f, 2.0f), 1},  // each falls just below it
  };
  for (const Case& c : cases) {
    const auto counts =
        draw_counts(equal, {.temperature = 1.0f, .top_p = c.top_p, .min_p = c.min_p}, 400);
    // With equal shares, 400 draws reach every kept candidate, so the number of distinct ids
    // equals the number kept.
    EXPECT_EQ(counts.size(), c.drawn) << c.top_p << " " << c.min_p;
  }
}

TEST(ChooseSampled, TheSameSeedGivesTheSameDraws) {
  const std::vector<float> logits = log_probs({0.25f, 0.25f, 0.25f, 0.25f});
  const SamplerSettings s{.temperature = 0.7f, .top_p = 1.0f};
  // Two separate states with the same start: each call advances its own, so the sequences match
  // only if a draw depends on nothing but the logits, the settings and the state.
  std::uint64_t a = 99;
  std::uint64_t b = 99;
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(choose_sampled(logits, s, a), choose_sampled(logits, s, b));
}

}  // namespace
}  // namespace pelko::engine
