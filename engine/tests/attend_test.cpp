#include "pelko/engine/attend.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "cache_fixtures.hpp"
#include "levels.hpp"
#include "pelko/engine/fault.hpp"

namespace pelko::engine {
namespace {

using test::AtLevel;
using test::value_at;

// Asks extents from a function and keeps every output row with the order it came in.
class Recorder : public AttendCalls {
 public:
  explicit Recorder(std::function<std::uint64_t(std::size_t)> extent)
      : extent_(std::move(extent)) {}

  std::uint64_t extent(std::size_t query) override {
    asked.push_back(query);
    return extent_(query);
  }
  void output(std::size_t query, std::span<const float> row) override {
    order.push_back(query);
    rows.emplace_back(row.begin(), row.end());
  }

  std::vector<std::size_t> asked;
  std::vector<std::size_t> order;
  std::vector<std::vector<float>> rows;

 private:
  std::function<std::uint64_t(std::size_t)> extent_;
};

std::vector<std::vector<float>> attend(const CacheRecord& record, std::span<const float> queries,
                                       const std::function<std::uint64_t(std::size_t)>& extent,
                                       KernelLevel level) {
  Recorder recorder(extent);
  cache_attend(record, queries, recorder, level);
  return recorder.rows;
}

std::vector<float> attend_one(const CacheRecord& record, std::span<const float> query,
                              std::uint64_t visible, KernelLevel level) {
  return attend(
             record, query, [visible](std::size_t) { return visible; }, level)
      .at(0);
}

// The query as attention codes it: x = q * channel scale (the offsets shift every score of a
// query alike, which the softmax ignores), coded in steps of U / 8000 for U the largest |x|.
std::vector<double> coded_query(const CacheRecord& record, std::span<const float> query) {
  const std::size_t w = record.width;
  std::vector<float> x(w);
  float u = 0.0F;
  for (std::size_t c = 0; c < w; ++c) {
    x[c] = query[c] * record.channel_scale[c];
    u = std::max(u, std::fabs(x[c]));
  }
  std::vector<double> coded(w, 0.0);
  if (u == 0.0F) return coded;
  const float f = 8000.0F / u;
  for (std::size_t c = 0; c < w; ++c) {
    const float t = x[c] * f;
    coded[c] = std::trunc(t + std::copysign(0.5F, t)) * (double{u} / 8000.0);
  }
  return coded;
}

// Softmax attention in f64 of the coded query over the dequantised planes. With `cutoff`, rows
// scoring 13 or more below the maximum get no weight, as at the AVX-512 level.
std::vector<double> reference(const CacheRecord& record, std::span<const float> query,
                              std::size_t visible, bool cutoff) {
  const std::size_t w = record.width;
  const std::vector<double> x = coded_query(record, query);
  std::vector<double> scores(visible);
  for (std::size_t j = 0; j < visible; ++j) {
    double s = 0.0;
    for (std::size_t c = 0; c < w; ++c) s += x[c] * test::key_at(record, j, c);
    scores[j] = s / std::sqrt(static_cast<double>(w));
  }
  const double top = *std::max_element(scores.begin(), scores.end());
  double total = 0.0;
  for (double& s : scores) {
    s = cutoff && s - top <= -13.0 ? 0.0 : std::exp(s - top);
    total += s;
  }
  std::vector<double> out(w, 0.0);
  for (std::size_t j = 0; j < visible; ++j) {
    for (std::size_t c = 0; c < w; ++c) out[c] += scores[j] / total * value_at(record, j, c);
  }
  return out;
}

// The largest dequantised value magnitude among the visible rows: the scale of the tolerance.
double value_span(const CacheRecord& record, std::size_t visible) {
  double top = 0.0;
  for (std::size_t j = 0; j < visible; ++j) top = std::max(top, 127.0 * record.value_scales[j]);
  return top;
}

// Outputs agree with the reference to this fraction of the largest visible value magnitude (127
// times the largest value scale). What remains is the rounding of the small weights to 16 bits,
// f32 arithmetic and the exponential's approximation; the worst case seen on these caches is
// about 2.2e-5 at the plain and AVX2 levels and 8e-6 at the AVX-512 level.
constexpr double kTolerance = 5e-5;

void expect_near_reference(const CacheRecord& record, std::span<const float> query,
                           std::size_t visible, KernelLevel level, std::span<const float> got) {
  const std::vector<double> want = reference(record, query, visible, level == kLevelAvx512);
  const double bound = kTolerance * value_span(record, visible);
  for (std::size_t c = 0; c < want.size(); ++c) {
    ASSERT_FALSE(std::isnan(got[c]));
    ASSERT_NEAR(got[c], want[c], bound) << "channel " << c << " of " << visible << " rows";
  }
}

std::vector<float> value_row(const CacheRecord& record, std::size_t r) {
  std::vector<float> row(record.width);
  for (std::size_t c = 0; c < record.width; ++c) {
    row[c] =
        static_cast<float>(record.values[value_index(r, c, record.width)]) * record.value_scales[r];
  }
  return row;
}

class CacheAttend : public AtLevel {};

TEST_P(CacheAttend, OneVisibleRowGivesThatRowsValueExactly) {
  std::mt19937 rng(1);
  const CacheRecord record = test::random_record(rng, 64, 64, 40);
  const std::vector<float> query = test::gaussian_row(rng, 64);
  EXPECT_EQ(attend_one(record, query, 1, level()), value_row(record, 0));
}

TEST_P(CacheAttend, EqualScoresAverageTheValueRows) {
  std::mt19937 rng(2);
  const std::size_t w = 32;
  CacheRecord record = cache_record_new(w, 64);
  const std::vector<float> key = test::gaussian_row(rng, w);
  for (std::size_t r = 0; r < 20; ++r) {
    cache_append(record, r, key, test::gaussian_row(rng, w), kLevelPlain);
  }
  const std::vector<float> query = test::gaussian_row(rng, w);

  // Two rows: both weights 0.5 are large and applied in f32.
  const std::vector<float> a = value_row(record, 0);
  const std::vector<float> b = value_row(record, 1);
  const std::vector<float> two = attend_one(record, query, 2, level());
  for (std::size_t c = 0; c < w; ++c) {
    EXPECT_NEAR(two[c], 0.5F * a[c] + 0.5F * b[c], 1e-6 * value_span(record, 2)) << c;
  }

  // Twenty rows: every weight 0.05 is small and quantised.
  const std::vector<float> twenty = attend_one(record, query, 20, level());
  for (std::size_t c = 0; c < w; ++c) {
    double mean = 0.0;
    for (std::size_t r = 0; r < 20; ++r) mean += value_at(record, r, c) / 20;
    EXPECT_NEAR(twenty[c], mean, 1e-5 * value_span(record, 20)) << c;
  }
}

// Sixteen equal scores give p = 1/16 exactly, the smallest large weight: every row is applied in
// f32 (fused multiply-adds at the AVX-512 level) and nothing goes through the 16-bit weights.
TEST_P(CacheAttend, SixteenEqualScoresAreAllLarge) {
  std::mt19937 rng(12);
  const std::size_t w = 32;
  CacheRecord record = cache_record_new(w, 32);
  const std::vector<float> key = test::gaussian_row(rng, w);
  for (std::size_t r = 0; r < 17; ++r) {
    cache_append(record, r, key, test::gaussian_row(rng, w), kLevelPlain);
  }
  const std::vector<float> query = test::gaussian_row(rng, w);
  std::vector<float> want(w, 0.0F);
  for (std::size_t r = 0; r < 16; ++r) {
    const float weight = 0.0625F * record.value_scales[r];
    for (std::size_t c = 0; c < w; ++c) {
      const auto code = static_cast<float>(record.values[value_index(r, c, w)]);
      want[c] = level() == kLevelAvx512 ? std::fma(code, weight, want[c]) : want[c] + code * weight;
    }
  }
  EXPECT_EQ(attend_one(record, query, 16, level()), want);
  // A seventeenth row makes every weight small.
  EXPECT_NE(attend_one(record, query, 17, level()), want);
}

TEST_P(CacheAttend, ZeroQueryWeighsVisibleRowsUniformly) {
  std::mt19937 rng(3);
  const CacheRecord record = test::random_record(rng, 48, 200, 200);
  const std::vector<float> zero(48, 0.0F);
  const std::vector<float> got = attend_one(record, zero, 150, level());
  for (std::size_t c = 0; c < 48; ++c) {
    double mean = 0.0;
    for (std::size_t r = 0; r < 150; ++r) mean += value_at(record, r, c) / 150;
    EXPECT_NEAR(got[c], mean, 1e-5 * value_span(record, 150)) << c;
  }
}

TEST_P(CacheAttend, MatchesTheReferenceOnRandomCaches) {
  std::mt19937 rng(4);
  struct Case {
    std::size_t w;
    std::size_t rows;
    float spread;  // of the queries: wider spreads give peakier attention
  };
  for (const Case& c : {Case{16, 64, 1.0F}, Case{64, 300, 0.5F}, Case{128, 600, 1.0F},
                        Case{128, 1100, 3.0F}, Case{256, 400, 2.0F}, Case{96, 257, 8.0F}}) {
    const CacheRecord record = test::random_record(rng, c.w, c.rows, c.rows, /*shaped=*/true);
    const std::vector<float> queries = test::gaussian_row(rng, 20 * c.w, c.spread);
    std::uniform_int_distribution<std::size_t> pick(1, record.rows());
    std::vector<std::uint64_t> extents(20);
    for (auto& e : extents) e = pick(rng);
    extents[0] = 1;
    extents[1] = record.rows();
    const auto rows = attend(
        record, queries, [&](std::size_t i) { return extents[i]; }, level());
    ASSERT_EQ(rows.size(), 20u);
    for (std::size_t i = 0; i < 20; ++i) {
      SCOPED_TRACE(::testing::Message() << "w " << c.w << " query " << i);
      expect_near_reference(record, std::span(queries).subspan(i * c.w, c.w), extents[i], level(),
                            rows[i]);
    }
  }
}

TEST_P(CacheAttend, CausalExtentsAcrossTileAndSpanEdges) {
  std::mt19937 rng(5);
  const std::size_t w = 128;
  const CacheRecord record = test::random_record(rng, w, 4224, 4224, /*shaped=*/true);
  // Forward-pass shape: 4 query heads per token, each token seeing the rows up to its own.
  for (const std::size_t first_row : {0u, 13u, 111u, 127u, 4224u - 8}) {
    const std::size_t tokens = std::min<std::size_t>(8, record.rows() - first_row);
    const std::vector<float> queries = test::gaussian_row(rng, 4 * tokens * w, 1.5F);
    const auto extent = [&](std::size_t a) { return first_row + a / 4 + 1; };
    const auto rows = attend(record, queries, extent, level());
    ASSERT_EQ(rows.size(), 4 * tokens);
    for (std::size_t a = 0; a < rows.size(); ++a) {
      SCOPED_TRACE(::testing::Message() << "first row " << first_row << " query " << a);
      expect_near_reference(record, std::span(queries).subspan(a * w, w), extent(a), level(),
                            rows[a]);
    }
  }
  for (const std::size_t visible : {15u, 16u, 17u, 127u, 128u, 129u, 255u, 256u, 4223u, 4224u}) {
    SCOPED_TRACE(::testing::Message() << visible << " visible rows");
    const std::vector<float> query = test::gaussian_row(rng, w, 2.0F);
    expect_near_reference(record, query, visible, level(),
                          attend_one(record, query, visible, level()));
  }
}

TEST_P(CacheAttend, ChunksOfSixteenAskAndAnswerInOrderAsQueriesAlone) {
  std::mt19937 rng(6);
  const std::size_t w = 64;
  const CacheRecord record = test::random_record(rng, w, 700, 700);
  const std::vector<float> queries = test::gaussian_row(rng, 37 * w, 2.0F);
  std::uniform_int_distribution<std::size_t> pick(1, 700);
  std::vector<std::uint64_t> extents(37);
  for (auto& e : extents) e = pick(rng);
  Recorder together([&](std::size_t i) { return extents[i]; });
  cache_attend(record, queries, together, level());
  std::vector<std::size_t> order(37);
  for (std::size_t i = 0; i < 37; ++i) order[i] = i;
  EXPECT_EQ(together.asked, order);  // once per query, in index order
  EXPECT_EQ(together.order, order);
  for (std::size_t i = 0; i < 37; ++i) {
    EXPECT_EQ(together.rows[i],
              attend_one(record, std::span(queries).subspan(i * w, w), extents[i], level()))
        << i;
  }

  Recorder seventeen([](std::size_t) { return 5; });
  cache_attend(record, std::span(queries).first(17 * w), seventeen, level());
  EXPECT_EQ(seventeen.order, std::vector<std::size_t>(order.begin(), order.begin() + 17));
}

// Each query of a chunk finds its high scores in a different, gapped set of tiles, so that the
// tiles carrying weight differ from query to query and skip some at the AVX-512 level.
TEST_P(CacheAttend, QueriesWithDifferentHotTilesShareAChunk) {
  std::mt19937 rng(13);
  const std::size_t w = 16;
  CacheRecord record = cache_record_new(w, 160);
  // Per tile, the weights of the two key directions.
  const float pattern[10][2] = {{1, 0}, {0, 1}, {1, 1}, {1, 0}, {0, 0},
                                {0, 1}, {1, 1}, {0, 0}, {1, 0}, {0, 1}};
  std::normal_distribution<float> noise(0.0F, 0.05F);
  for (std::size_t r = 0; r < 160; ++r) {
    std::vector<float> key(w);
    for (float& v : key) v = noise(rng);
    key[0] += pattern[r / 16][0];
    key[1] += pattern[r / 16][1];
    cache_append(record, r, key, test::gaussian_row(rng, w), kLevelPlain);
  }
  std::vector<float> queries(4 * w, 0.0F);
  queries[0] = 60.0F;          // tiles 0, 2, 3, 6, 8 score about 15 above the rest
  queries[w + 1] = 60.0F;      // tiles 1, 2, 5, 6, 9
  queries[2 * w + 0] = 30.0F;  // a milder mix of both
  queries[2 * w + 1] = 20.0F;
  queries[3 * w + 1] = -60.0F;  // tiles 0, 3, 4, 7, 8
  const std::vector<std::uint64_t> extents = {160, 150, 160, 97};
  const auto rows = attend(
      record, queries, [&](std::size_t i) { return extents[i]; }, level());
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(::testing::Message() << "query " << i);
    expect_near_reference(record, std::span(queries).subspan(i * w, w), extents[i], level(),
                          rows[i]);
    EXPECT_EQ(rows[i],
              attend_one(record, std::span(queries).subspan(i * w, w), extents[i], level()));
  }
}

TEST_P(CacheAttend, RowsBeyondTheExtentHaveNoEffect) {
  std::mt19937 rng(7);
  const std::size_t w = 32;
  CacheRecord record = test::random_record(rng, w, 256, 256);
  const std::vector<float> queries = test::gaussian_row(rng, 3 * w);
  const std::vector<std::uint64_t> extents = {5, 100, 200};
  const auto extent = [&](std::size_t i) { return extents[i]; };
  const auto before = attend(record, queries, extent, level());
  // Rows 5 ... 255 change for the first query, which shares its chunk with wider ones.
  for (std::size_t r = 5; r < 256; ++r) {
    cache_append(record, r, test::gaussian_row(rng, w, 50.0F), test::gaussian_row(rng, w, 9.0F),
                 kLevelPlain);
  }
  const auto after = attend(record, queries, extent, level());
  EXPECT_EQ(after[0], before[0]);
  EXPECT_NE(after[1], before[1]);
}

// One row scores far above the rest, so that the small weights underflow to subnormals and the
// weight multiplier overflows: the output is that row's value alone, with no NaN.
TEST_P(CacheAttend, DominantScoreLeavesOnlyItsRow) {
  const std::size_t w = 16;
  CacheRecord record = cache_record_new(w, 512);
  std::vector<float> high(w, 0.0F);
  high[0] = 30.0F;
  std::vector<float> low(w, 0.0F);
  low[0] = -30.0F;
  std::mt19937 rng(8);
  for (std::size_t r = 0; r < 512; ++r) {
    cache_append(record, r, r == 300 ? high : low, test::gaussian_row(rng, w, 0.01F), kLevelPlain);
  }
  std::vector<float> query(w, 0.0F);
  query[0] = 10.0F;  // score difference 600 / 4 = 150 between the dominant row and the others
  EXPECT_EQ(attend_one(record, query, 512, level()), value_row(record, 300));
}

std::vector<float> uniform_row(std::mt19937& rng, std::size_t n, float bound) {
  std::uniform_real_distribution<float> pick(-bound, bound);
  std::vector<float> row(n);
  for (float& v : row) v = pick(rng);
  return row;
}

TEST_P(CacheAttend, ExtremeFiniteInputsNeverGiveNaN) {
  std::mt19937 rng(9);
  const std::size_t w = 32;
  for (const float bound : {1e-30F, 1e-20F, 1e10F, 1e20F, 3e38F}) {
    CacheRecord record = cache_record_new(w, 160);
    for (std::size_t r = 0; r < 160; ++r) {
      cache_append(record, r, uniform_row(rng, w, bound), uniform_row(rng, w, bound), kLevelPlain);
    }
    for (const float query_bound : {0.0F, 1e-30F, 1.0F, 1e20F, 3e38F}) {
      const std::vector<float> queries = uniform_row(rng, 4 * w, query_bound);
      const std::vector<std::uint64_t> extents = {1, 17, 128, 160};
      const auto rows = attend(
          record, queries, [&](std::size_t i) { return extents[i]; }, level());
      for (const auto& row : rows) {
        for (const float v : row) ASSERT_FALSE(std::isnan(v)) << bound << " " << query_bound;
      }
    }
  }
}

TEST_P(CacheAttend, FaultsOnExtentsOutsideTheRecordAndPartialRows) {
  std::mt19937 rng(10);
  const CacheRecord record = test::random_record(rng, 16, 32, 32);
  const std::vector<float> query = test::gaussian_row(rng, 16);
  EXPECT_THROW(attend_one(record, query, 0, level()), EngineFault);
  EXPECT_THROW(attend_one(record, query, 33, level()), EngineFault);
  EXPECT_THROW(attend(
                   record, std::span(query).first(15), [](std::size_t) { return 1; }, level()),
               EngineFault);
  EXPECT_TRUE(attend(
                  record, std::span<const float>(), [](std::size_t) { return 1; }, level())
                  .empty());
}

INSTANTIATE_TEST_SUITE_P(Levels, CacheAttend, ::testing::ValuesIn(test::kAllLevels),
                         test::level_param_name);

// A row 14 below the maximum score: its exponential is about 8e-7.
CacheRecord far_row_record() {
  const std::size_t w = 16;
  CacheRecord record = cache_record_new(w, 16);
  std::vector<float> key(w, 0.0F);
  std::vector<float> value(w, 0.0F);
  key[0] = 1.0F;
  value[1] = 1.0F;
  cache_append(record, 0, key, value, kLevelPlain);
  key[0] = -0.75F;
  value[1] = 0.0F;
  value[2] = 1000.0F;
  cache_append(record, 1, key, value, kLevelPlain);
  return record;
}

TEST(CacheAttendLevels, OnlyAvx512DropsRowsFarBelowTheMaximum) {
  const CacheRecord record = far_row_record();
  std::vector<float> query(16, 0.0F);
  query[0] = 32.0F;  // scores 8 and -6 after the 1/4 of the key width's root
  const std::vector<float> plain = attend_one(record, query, 2, kLevelPlain);
  EXPECT_GT(plain[2], 1000.0F * 5e-7F);
  EXPECT_LT(plain[2], 1000.0F * 1.2e-6F);
  if (!test::cpu_runs(kLevelAvx512)) GTEST_SKIP() << "this processor lacks AVX-512";
  const std::vector<float> wide = attend_one(record, query, 2, kLevelAvx512);
  EXPECT_EQ(wide, value_row(record, 0));
}

TEST(CacheAttendLevels, Avx2FollowsThePlainBuildExactly) {
  if (!test::cpu_runs(kLevelAvx2)) GTEST_SKIP() << "this processor lacks AVX2 and FMA";
  std::mt19937 rng(11);
  for (const std::size_t w : {16u, 48u, 128u, 256u}) {
    const CacheRecord record = test::random_record(rng, w, 530, 530, /*shaped=*/true);
    const std::vector<float> queries = test::gaussian_row(rng, 24 * w, 2.0F);
    std::uniform_int_distribution<std::size_t> pick(1, record.rows());
    std::vector<std::uint64_t> extents(24);
    for (auto& e : extents) e = pick(rng);
    const auto extent = [&](std::size_t i) { return extents[i]; };
    const auto plain = attend(record, queries, extent, kLevelPlain);
    const auto avx2 = attend(record, queries, extent, kLevelAvx2);
    for (std::size_t i = 0; i < 24; ++i) {
      EXPECT_EQ(test::bits_of(avx2[i]), test::bits_of(plain[i])) << "w " << w << " query " << i;
    }
  }
}

}  // namespace
}  // namespace pelko::engine
