/*
 * Checks the cache that holds int8 key and value rows: its byte layout, the quantiser that fills
 * it, calibration of key channels, block summaries and the moving of 64-row blocks. A key passes
 * through cache_append, which subtracts the channel offset, divides by the channel scale,
 * quantises and stores the codes with a bias of 128; a value is quantised as it is. Calibration
 * needs cache_stats_start, then appends, then cache_calibrate, in that order. Tests that take a
 * level run once per kernel build, and the plain build serves as the reference for the others.
 */
#include "pelko/engine/notes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <random>
#include <vector>

#include "cache_fixtures.hpp"
#include "levels.hpp"
#include "pelko/engine/fault.hpp"

namespace pelko::engine {
namespace {

using test::AtLevel;
using test::key_at;
using test::value_at;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Gathers one row through value_index, because a row's codes are not contiguous: two rows are
// interleaved channel by channel.
std::vector<std::int8_t> stored_values(const CacheRecord& record, std::size_t r) {
  std::vector<std::int8_t> codes(record.width);
  for (std::size_t c = 0; c < record.width; ++c) {
    codes[c] = record.values[value_index(r, c, record.width)];
  }
  return codes;
}

// The bytes are returned with their bias of 128 still in place, so code 0 reads as 128.
std::vector<int> stored_key_bytes(const CacheRecord& record, std::size_t r) {
  std::vector<int> bytes(record.width);
  for (std::size_t c = 0; c < record.width; ++c) {
    bytes[c] = record.keys[key_index(r, c, record.width)];
  }
  return bytes;
}

TEST(CacheLayout, ByteOffsetsFollowTilesAndRowPairs) {
  // Row 17 is row 1 of the second tile, which starts at 16 * 64 = 1024. Channel 6 is in the second
  // group of four (+64), row 1 adds 4 and channel 2 of the group adds 2: 1094.
  EXPECT_EQ(key_index(17, 6, 64), 1094u);
  // Values interleave rows in pairs. Row 17 is the odd row of pair 8, which starts at 8 * 2 * 64 =
  // 1024; channel 6 adds 2 * 6 and the odd row adds 1: 1037.
  EXPECT_EQ(value_index(17, 6, 64), 1037u);
  // A 16-row tile is 16w bytes; within it a 64-byte group per 4 channels, 4 bytes per row.
  EXPECT_EQ(key_index(0, 0, 128), 0u);
  EXPECT_EQ(key_index(15, 3, 128), 63u);
  EXPECT_EQ(key_index(0, 4, 128), 64u);
  EXPECT_EQ(key_index(16, 0, 128), 2048u);
  EXPECT_EQ(value_index(2, 0, 128), 256u);
  EXPECT_EQ(value_index(3, 127, 128), 511u);
}

TEST(CacheRecordNew, StartsZeroWithIdentityNormalisation) {
  const CacheRecord record = cache_record_new(64, 100);
  // Rows are rounded up to whole tiles of 16, so 100 becomes 112.
  EXPECT_EQ(record.rows(), 112u);
  EXPECT_EQ(record.width, 64u);
  EXPECT_EQ(record.keys.size(), 112u * 64);
  EXPECT_EQ(record.values.size(), 112u * 64);
  EXPECT_TRUE(std::all_of(record.keys.begin(), record.keys.end(), [](auto b) { return b == 0; }));
  EXPECT_TRUE(
      std::all_of(record.values.begin(), record.values.end(), [](auto b) { return b == 0; }));
  // With the bias of 128 a zero key byte is code -128, so zero bytes alone do not show that a
  // fresh row reads as zero. The decoded values are therefore checked too.
  for (std::size_t r = 0; r < record.rows(); ++r) {
    EXPECT_EQ(key_at(record, r, 5), 0.0);
    EXPECT_EQ(value_at(record, r, 5), 0.0);
  }
  EXPECT_EQ(record.channel_offset, std::vector<float>(64, 0.0F));
  EXPECT_EQ(record.channel_scale, std::vector<float>(64, 1.0F));
  EXPECT_FALSE(record.stats.has_value());
  // 64 bytes is the width of an AVX-512 register, so aligned loads at tile starts depend on this.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(record.keys.data()) % 64, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(record.values.data()) % 64, 0u);

  EXPECT_EQ(cache_record_new(16, 4101).rows(), 4112u);
  EXPECT_EQ(cache_record_new(16, 0).rows(), 0u);
}

TEST(CacheRecordNew, RefusesWidthsTheLayoutCannotHold) {
  // 0 is refused although it divides by 16, 272 because it is above 256, and 8, 20 and 264 because
  // they are not multiples of 16.
  for (const std::size_t w : {0u, 8u, 20u, 264u, 272u}) {
    EXPECT_THROW(cache_record_new(w, 16), EngineFault) << w;
  }
  EXPECT_NO_THROW(cache_record_new(256, 16));
}

TEST(CacheNew, OneRecordPerLayerAndHeadWithEmptyBlockMemory) {
  const Notes notes = cache_new(3, 2, 32, 4);
  ASSERT_EQ(notes.records.size(), 6u);
  for (const CacheRecord& record : notes.records) {
    EXPECT_EQ(record.width, 32u);
    // Each record has room for the resident blocks of 64 rows plus 128 rows more: 64 * 4 + 128 =
    // 384.
    EXPECT_EQ(record.rows(), 64u * 4 + 128);
  }
  EXPECT_EQ(cache_new(1, 1, 16, 64).records[0].rows(), 4224u);
  EXPECT_EQ(notes.position, 0u);
  EXPECT_TRUE(notes.history.empty());
  EXPECT_TRUE(notes.blocks.empty());
  EXPECT_EQ(notes.slot_lists.size(), 3u);
  EXPECT_TRUE(std::all_of(notes.slot_lists.begin(), notes.slot_lists.end(),
                          [](const auto& list) { return list.empty(); }));
  EXPECT_EQ(notes.resident, 0u);
  EXPECT_EQ(notes.capacity, 4u);
  EXPECT_EQ(notes.layers, 3u);
  EXPECT_EQ(notes.heads, 2u);
  EXPECT_EQ(notes.key_width, 32u);
  EXPECT_TRUE(notes.image.empty());
  EXPECT_TRUE(notes.read_buffers.empty());
}

class QuantizeRow : public AtLevel {};

TEST_P(QuantizeRow, CodesRoundHalvesAwayFromZero) {
  std::vector<float> x(16, 0.0F);
  x[0] = 2.0F;
  x[1] = -1.0F;
  x[2] = 0.5F;
  // The codes start at 99, a value no case here produces, so an element left unwritten shows up.
  std::vector<std::int8_t> codes(16, 99);
  const float scale = quantize_row(level(), x, codes);
  EXPECT_EQ(scale, 2.0F / 127.0F);
  EXPECT_EQ(codes[0], 127);
  EXPECT_EQ(codes[1], -64);  // -63.5 goes away from zero
  EXPECT_EQ(codes[2], 32);   // 31.75
  EXPECT_TRUE(std::all_of(codes.begin() + 3, codes.end(), [](auto c) { return c == 0; }));
}

TEST_P(QuantizeRow, ValuesThatAreNotFiniteCountAsZero) {
  // The infinities must not raise the maximum either: it stays 2, so the scale is 2 / 127 and 1.0
  // becomes 63.5, rounded to 64.
  const std::vector<float> x = {kNaN, kInf, 1.0F, -2.0F, -kInf, -kNaN, 0.0F, 0.5F, kInf};
  std::vector<std::int8_t> codes(x.size(), 99);
  const float scale = quantize_row(level(), x, codes);
  EXPECT_EQ(scale, 2.0F / 127.0F);
  EXPECT_EQ(codes, (std::vector<std::int8_t>{0, 0, 64, -127, 0, 0, 0, 32, 0}));

  const std::vector<float> none = {kNaN, kInf, -kInf};
  std::vector<std::int8_t> zero(3, 99);
  EXPECT_EQ(quantize_row(level(), none, zero), 0.0F);
  EXPECT_EQ(zero, (std::vector<std::int8_t>{0, 0, 0}));
}

TEST_P(QuantizeRow, MaximumTooSmallToInvertGivesZeroCodes) {
  // 127 / 1e-38 overflows f32: the row codes as zeros rather than as infinities.
  const std::vector<float> x = {1e-38F, -5e-39F, 0.0F, 1e-45F};
  std::vector<std::int8_t> codes(4, 99);
  EXPECT_EQ(quantize_row(level(), x, codes), 1e-38F / 127.0F);
  EXPECT_EQ(codes, (std::vector<std::int8_t>{0, 0, 0, 0}));

  // 127 / 1e-30 still fits in f32, so this row, though tiny, is coded normally.
  const std::vector<float> small = {1e-30F, -5e-31F};
  std::vector<std::int8_t> fine(2);
  quantize_row(level(), small, fine);
  EXPECT_EQ(fine, (std::vector<std::int8_t>{127, -64}));
}

TEST_P(QuantizeRow, CountLimitsTheCodesButNotTheMaximum) {
  const std::vector<float> x = {1.0F, 0.5F, 0.25F, 4.0F};
  std::vector<std::int8_t> codes(2, 99);
  // The maximum is taken over the whole input, including the 4.0 that gets no code. So 1.0 becomes
  // 31.75 and rounds to 32, not 127.
  EXPECT_EQ(quantize_row(level(), x, codes), 4.0F / 127.0F);
  EXPECT_EQ(codes, (std::vector<std::int8_t>{32, 16}));

  std::vector<std::int8_t> longer(6, 99);
  quantize_row(level(), std::span(x).first(2), longer);
  // When there are more codes than inputs, those past the input are left untouched.
  EXPECT_EQ(longer, (std::vector<std::int8_t>{127, 64, 99, 99, 99, 99}));

  std::vector<std::int8_t> none;
  EXPECT_EQ(quantize_row(level(), std::span<const float>(), none), 0.0F);
}

TEST_P(QuantizeRow, DequantisedRowsStayWithinHalfAStep) {
  std::mt19937 rng(7);
  for (const std::size_t n : test::kAwkwardLengths) {
    const std::vector<float> x = test::gaussian_row(rng, n, 3.0F);
    std::vector<std::int8_t> codes(n);
    const float scale = quantize_row(level(), x, codes);
    float top = 0.0F;
    for (const float v : x) top = std::max(top, std::fabs(v));
    EXPECT_EQ(scale, top / 127.0F);
    for (std::size_t i = 0; i < n; ++i) {
      // Rounding to the nearest code costs at most half a scale step; the factor 1 + 1e-5 allows
      // for f32 error in the scale and its inverse.
      EXPECT_LE(std::fabs(codes[i] * double{scale} - x[i]), 0.5 * scale * (1 + 1e-5))
          << n << " " << i;
      // Code -128 must not occur: the range is symmetric, and biased key bytes then lie in 1 to
      // 255.
      EXPECT_LE(std::abs(int{codes[i]}), 127);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, QuantizeRow, ::testing::ValuesIn(test::kAllLevels),
                         test::level_param_name);

// Rows that probe every lane and tail position of the builds, with ties, signed zeros, values
// that are not finite, and maxima near the edges of f32.
std::vector<std::vector<float>> awkward_rows() {
  std::mt19937 rng(11);
  std::vector<std::vector<float>> rows;
  std::uniform_int_distribution<int> pick(0, 9);
  for (const std::size_t n : test::kAwkwardLengths) {
    // Variant 1 plants a large maximum in the middle, variant 2 uses negative infinities in place
    // of positive ones, and variant 3 scales the row to about 1e30.
    for (int variant = 0; variant < 4; ++variant) {
      std::vector<float> row = test::gaussian_row(rng, n, variant == 3 ? 1e30F : 1.0F);
      for (float& v : row) {
        switch (pick(rng)) {
          case 0:
            v = kNaN;
            break;
          case 1:
            v = variant == 2 ? -kInf : kInf;
            break;
          case 2:
            v = -0.0F;
            break;
          case 3:
            v = std::ldexp(std::round(std::ldexp(v, 6)) + 0.5F, -6);  // near-ties
            break;
          default:
            break;
        }
      }
      if (variant == 1 && n > 0) row[n / 2] = 127.0F;  // exact ties at code boundaries
      rows.push_back(row);
    }
  }
  // 1e-38 is below the smallest normal f32, so a build that flushed such values to zero would
  // return a different scale.
  rows.push_back({1e-38F, 2e-39F, -3e-40F});
  rows.push_back({3e38F, -3.4e38F, 1.0F});
  // With 127 as the maximum the inverse is exactly 1. Adding 0.5 to 0.49999997F rounds up to 1.0
  // in f32 and truncates to 1, whereas rounding straight to the nearest integer gives 0, so builds
  // using different methods would part here.
  rows.push_back({0.49999997F, -0.49999997F, 127.0F});
  return rows;
}

TEST(QuantizeRowLevels, EveryBuildGivesTheSameScaleAndCodes) {
  for (const KernelLevel level : {kLevelAvx2, kLevelAvx512}) {
    if (!test::cpu_runs(level)) {
      std::cout << "skipping the " << test::level_name(level)
                << " build: this processor lacks it\n";
      continue;
    }
    for (const std::vector<float>& row : awkward_rows()) {
      // The counts cover codes as long as the row, shorter, and longer. Both buffers start at 7,
      // so writing past the row's end in one build alone is caught as well.
      for (const std::size_t count : {row.size(), row.size() / 2, row.size() + 3}) {
        std::vector<std::int8_t> expected(count, 7);
        std::vector<std::int8_t> actual(count, 7);
        const float want = quantize_row(kLevelPlain, row, expected);
        const float got = quantize_row(level, row, actual);
        // Comparing bits is stricter than comparing floats: it tells 0.0 from -0.0.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want))
            << test::level_name(level) << " n=" << row.size();
        EXPECT_EQ(actual, expected) << test::level_name(level) << " n=" << row.size();
      }
    }
  }
}

class CacheAppend : public AtLevel {};

TEST_P(CacheAppend, StoresBiasedKeyCodesAndValueCodesAtTheRow) {
  CacheRecord record = cache_record_new(16, 32);
  std::vector<float> key(16, 0.0F);
  key[0] = 2.0F;
  key[1] = -1.0F;
  key[2] = 0.5F;
  const std::vector<float> value(16, 0.0F);
  cache_append(record, 5, key, value, level());
  // A fresh record has offset 0 and scale 1, so the key is quantised unchanged. Codes 127, -64 and
  // 32 become 255, 64 and 160, and code 0 becomes 128.
  std::vector<int> expected(16, 128);
  expected[0] = 255;
  expected[1] = 64;
  expected[2] = 160;
  EXPECT_EQ(stored_key_bytes(record, 5), expected);
  EXPECT_EQ(record.key_scales[5], 2.0F / 127.0F);
  EXPECT_EQ(stored_values(record, 5), std::vector<std::int8_t>(16, 0));
  EXPECT_EQ(record.value_scales[5], 0.0F);

  cache_append(record, 6, std::vector<float>(16, 0.0F), key, level());
  EXPECT_EQ(stored_key_bytes(record, 6), std::vector<int>(16, 128));
  EXPECT_EQ(record.key_scales[6], 0.0F);
  EXPECT_EQ(stored_values(record, 6),
            (std::vector<std::int8_t>{127, -64, 32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_P(CacheAppend, RowsLandInPlaceWithoutDisturbingTheirNeighbours) {
  std::mt19937 rng(3);
  const std::size_t w = 48;
  CacheRecord record = test::random_record(rng, w, 64, 0, /*shaped=*/true);
  std::vector<std::vector<std::int8_t>> want_keys(64);
  std::vector<std::vector<std::int8_t>> want_values(64);
  std::vector<std::size_t> order(64);
  for (std::size_t i = 0; i < 64; ++i) order[i] = i;
  // Rows are written in random order, and all of them are read back only after the last append, so
  // a write that spills into another row of the same tile or pair is noticed.
  std::shuffle(order.begin(), order.end(), rng);
  for (const std::size_t r : order) {
    // Key and value are longer than the record's width. The surplus must neither be stored nor
    // count towards the maximum, which is why the expected scales come from the first w elements.
    const std::vector<float> key = test::gaussian_row(rng, w + 3, 2.0F);
    const std::vector<float> value = test::gaussian_row(rng, w + 1);
    std::vector<float> normalised(w);
    for (std::size_t c = 0; c < w; ++c) {
      normalised[c] = (key[c] - record.channel_offset[c]) / record.channel_scale[c];
    }
    want_keys[r].resize(w);
    want_values[r].resize(w);
    const float key_scale = quantize_row(kLevelPlain, normalised, want_keys[r]);
    const float value_scale = quantize_row(kLevelPlain, std::span(value).first(w), want_values[r]);
    cache_append(record, r, key, value, level());
    EXPECT_EQ(record.key_scales[r], key_scale);
    EXPECT_EQ(record.value_scales[r], value_scale);
  }
  for (std::size_t r = 0; r < 64; ++r) {
    std::vector<int> bytes(w);
    for (std::size_t c = 0; c < w; ++c) bytes[c] = want_keys[r][c] + 128;
    EXPECT_EQ(stored_key_bytes(record, r), bytes) << r;
    EXPECT_EQ(stored_values(record, r), want_values[r]) << r;
  }
}

TEST_P(CacheAppend, FaultsOutsideTheRecord) {
  CacheRecord record = cache_record_new(16, 16);
  const std::vector<float> row(16, 1.0F);
  EXPECT_THROW(cache_append(record, 16, row, row, level()), EngineFault);
  EXPECT_THROW(cache_append(record, 0, std::span(row).first(15), row, level()), EngineFault);
  EXPECT_THROW(cache_append(record, 0, row, std::span(row).first(15), level()), EngineFault);
  // Width is a plain field and can take a value that cache_record_new refuses, so append has to
  // fault as well.
  record.width = 272;
  EXPECT_THROW(cache_append(record, 0, row, row, level()), EngineFault);
}

INSTANTIATE_TEST_SUITE_P(Levels, CacheAppend, ::testing::ValuesIn(test::kAllLevels),
                         test::level_param_name);

TEST(CacheStats, CountRawKeysNotTheStoredRows) {
  CacheRecord record = cache_record_new(16, 16);
  // With offset 10 and scale 4 the stored key differs from the raw one (-3 becomes -3.25), so sums
  // taken after normalising would not match the numbers below.
  std::fill(record.channel_offset.begin(), record.channel_offset.end(), 10.0F);
  std::fill(record.channel_scale.begin(), record.channel_scale.end(), 4.0F);
  cache_stats_start(record);
  std::vector<float> key(16, 0.0F);
  for (std::size_t c = 0; c < 16; ++c) key[c] = static_cast<float>(c) - 3.0F;
  cache_append(record, 0, key, key, kLevelPlain);
  key[0] = 5.0F;
  cache_append(record, 1, key, key, kLevelPlain);
  ASSERT_TRUE(record.stats.has_value());
  EXPECT_EQ(record.stats->row_count, 2.0);
  // Channel 0 receives -3 and then 5: sum 2, squares 9 + 25 = 34. Channel 4 receives 1 twice.
  EXPECT_EQ(record.stats->sums[0], 2.0);
  EXPECT_EQ(record.stats->squares[0], 34.0);
  EXPECT_EQ(record.stats->sums[4], 2.0);
  EXPECT_EQ(record.stats->squares[4], 2.0);

  // Starting again discards what was counted before.
  cache_stats_start(record);
  EXPECT_EQ(record.stats->row_count, 0.0);
  EXPECT_EQ(record.stats->sums, std::vector<double>(16, 0.0));
}

TEST(CacheCalibrate, SetsMeanAndStandardDeviationWithAFloor) {
  CacheRecord record = cache_record_new(16, 64);
  cache_stats_start(record);
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.0F, 1.0F);
  std::vector<std::vector<float>> keys;
  for (std::size_t r = 0; r < 64; ++r) {
    std::vector<float> key(16);
    key[0] = 2.0F;                       // constant: variance 0, floored
    key[1] = 3.0F + 0.5F * normal(rng);  // spread
    for (std::size_t c = 2; c < 16; ++c) key[c] = normal(rng);
    cache_append(record, r, key, key, kLevelPlain);
    keys.push_back(key);
  }
  cache_calibrate(record);
  EXPECT_FALSE(record.stats.has_value());
  EXPECT_EQ(record.channel_offset[0], 2.0F);
  // The variance is floored at 1e-6, giving a scale of 0.001. Without a floor a constant channel
  // would have scale 0, and append divides by it.
  EXPECT_EQ(record.channel_scale[0], static_cast<float>(std::sqrt(1e-6)));
  EXPECT_EQ(record.channel_scale[0], 0.001F);
  for (const std::size_t c : {1u, 7u}) {
    double sum = 0.0;
    double squares = 0.0;
    for (const auto& key : keys) {
      sum += key[c];
      squares += double{key[c]} * key[c];
    }
    const double mean = sum / 64;
    EXPECT_EQ(record.channel_offset[c], static_cast<float>(mean));
    // Exact equality holds only if the sums are gathered in f64 in row order and narrowed to f32
    // at the end, as here.
    EXPECT_EQ(record.channel_scale[c], static_cast<float>(std::sqrt(squares / 64 - mean * mean)));
  }

  // Calibrated once, a second call finds no statistics and changes nothing.
  const CacheRecord calibrated = record;
  cache_calibrate(record);
  EXPECT_EQ(record.channel_offset, calibrated.channel_offset);
  EXPECT_EQ(record.channel_scale, calibrated.channel_scale);
}

TEST(CacheCalibrate, WithoutStatisticsOrRowsLeavesTheVectors) {
  CacheRecord record = cache_record_new(16, 16);
  record.channel_offset[3] = 0.5F;
  record.channel_scale[3] = 2.0F;
  cache_calibrate(record);
  EXPECT_EQ(record.channel_offset[3], 0.5F);
  EXPECT_EQ(record.channel_scale[3], 2.0F);

  // Statistics with no rows have no mean, so calibration drops them and keeps the vectors as they
  // were.
  cache_stats_start(record);
  cache_calibrate(record);
  EXPECT_FALSE(record.stats.has_value());
  EXPECT_EQ(record.channel_offset[3], 0.5F);
  EXPECT_EQ(record.channel_scale[3], 2.0F);
}

TEST(BlockSummary, GroupsOfSixteenRowsGiveMaximumMinimumAndMean) {
  const std::size_t w = 16;
  CacheRecord record = cache_record_new(w, 64);
  std::vector<float> key(w, 0.0F);
  key[0] = 1.0F;
  for (std::size_t r = 16; r < 32; ++r) cache_append(record, r, key, key, kLevelPlain);
  EXPECT_EQ(record.key_scales[16], 1.0F / 127.0F);

  // The number of groups follows from the length of out, at 3w floats each. One float short of a
  // group means nothing is written; with 3w + 2, one group is written and the last two floats
  // stay.
  std::vector<float> out(3 * w - 1, -5.0F);
  block_summary(record, 16, out);
  EXPECT_EQ(out, std::vector<float>(3 * w - 1, -5.0F));

  out.assign(3 * w + 2, -5.0F);
  block_summary(record, 16, out);
  for (const std::size_t part : {0u, 1u, 2u}) {
    EXPECT_FLOAT_EQ(out[part * w], 1.0F) << part;
    for (std::size_t c = 1; c < w; ++c) EXPECT_EQ(out[part * w + c], 0.0F) << part << " " << c;
  }
  EXPECT_EQ(out[3 * w], -5.0F);
  EXPECT_EQ(out[3 * w + 1], -5.0F);
}

TEST(BlockSummary, FourGroupsOfABlockMatchTheDequantisedKeys) {
  std::mt19937 rng(9);
  const std::size_t w = 32;
  const CacheRecord record = test::random_record(rng, w, 128, 128);
  std::vector<float> out(12 * w);
  block_summary(record, 64, out);
  for (std::size_t n = 0; n < 4; ++n) {
    for (std::size_t c = 0; c < w; ++c) {
      float high = -std::numeric_limits<float>::max();
      float low = std::numeric_limits<float>::max();
      float sum = 0.0F;
      // The mean is compared exactly, so the sum must run in f32 in row order; 0.0625 is 1 / 16.
      for (std::size_t j = 0; j < 16; ++j) {
        const auto x = static_cast<float>(key_at(record, 64 + 16 * n + j, c));
        high = std::max(high, x);
        low = std::min(low, x);
        sum += x;
      }
      EXPECT_EQ(out[3 * w * n + c], high);
      EXPECT_EQ(out[3 * w * n + w + c], low);
      EXPECT_EQ(out[3 * w * n + 2 * w + c], sum * 0.0625F);
    }
  }
  // Row 8 is not the start of a tile. Row 80 is, but four groups from there would end at row 144
  // of 128.
  EXPECT_THROW(block_summary(record, 8, out), EngineFault);
  EXPECT_THROW(block_summary(record, 80, out), EngineFault);
}

// Rows a ... a + 63 of `from` equal rows b ... b + 63 of `to`, byte for byte and scale for scale.
void expect_same_block(const CacheRecord& from, std::size_t a, const CacheRecord& to,
                       std::size_t b) {
  // Row a starts at byte a * w only when a begins a tile; 64 rows are then four whole key tiles
  // and 32 whole value pairs, so each block is one contiguous run.
  const std::size_t w = from.width;
  EXPECT_EQ(std::memcmp(from.keys.data() + a * w, to.keys.data() + b * w, 64 * w), 0);
  EXPECT_EQ(std::memcmp(from.values.data() + a * w, to.values.data() + b * w, 64 * w), 0);
  for (std::size_t j = 0; j < 64; ++j) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(from.key_scales[a + j]),
              std::bit_cast<std::uint32_t>(to.key_scales[b + j]));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(from.value_scales[a + j]),
              std::bit_cast<std::uint32_t>(to.value_scales[b + j]));
  }
}

TEST(BlockMoves, ExportThenImportAndMoveCopyWholeBlocks) {
  std::mt19937 rng(13);
  const std::size_t w = 64;
  const CacheRecord original = test::random_record(rng, w, 256, 256);

  std::vector<std::uint8_t> part(block_part_size(w) + 5, 0xEE);
  block_export(original, 128, part);
  EXPECT_EQ(part[block_part_size(w)], 0xEE);
  EXPECT_EQ(std::memcmp(part.data(), original.keys.data() + 128 * w, 64 * w), 0);
  const float scale = original.value_scales[128 + 3];
  const auto bits = std::bit_cast<std::uint32_t>(scale);
  // A part holds 64w key bytes, 64w value bytes, 64 key scales of 4 bytes and then the value
  // scales. Value scale 3 is thus at 128 * 64 + 256 + 12 = 8460, lowest byte first.
  const std::size_t at = 128 * w + 256 + 4 * 3;
  EXPECT_EQ(part[at], bits & 0xFF);
  EXPECT_EQ(part[at + 3], bits >> 24);

  CacheRecord imported = original;
  block_import(imported, 0, part);
  expect_same_block(original, 128, imported, 0);
  expect_same_block(original, 64, imported, 64);

  CacheRecord moved = original;
  block_move(moved, 192, 64);
  expect_same_block(original, 192, moved, 64);
  expect_same_block(original, 192, moved, 192);
  expect_same_block(original, 0, moved, 0);
  // Moving a block onto itself must leave it intact.
  block_move(moved, 64, 64);
  expect_same_block(original, 192, moved, 64);
}

TEST(BlockMoves, FaultOutsideWholeBlocks) {
  CacheRecord record = cache_record_new(16, 128);
  std::vector<std::uint8_t> part(block_part_size(16));
  // Row 32 begins a tile but not a 64-row block. In the next call the source is valid and the
  // destination lies just past the end of the record.
  EXPECT_THROW(block_move(record, 32, 64), EngineFault);
  EXPECT_THROW(block_move(record, 0, 128), EngineFault);
  EXPECT_THROW(block_export(record, 128, part), EngineFault);
  EXPECT_THROW(block_export(record, 0, std::span(part).first(part.size() - 1)), EngineFault);
  EXPECT_THROW(block_import(record, 16, part), EngineFault);
  EXPECT_THROW(block_import(record, 0, std::span(part).first(part.size() - 1)), EngineFault);
}

}  // namespace
}  // namespace pelko::engine
