/*
 * Tests the quantisation of float rows into int8 values, done in blocks of 32 with a scale, a sum,
 * a scaled sum and two scaled half sums for each block. Single rows go through
 * quantise_activations, where the vector levels must reproduce the plain level bit for bit and
 * hand-worked blocks pin the rounding and the edge cases. Whole matrices go through quantise_rows,
 * whose prepare callback doubles as a probe that records which thread ran which row. The scratch
 * tests count pooled buffers, so each runs on a thread of its own.
 */
#include "pelko/engine/quantise.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "levels.hpp"
#include "pelko/engine/buf.hpp"
#include "pelko/engine/fault.hpp"

namespace pelko::engine {
namespace {

using test::AtLevel;
using test::bits_of;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A record of plain vectors for one row of k values, every slot filled with a sentinel so that
// slots a quantisation must not write stay recognisable.
struct RowBuffers {
  // k need not be a multiple of 32: k = 40 gives 40 value slots but one scale, one sum, one scaled
  // sum and two half sums, since k / 32 drops the partial block.
  explicit RowBuffers(std::size_t k)
      : values(k, 99),
        scales(k / 32, -1.0f),
        sums(k / 32, -1),
        scaled_sums(k / 32, -1.0f),
        half_sums(2 * (k / 32), -1.0f) {}

  // The result views these vectors, so the RowBuffers must outlive it and its vectors must not be
  // resized meanwhile.
  ActivationRow row() { return {values, scales, sums, scaled_sums, half_sums}; }

  // Floats compare by their bits, because == would take +0 and -0 as equal and a NaN as different
  // from itself. Slots that still hold a sentinel take part too, so a level that writes past the
  // last whole block compares unequal.
  bool operator==(const RowBuffers& other) const {
    return values == other.values && bits_of(scales) == bits_of(other.scales) &&
           sums == other.sums && bits_of(scaled_sums) == bits_of(other.scaled_sums) &&
           bits_of(half_sums) == bits_of(other.half_sums);
  }

  std::vector<std::int8_t> values;
  std::vector<float> scales;
  std::vector<std::int32_t> sums;
  std::vector<float> scaled_sums;
  std::vector<float> half_sums;
};

// Quantises x as one row of x.size() values into fresh sentinel buffers, so whatever the call
// leaves unwritten shows up in the result.
RowBuffers quantised(KernelLevel level, const std::vector<float>& x) {
  RowBuffers out(x.size());
  quantise_activations(level, x, x.size(), out.row());
  return out;
}

// Random values with blocks of every awkward kind mixed in: zeros, non-finite values, ties,
// magnitudes so small that 127 / a overflows, subnormals and huge values.
std::vector<float> awkward_row(std::mt19937& rng, std::size_t k) {
  // The same generator state gives the same row, so a failing k and repeat can be reproduced by
  // running the test again.
  std::uniform_real_distribution<float> dist(-4.0f, 4.0f);
  std::vector<float> x(k);
  for (float& v : x) v = dist(rng);
  // A trailing partial block gets its kind as well, which is why each end is clamped to k. The
  // kind follows from the block number, so a row needs at least seven blocks to hold all of them;
  // blocks 0 and 7 of each eight keep their plain random values.
  for (std::size_t block = 0; block * 32 < k; ++block) {
    const std::size_t start = block * 32;
    const std::size_t end = std::min(k, start + 32);
    switch (block % 8) {
      case 1:
        for (std::size_t i = start; i < end; ++i) x[i] = 0.0f;
        break;
      case 2:
        x[start] = kNaN;
        // A partial block may have as few as 7 values, so slot 5 exists there but slot 9 does not;
        // the checks keep both writes inside the row.
        if (start + 5 < end) x[start + 5] = -kInf;
        if (start + 9 < end) x[start + 9] = kInf;
        break;
      case 3:  // largest magnitude 127: values × 1 exactly, so halves are ties
        x[start] = 127.0f;
        for (std::size_t i = start + 1; i < end; ++i) {
          // i % 9 runs from 0 to 8, so the values go from -3.5 to 4.5 in steps of 1, giving ties
          // on both sides of zero.
          x[i] = static_cast<float>(static_cast<int>(i % 9) - 4) + 0.5f;
        }
        break;
      case 4:
        // Magnitudes stay at or below about 4e-39, under the smallest normal float of about
        // 1.18e-38. Even for the largest of them 127 / a is about 3e40, past the float maximum of
        // about 3.4e38.
        for (std::size_t i = start; i < end; ++i) x[i] = dist(rng) * 1e-39f;
        break;
      case 5:
        // Up to about 4e37, still finite, so these blocks test a very small inverse and not the
        // handling of infinities.
        for (std::size_t i = start; i < end; ++i) x[i] = dist(rng) * 1e37f;
        break;
      case 6:
        for (std::size_t i = start; i < end; ++i) x[i] = -0.0f;
        // The largest magnitude is negative and sits in the block's last slot, so a search that
        // skips the end of a block or forgets the sign would find 0 instead.
        x[end - 1] = -1.0f;
        break;
      default:
        break;
    }
  }
  return x;
}

class QuantiseAgreesWithPlain : public AtLevel {};

// The plain level is the reference, so the suite below is instantiated for the two vector levels
// alone.
TEST_P(QuantiseAgreesWithPlain, BitForBitOnAwkwardRows) {
  std::mt19937 rng(41);
  // Block counts around the steps of 4, 8 and 16 blocks, with and without a partial block.
  for (const std::size_t blocks : {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 23, 31, 32, 33, 47, 70}) {
    // With 7 extra values the row ends in a partial block whose value slots must keep the sentinel
    // 99 at both levels. Zero blocks with no extra gives k = 0, an empty row that must be
    // accepted.
    for (const std::size_t extra : {0, 7}) {
      const std::size_t k = 32 * blocks + extra;
      for (int repeat = 0; repeat < 3; ++repeat) {
        const std::vector<float> x = awkward_row(rng, k);
        const RowBuffers plain = quantised(kLevelPlain, x);
        EXPECT_TRUE(quantised(level(), x) == plain) << "k = " << k << ", repeat " << repeat;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, QuantiseAgreesWithPlain,
                         ::testing::Values(kLevelAvx2, kLevelAvx512), test::level_param_name);

class QuantiseAtLevel : public AtLevel {};

TEST_P(QuantiseAtLevel, BlockEdgeCases) {
  struct Case {
    const char* name;
    std::vector<float> head;  // the block's first values; the rest are 0
    std::vector<std::int8_t> expected_head;
    float scale;
  };
  // Each block's inverse is 127 / a, where a is its largest finite magnitude. For a = 0.5 it is
  // 254, so -0.25 becomes -63.5 and then -64. For a = 2 it is 63.5, so 1 becomes 64, while the
  // scale 2 / 127 stays positive although the value was negative. In the halves case 0.49999997
  // gives 1, as float addition of 0.5 followed by truncation does: the sum rounds up to 1.0. In
  // the last case all values become 0, yet the scale is still a / 127.
  const Case cases[] = {
      {"zeros", {}, {}, 0.0f},
      {"largest 0.5 becomes 127, -0.25 rounds away from zero",
       {0.5f, -0.25f},
       {127, -64},
       0.5f / 127.0f},
      {"halves round away from zero",
       {127.0f, 2.5f, -2.5f, 0.49999997f, -0.49999997f, 0.25f},
       {127, 3, -3, 1, -1, 0},
       1.0f},
      {"the largest magnitude may be negative", {-2.0f, 1.0f}, {-127, 64}, 2.0f / 127.0f},
      {"non-finite values count as 0", {kNaN, kInf, -kInf, 1.0f}, {0, 0, 0, 127}, 1.0f / 127.0f},
      {"127 / a overflowing gives inverse 0", {1e-40f, -5e-41f}, {0, 0}, 1e-40f / 127.0f},
  };
  for (const Case& c : cases) {
    std::vector<float> x(32, 0.0f);
    std::copy(c.head.begin(), c.head.end(), x.begin());
    const RowBuffers out = quantised(level(), x);
    std::vector<std::int8_t> expected(32, 0);
    std::copy(c.expected_head.begin(), c.expected_head.end(), expected.begin());
    EXPECT_EQ(out.values, expected) << c.name;
    // Comparing bits also tells +0 from -0, so a block of zeros must give a scale of exactly +0.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(out.scales[0]), std::bit_cast<std::uint32_t>(c.scale))
        << c.name;
    std::int32_t sum = 0;
    for (const std::int8_t v : expected) sum += v;
    EXPECT_EQ(out.sums[0], sum) << c.name;
  }
}

// Block 0 has scale 1 and sums to 127 - 27 + 3 - 1 = 102, split into 100 for slots 0 to 15 and 2
// for slots 16 to 31. In block 1, -0.5 × 127 = -63.5 rounds to -64, so the halves are 127 and -127
// - 64 = -191, together -64.
TEST_P(QuantiseAtLevel, SumsOfTheBlockAndItsHalves) {
  std::vector<float> x(64, 0.0f);
  x[0] = 127.0f;  // block 0: inverse 1, values as they stand
  x[1] = -27.0f;
  x[16] = 3.0f;
  x[31] = -1.0f;
  x[32] = 1.0f;  // block 1: inverse 127
  x[48] = -1.0f;
  x[49] = -0.5f;
  const RowBuffers out = quantised(level(), x);
  EXPECT_EQ(out.sums, (std::vector<std::int32_t>{102, -64}));
  EXPECT_EQ(out.scales[1], 1.0f / 127.0f);
  EXPECT_EQ(out.scaled_sums[0], 102.0f);
  EXPECT_EQ(out.half_sums[0], 100.0f);
  EXPECT_EQ(out.half_sums[1], 2.0f);
  EXPECT_EQ(out.scaled_sums[1], -64.0f * (1.0f / 127.0f));
  // Block b keeps its halves at 2b and 2b + 1, already multiplied by the block's scale, whereas
  // sums holds the plain integers.
  EXPECT_EQ(out.half_sums[2], 127.0f * (1.0f / 127.0f));
  EXPECT_EQ(out.half_sums[3], -191.0f * (1.0f / 127.0f));
}

TEST_P(QuantiseAtLevel, ValuesPastTheLastWholeBlockAreIgnored) {
  std::vector<float> x(40, 1.0f);
  // Were this value counted in block 0, the scale would be 1000 / 127 instead of 1 / 127.
  x[35] = 1000.0f;
  const RowBuffers out = quantised(level(), x);
  EXPECT_EQ(out.scales, std::vector<float>{1.0f / 127.0f}) << "value 35 is not in a block";
  for (std::size_t i = 32; i < 40; ++i) EXPECT_EQ(out.values[i], 99) << "slot " << i;
}

// k = 64 makes two blocks, which need 64 values, 2 scales, 2 sums, 2 scaled sums and 4 half sums.
// Each attempt shortens exactly one span by one element, so a missing length check for any single
// field shows up under its number.
TEST_P(QuantiseAtLevel, RefusesShortInputsAndOutputs) {
  const std::vector<float> x(64, 1.0f);
  RowBuffers out(64);
  EXPECT_THROW(quantise_activations(level(), std::span(x).first(63), 64, out.row()), EngineFault);
  for (int field = 0; field < 5; ++field) {
    RowBuffers small(64);
    ActivationRow row = small.row();
    switch (field) {
      case 0:
        row.values = row.values.first(63);
        break;
      case 1:
        row.scales = row.scales.first(1);
        break;
      case 2:
        row.sums = row.sums.first(1);
        break;
      case 3:
        row.scaled_sums = row.scaled_sums.first(1);
        break;
      default:
        row.half_sums = row.half_sums.first(3);
    }
    EXPECT_THROW(quantise_activations(level(), x, 64, row), EngineFault) << "field " << field;
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, QuantiseAtLevel, ::testing::ValuesIn(test::kAllLevels),
                         test::level_param_name);

TEST(ActivationScratchTake, BufferLengthsForNValues) {
  // The new thread starts with empty pools, so the counts below do not depend on what earlier
  // tests returned on the main thread.
  std::thread([] {
    {
      const QuantisedActivations record = activation_scratch_take(100);
      EXPECT_EQ(record.values.size(), 100u);
      EXPECT_EQ(record.scales.size(), 3u);
      EXPECT_EQ(record.sums.size(), 3u);
      EXPECT_EQ(record.scaled_sums.size(), 3u);
      EXPECT_EQ(record.half_sums.size(), 6u);
    }
    // Dropping the record handed its five buffers back to this thread's pools.
    EXPECT_EQ(scratch_pooled<std::int8_t>(), 1u);
    // Three of the five buffers hold floats: the scales, the scaled sums and the half sums.
    EXPECT_EQ(scratch_pooled<float>(), 3u);
    EXPECT_EQ(scratch_pooled<std::int32_t>(), 1u);
    const QuantisedActivations again = activation_scratch_take(100);
    EXPECT_EQ(scratch_pooled<float>(), 0u) << "the pooled buffers are reused";
  }).join();
}

TEST(ActivationScratchTake, MovingARecordKeepsOneOwnerOfEachBuffer) {
  std::thread([] {
    QuantisedActivations a = activation_scratch_take(64);
    QuantisedActivations b = activation_scratch_take(32);
    b = std::move(a);  // b's old buffers go back to the pools
    // Three float buffers means that b's old ones were returned and a's were not: those now belong
    // to b, and a stays alive here without them.
    EXPECT_EQ(scratch_pooled<float>(), 3u);
    EXPECT_EQ(b.values.size(), 64u);
    QuantisedActivations c(std::move(b));
    EXPECT_EQ(c.values.size(), 64u);
  }).join();
}

// Which thread handled which rows, in the order each thread handled them.
class RowLog {
 public:
  // Pool threads call this at the same time, so the lock covers both the map lookup, which may
  // insert, and the append. Order is kept within a thread; nothing is recorded about the order
  // between threads.
  void add(std::size_t row) {
    const std::lock_guard<std::mutex> lock(mutex_);
    rows_[std::this_thread::get_id()].push_back(row);
  }
  // Returns a copy made under the lock, so callers can walk it without holding the mutex.
  std::map<std::thread::id, std::vector<std::size_t>> rows() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return rows_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::thread::id, std::vector<std::size_t>> rows_;
};

// n counts values, not rows; callers pass rows times row length.
std::vector<float> random_rows(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
  std::vector<float> x(n);
  for (float& v : x) v = dist(rng);
  return x;
}

TEST(QuantiseRows, FewRowsRunInOrderOnTheCallingThread) {
  WorkerPool pool = pool_new(4);
  std::vector<float> x = random_rows(100, 51);  // K = 32: three rows, the last 4 values ignored
  const std::vector<float> before = x;
  std::vector<std::size_t> order;
  const auto prepare = [&](std::size_t t, std::span<float> row) {
    EXPECT_EQ(row.size(), 32u);
    // prepare receives a view into x itself, not a copy, so what it writes changes the caller's
    // values.
    EXPECT_EQ(row.data(), x.data() + 32 * t);
    // This vector has no lock: the test expects all calls on the calling thread, which the log
    // confirms below.
    order.push_back(t);
  };
  const std::thread::id caller = std::this_thread::get_id();
  RowLog log;
  const auto logged = [&](std::size_t t, std::span<float> row) {
    log.add(t);
    prepare(t, row);
  };
  const QuantisedActivations record = quantise_rows(x, 32, kLevelPlain, pool, logged);
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(log.rows().size(), 1u);
  EXPECT_EQ(log.rows().begin()->first, caller);
  EXPECT_EQ(x, before) << "x changes only through prepare";
  // The record is sized from all 100 values, including the 4 that belong to no row, and 100 / 32
  // gives 3 blocks.
  EXPECT_EQ(record.values.size(), 100u);
  EXPECT_EQ(record.scales.size(), 3u);
}

// Every row once; each thread's rows come as whole tasks of `chunk` consecutive rows.
void expect_tasks_of(const RowLog& log, std::size_t m, std::size_t chunk) {
  std::vector<int> seen(m, 0);
  for (const auto& [thread, rows] : log.rows()) {
    std::size_t p = 0;
    while (p < rows.size()) {
      const std::size_t start = rows[p];
      ASSERT_EQ(start % chunk, 0u) << "a task starts at a multiple of " << chunk;
      const std::size_t end = std::min(start + chunk, m);
      for (std::size_t t = start; t < end; ++t, ++p) {
        ASSERT_LT(p, rows.size());
        ASSERT_EQ(rows[p], t) << "rows of a task run in order on one thread";
        ++seen[t];
      }
    }
  }
  EXPECT_EQ(seen, std::vector<int>(m, 1));
}

TEST(QuantiseRows, ManyRowsRunAsTasksOfConsecutiveRows) {
  struct Case {
    std::size_t m, chunk;
  };
  // The expected chunk in each case equals m / 16 rounded up: 17 rows give 2, and 250 give 16.
  const Case cases[] = {{4, 1}, {17, 2}, {64, 4}, {250, 16}};
  WorkerPool pool = pool_new(4);
  WorkerPool no_workers = pool_new(1);
  for (const Case& c : cases) {
    for (WorkerPool* p : {&pool, &no_workers}) {
      std::vector<float> x = random_rows(c.m * 64, 52);
      RowLog log;
      quantise_rows(x, 64, kLevelPlain, *p, [&](std::size_t t, std::span<float>) { log.add(t); });
      expect_tasks_of(log, c.m, c.chunk);
      if (p == &no_workers) {
        ASSERT_EQ(log.rows().size(), 1u);
        std::vector<std::size_t> all(c.m);
        for (std::size_t t = 0; t < c.m; ++t) all[t] = t;
        EXPECT_EQ(log.rows().begin()->second, all) << "without workers, tasks run in order";
      }
    }
  }
}

TEST(QuantiseRows, QuantisesThePreparedRowsAtEveryLevel) {
  WorkerPool pool = pool_new(4);
  const std::size_t k = 96;
  const std::size_t m = 37;
  const std::vector<float> original = random_rows(m * k, 53);
  for (const KernelLevel level : test::kAllLevels) {
    // A plain TEST has no level parameter, so levels this CPU cannot run are skipped by hand.
    if (!test::cpu_runs(level)) continue;
    std::vector<float> x = original;
    const auto prepare = [](std::size_t t, std::span<float> row) {
      // The factor depends on t, so a row prepared twice, not at all or under another row's number
      // gives different values.
      for (float& v : row) v = v * static_cast<float>(t + 1);
    };
    const QuantisedActivations record = quantise_rows(x, k, level, pool, prepare);
    for (std::size_t t = 0; t < m; ++t) {
      std::vector<float> row(original.begin() + t * k, original.begin() + (t + 1) * k);
      // Repeats the preparation on a copy of the original row; x must then hold the same values,
      // which shows that prepare ran in place and once.
      prepare(t, row);
      ASSERT_EQ(std::vector<float>(x.begin() + t * k, x.begin() + (t + 1) * k), row);
      const RowBuffers expected = quantised(kLevelPlain, row);
      // Row t starts at t × k in values, t × q in the per-block fields and 2 × t × q in the half
      // sums. With q = 3, row 2 has values 192 to 287, scales 6 to 8 and half sums 12 to 17.
      const std::size_t q = k / 32;
      EXPECT_EQ(std::vector<std::int8_t>(record.values.begin() + t * k,
                                         record.values.begin() + (t + 1) * k),
                expected.values)
          << "level " << int{level} << " row " << t;
      EXPECT_EQ(bits_of(std::span(record.scales).subspan(t * q, q)), bits_of(expected.scales));
      EXPECT_EQ(
          std::vector<std::int32_t>(record.sums.begin() + t * q, record.sums.begin() + (t + 1) * q),
          expected.sums);
      EXPECT_EQ(bits_of(std::span(record.scaled_sums).subspan(t * q, q)),
                bits_of(expected.scaled_sums));
      EXPECT_EQ(bits_of(std::span(record.half_sums).subspan(2 * t * q, 2 * q)),
                bits_of(expected.half_sums));
    }
  }
}

TEST(QuantiseRows, Failures) {
  WorkerPool pool = pool_new(4);
  std::vector<float> x(64 * 20, 1.0f);
  EXPECT_THROW(quantise_rows(x, 0, kLevelPlain, pool, {}), EngineFault);
  const auto failing = [](std::size_t t, std::span<float>) {
    // Row 13 of 20 may fail on a pool thread, yet the fault must reach the caller as an
    // EngineFault.
    if (t == 13) engine_fail("prepare failed");
  };
  EXPECT_THROW(quantise_rows(x, 64, kLevelPlain, pool, failing), EngineFault);
  // An empty prepare is allowed. Using the same pool again shows that the failed run left no stuck
  // task behind.
  EXPECT_EQ(quantise_rows(x, 64, kLevelPlain, pool, {}).values.size(), x.size())
      << "the pool stays usable";
}

}  // namespace
}  // namespace pelko::engine
