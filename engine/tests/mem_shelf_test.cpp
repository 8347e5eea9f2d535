// The block memory with a shelf attached: storing, evicting, restoring and recalling blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "levels.hpp"
#include "pelko/engine/fault.hpp"
#include "pelko/engine/mem.hpp"
#include "pelko/engine/shelf.hpp"
#include "pelko/engine/testkit/temp_dir.hpp"

namespace pelko::engine {
namespace {

using Ids = std::vector<std::uint32_t>;
using testkit::TempDir;

// The raw key of token `id` in cache record r, channel c; values follow from it.
using KeyFn = std::function<float(std::uint32_t id, std::size_t r, std::size_t c)>;

float wave(std::uint32_t id, std::size_t r, std::size_t c) {
  return std::sin(0.37F * static_cast<float>(id) + 1.1F * static_cast<float>(c) +
                  0.7F * static_cast<float>(r));
}

float value_of(std::uint32_t id, std::size_t r, std::size_t c) {
  return std::cos(0.21F * static_cast<float>(id) + 0.5F * static_cast<float>(c) +
                  0.3F * static_cast<float>(r));
}

// Token id k stores the unit key along channel k mod w, so that queries can pick blocks.
float unit(std::uint32_t id, std::size_t, std::size_t c) { return c == id % 16 ? 1.0F : 0.0F; }

Ids ids_from(std::uint32_t first, std::size_t count) {
  Ids ids(count);
  std::iota(ids.begin(), ids.end(), first);
  return ids;
}

// Block k of 64 tokens that all have id k.
Ids constant_blocks(std::size_t blocks) {
  Ids ids;
  for (std::uint32_t k = 0; k < blocks; ++k) ids.insert(ids.end(), kBlockTokens, k);
  return ids;
}

Ids slice(const Ids& ids, std::size_t first, std::size_t count) {
  return {ids.begin() + static_cast<std::ptrdiff_t>(first),
          ids.begin() + static_cast<std::ptrdiff_t>(first + count)};
}

// A cache of `layers` × `heads` records of width 16 and `slots` block slots, with a shelf in a
// folder that outlives it (so that another cache can open the same shelf).
struct ShelfCache {
  ShelfCache(const std::filesystem::path& folder, std::size_t layers, std::size_t heads,
             std::size_t slots)
      : notes(cache_new(layers, heads, 16, slots)) {
    notes_attach_shelf(notes, folder);
  }
  Notes notes;
};

// The rows of one token as the forward pass stores them, then block_memorise, chunk by chunk.
void store(Notes& notes, const Ids& ids, const KeyFn& key = wave) {
  const std::size_t w = notes.key_width;
  std::vector<float> k(w), v(w);
  for (std::size_t at = 0; at < ids.size(); at += kBlockTokens) {
    const std::size_t count = std::min<std::size_t>(kBlockTokens, ids.size() - at);
    const std::uint64_t first_row =
        kBlockTokens * notes.resident + (notes.position - kBlockTokens * notes.blocks.size());
    for (std::size_t t = 0; t < count; ++t) {
      for (std::size_t r = 0; r < notes.records.size(); ++r) {
        for (std::size_t c = 0; c < w; ++c) {
          k[c] = key(ids[at + t], r, c);
          v[c] = value_of(ids[at + t], r, c);
        }
        cache_append(notes.records[r], first_row + t, k, v, kLevelPlain);
      }
    }
    block_memorise(notes, std::span(ids).subspan(at, count));
  }
}

// Whether rows first … first + ids.size() − 1 of every record of `layer` hold those tokens.
::testing::AssertionResult rows_hold(const Notes& notes, std::size_t layer, std::size_t first,
                                     const Ids& ids, const KeyFn& key = wave) {
  const std::size_t w = notes.key_width;
  std::vector<float> k(w), v(w);
  for (std::size_t c = 0; c < notes.heads; ++c) {
    const std::size_t r = layer * notes.heads + c;
    const CacheRecord& record = notes.records[r];
    CacheRecord expected = cache_record_new(w, 16);
    for (std::size_t j = 0; j < ids.size(); ++j) {
      for (std::size_t i = 0; i < w; ++i) {
        k[i] = key(ids[j], r, i);
        v[i] = value_of(ids[j], r, i);
      }
      cache_append(expected, 0, k, v, kLevelPlain);
      const std::size_t row = first + j;
      bool same = record.key_scales[row] == expected.key_scales[0] &&
                  record.value_scales[row] == expected.value_scales[0];
      for (std::size_t i = 0; i < w; ++i) {
        same = same && record.keys[key_index(row, i, w)] == expected.keys[key_index(0, i, w)] &&
               record.values[value_index(row, i, w)] == expected.values[value_index(0, i, w)];
      }
      if (!same) {
        return ::testing::AssertionFailure() << "layer " << layer << " head " << c << " row " << row
                                             << " is not token " << ids[j];
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// Whether block slot s of `layer` holds block k of `ids`.
::testing::AssertionResult slot_holds(const Notes& notes, std::size_t layer, std::size_t s,
                                      const Ids& ids, std::size_t k, const KeyFn& key = wave) {
  return rows_hold(notes, layer, kBlockTokens * s, slice(ids, kBlockTokens * k, kBlockTokens), key);
}

std::vector<std::uint8_t> read_record(const Shelf& shelf, std::uint32_t slot) {
  std::vector<std::uint8_t> bytes(shelf.record_size);
  shelf_get(shelf, 0, slot, 0, bytes);
  return bytes;
}

std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{bytes[at + i]} << (8 * i);
  return v;
}

TEST(BlockMemoriseWithShelf, StoresEachBlockUnderItsChainedKeyWithItsSummary) {
  TempDir dir;
  ShelfCache cache(dir.path(), 2, 2, 4);
  Notes& notes = cache.notes;
  const Ids ids = ids_from(1000, 130);
  store(notes, ids);

  ASSERT_EQ(notes.blocks.size(), 2u);
  EXPECT_EQ(notes.resident, 2u);
  const Shelf& shelf = *notes.shelf;
  EXPECT_EQ(shelf.next_slot, 2u);
  const std::uint64_t key0 = block_key(0, slice(ids, 0, 64));
  EXPECT_EQ(notes.blocks[0].key, key0);
  EXPECT_EQ(notes.blocks[1].key, block_key(key0, slice(ids, 64, 64)));

  const std::size_t w = 16, records = 4;
  for (std::uint32_t k = 0; k < 2; ++k) {
    const BlockRecord& block = notes.blocks[k];
    EXPECT_EQ(block.slot, k);
    EXPECT_EQ(shelf.key_slots.at(block.key), k);
    ASSERT_EQ(block.summary.size(), 12 * w * records);
    ASSERT_EQ(block.summary_scales.size(), 12 * records);
    // Each summary row is the block's maximum, minimum and mean rows within half a step.
    for (std::size_t r = 0; r < records; ++r) {
      std::vector<float> want(12 * w);
      block_summary(notes.records[r], 64 * k, want);
      for (std::size_t j = 0; j < 12; ++j) {
        const float scale = block.summary_scales[12 * r + j];
        float top = 0.0F;
        for (std::size_t c = 0; c < w; ++c) top = std::max(top, std::fabs(want[j * w + c]));
        EXPECT_FLOAT_EQ(scale, top / 127.0F);
        for (std::size_t c = 0; c < w; ++c) {
          const float got = block.summary[(12 * r + j) * w + c] * scale;
          EXPECT_NEAR(got, want[j * w + c], scale * 0.5F + 1e-6F) << k << " " << r << " " << j;
        }
      }
    }

    // The shelf record: ids, scales, summary rows, then each record's block part.
    const std::vector<std::uint8_t> stored = read_record(shelf, k);
    for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(u32_at(stored, 4 * i), ids[64 * k + i]);
    for (std::size_t i = 0; i < block.summary_scales.size(); ++i) {
      EXPECT_EQ(std::bit_cast<float>(u32_at(stored, 256 + 4 * i)), block.summary_scales[i]);
    }
    for (std::size_t i = 0; i < block.summary.size(); ++i) {
      ASSERT_EQ(static_cast<std::int8_t>(stored[12288 + i]), block.summary[i]);
    }
    const std::size_t part = block_part_size(w);
    for (std::size_t layer = 0; layer < 2; ++layer) {
      for (std::size_t c = 0; c < 2; ++c) {
        std::vector<std::uint8_t> exported(part);
        block_export(notes.records[layer * 2 + c], 64 * k, exported);
        const std::size_t at = 12288 + shelf.summary_bytes + shelf.layer_stride * layer + part * c;
        EXPECT_TRUE(std::equal(exported.begin(), exported.end(), stored.begin() + at))
            << "block " << k << " layer " << layer << " head " << c;
      }
    }
  }
}

TEST(BlockMemoriseWithShelf, ABlockAlreadyOnTheShelfIsNotWrittenAgain) {
  TempDir dir;
  ShelfCache cache(dir.path(), 1, 1, 4);
  const Ids ids = ids_from(5, 130);
  store(cache.notes, ids);
  const auto size = std::filesystem::file_size(dir.path() / kShelfRecordFile);
  block_reset(cache.notes);
  store(cache.notes, ids);
  EXPECT_EQ(cache.notes.shelf->next_slot, 2u);
  EXPECT_EQ(std::filesystem::file_size(dir.path() / kShelfRecordFile), size);
  EXPECT_EQ(cache.notes.blocks[1].slot, 1u);

  // The same tokens after another start make other keys, hence new records.
  block_reset(cache.notes);
  store(cache.notes, ids_from(4, 131));
  EXPECT_EQ(cache.notes.shelf->next_slot, 4u);
}

TEST(BlockMemoriseWithShelf, ABlockBeyondTheSlotsEvictsTheOldestButBlockZero) {
  struct Case {
    std::size_t slots;
    std::vector<std::uint32_t> lists;  // every layer's slot list after six blocks
  };
  const Case cases[] = {
      {4, {0, 4, 5, 3}},
      {2, {0, 5}},
      {1, {5}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ShelfCache cache(dir.path(), 2, 2, c.slots);
    Notes& notes = cache.notes;
    const Ids ids = ids_from(300, 6 * 64 + 10);
    store(notes, ids);
    EXPECT_EQ(notes.blocks.size(), 6u) << c.slots;
    EXPECT_EQ(notes.resident, c.slots);
    for (std::size_t layer = 0; layer < 2; ++layer) {
      ASSERT_EQ(notes.slot_lists[layer], c.lists) << c.slots;
      for (std::size_t s = 0; s < c.slots; ++s) {
        EXPECT_TRUE(slot_holds(notes, layer, s, ids, c.lists[s]));
      }
      // The unfinished block moved down behind the slots.
      EXPECT_TRUE(rows_hold(notes, layer, 64 * c.slots, slice(ids, 384, 10)));
    }
    EXPECT_EQ(notes.shelf->next_slot, 6u);
  }
}

TEST(BlockPrefixReuseWithShelf, ACutAfterAnEvictionBringsBackTheBlocksBeforeIt) {
  struct Case {
    std::size_t differs_at;
    std::vector<std::uint32_t> lists;
    std::size_t blocks;
  };
  // Six blocks in four slots leave [0, 4, 5, 3].
  const Case cases[] = {
      {70, {0}, 1},            // block 1 comes back as the start of the unfinished rows
      {200, {0, 2, 1}, 3},     // blocks 1 and 2 return, block 3 holds the unfinished rows
      {128, {0, 1}, 2},        // at a block boundary there are no unfinished rows
      {330, {0, 4, 3, 2}, 5},  // block 5 moves from the last slot into the hole of block 5
  };
  WorkerPool pool = pool_new(3);
  for (const Case& c : cases) {
    TempDir dir;
    ShelfCache cache(dir.path(), 2, 2, 4);
    Notes& notes = cache.notes;
    const Ids ids = ids_from(300, 6 * 64 + 10);
    store(notes, ids);
    ASSERT_EQ(notes.slot_lists[0], (std::vector<std::uint32_t>{0, 4, 5, 3}));

    Ids prompt = slice(ids, 0, c.differs_at);
    prompt.insert(prompt.end(), {7, 8, 9});
    EXPECT_EQ(block_prefix_reuse(notes, prompt, pool), c.differs_at);
    EXPECT_EQ(notes.position, c.differs_at);
    EXPECT_EQ(notes.history, slice(ids, 0, c.differs_at));
    EXPECT_EQ(notes.blocks.size(), c.blocks);
    EXPECT_EQ(notes.resident, c.lists.size());
    for (std::size_t layer = 0; layer < 2; ++layer) {
      ASSERT_EQ(notes.slot_lists[layer], c.lists) << c.differs_at;
      for (std::size_t s = 0; s < c.lists.size(); ++s) {
        EXPECT_TRUE(slot_holds(notes, layer, s, ids, c.lists[s])) << c.differs_at;
      }
      const std::size_t unfinished = c.differs_at - 64 * c.blocks;
      EXPECT_TRUE(
          rows_hold(notes, layer, 64 * notes.resident, slice(ids, 64 * c.blocks, unfinished)))
          << c.differs_at;
    }

    // The conversation goes on from there.
    store(notes, slice(prompt, c.differs_at, 3));
    EXPECT_EQ(notes.position, c.differs_at + 3);
  }
}

TEST(BlockPrefixReuseWithShelf, FindsAPromptsBlocksOnTheShelfAfterAnotherStart) {
  TempDir dir;
  const Ids ids = ids_from(300, 6 * 64 + 10);
  {
    ShelfCache first(dir.path(), 2, 2, 4);
    store(first.notes, ids);
  }
  struct Case {
    std::size_t prompt_length;
    std::uint64_t reused;
    std::vector<std::uint32_t> lists;
  };
  const Case cases[] = {
      {394, 384, {2, 3, 4, 5}},  // six blocks; the newest four get the slots
      {384, 320, {1, 2, 3, 4}},  // the last token stays to be processed, so five blocks
      {200, 192, {0, 1, 2}},
      {64, 0, {}},
  };
  for (const bool workers : {false, true}) {
    WorkerPool pool = workers ? pool_new(4) : WorkerPool();
    for (const Case& c : cases) {
      ShelfCache cache(dir.path(), 2, 2, 4);
      Notes& notes = cache.notes;
      const Ids prompt = slice(ids, 0, c.prompt_length);
      EXPECT_EQ(block_prefix_reuse(notes, prompt, pool), c.reused) << c.prompt_length;
      EXPECT_EQ(notes.position, c.reused);
      EXPECT_EQ(notes.history, slice(ids, 0, c.reused));
      ASSERT_EQ(notes.blocks.size(), c.reused / 64);
      EXPECT_EQ(notes.resident, c.lists.size());
      for (std::size_t k = 0; k < notes.blocks.size(); ++k) {
        const BlockRecord& block = notes.blocks[k];
        EXPECT_EQ(block.ids, slice(ids, 64 * k, 64));
        EXPECT_EQ(block.slot, k);
        EXPECT_EQ(block.summary.size(), 12u * 16 * 4);
        EXPECT_EQ(block.summary_scales.size(), 12u * 4);
      }
      for (std::size_t layer = 0; layer < 2; ++layer) {
        ASSERT_EQ(notes.slot_lists[layer], c.lists) << c.prompt_length;
        for (std::size_t s = 0; s < c.lists.size(); ++s) {
          EXPECT_TRUE(slot_holds(notes, layer, s, ids, c.lists[s]));
        }
      }
    }
  }
}

TEST(BlockPrefixReuseWithShelf, TakesStoredBlocksAfterAHistoryThatEndsInsideABlock) {
  TempDir dir;
  ShelfCache cache(dir.path(), 1, 2, 4);
  Notes& notes = cache.notes;
  WorkerPool pool;
  const Ids ids = ids_from(10, 200);
  store(notes, ids);
  ASSERT_EQ(block_prefix_reuse(notes, slice(ids, 0, 101), pool), 100u);
  ASSERT_EQ(notes.blocks.size(), 1u);
  // The prompt goes on as before: block 1 is on the shelf and comes back whole.
  EXPECT_EQ(block_prefix_reuse(notes, ids, pool), 192u);
  EXPECT_EQ(notes.blocks.size(), 3u);
  EXPECT_EQ(notes.slot_lists[0], (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_TRUE(slot_holds(notes, 0, 1, ids, 1));
  EXPECT_TRUE(slot_holds(notes, 0, 2, ids, 2));
}

TEST(BlockPrefixReuseWithShelf, NeverUsesARecordWhoseIdsDifferFromThePrompt) {
  TempDir dir;
  const Ids ids = ids_from(300, 4 * 64 + 1);
  {
    ShelfCache first(dir.path(), 1, 1, 4);
    store(first.notes, ids);
  }
  // Another token in block 1's stored ids: its key still matches, its ids do not.
  {
    PositionedFile records =
        PositionedFile::open(dir.path() / kShelfRecordFile, FileAccess::kReadWrite);
    const std::uint64_t record_size = shelf_layout(1, 1, 16).record_size;
    const std::uint8_t other[4] = {1, 0, 0, 0};
    ASSERT_EQ(records.write_at(record_size + 4 * 10, other), 4u);
  }
  ShelfCache cache(dir.path(), 1, 1, 4);
  WorkerPool pool = pool_new(2);
  EXPECT_EQ(block_prefix_reuse(cache.notes, ids, pool), 64u);
  EXPECT_EQ(cache.notes.blocks.size(), 1u);
  EXPECT_EQ(cache.notes.slot_lists[0], (std::vector<std::uint32_t>{0}));
}

TEST(BlockPrefixReuseWithShelf, AShelfReadFailureFailsTheReuse) {
  TempDir dir;
  const Ids ids = ids_from(300, 3 * 64 + 1);
  ShelfCache first(dir.path(), 1, 1, 4);
  store(first.notes, ids);
  ShelfCache cache(dir.path(), 1, 1, 4);
  std::filesystem::resize_file(dir.path() / kShelfRecordFile, 100);
  WorkerPool pool;
  EXPECT_THROW(block_prefix_reuse(cache.notes, ids, pool), EngineFault);
}

TEST(BlockRestore, NeedsAShelfAndAStoredBlockInsideTheCache) {
  WorkerPool pool;
  Notes bare = cache_new(1, 1, 16, 4);
  const RestoreJob job{.layer = 0, .slot = 0, .target = 0};
  EXPECT_NO_THROW(block_restore(bare, {}, pool));
  EXPECT_THROW(block_restore(bare, std::span(&job, 1), pool), EngineFault);

  TempDir dir;
  ShelfCache cache(dir.path(), 1, 1, 4);
  store(cache.notes, ids_from(0, 65));
  const RestoreJob bad[] = {{.layer = 1, .slot = 0, .target = 0},
                            {.layer = 0, .slot = kNoShelfSlot, .target = 0},
                            {.layer = 0, .slot = 0, .target = 5},
                            {.layer = 0, .slot = 1, .target = 0}};
  for (const RestoreJob& b : bad) {
    EXPECT_THROW(block_restore(cache.notes, std::span(&b, 1), pool), EngineFault);
  }
  const RestoreJob into_slot_3{.layer = 0, .slot = 0, .target = 3};
  block_restore(cache.notes, std::span(&into_slot_3, 1), pool);
  EXPECT_TRUE(rows_hold(cache.notes, 0, 192, ids_from(0, 64)));
}

// Seven blocks of constant ids k with unit keys along channel k, in four slots: after memorising,
// every layer holds [0, 4, 5, 6].
class BlockRecallAtLevel : public test::AtLevel {
 protected:
  void SetUp() override {
    AtLevel::SetUp();
    if (IsSkipped()) return;
    cache_ = std::make_unique<ShelfCache>(dir_.path(), 2, 2, slots_);
    store(notes(), ids_, unit);
  }

  Notes& notes() { return cache_->notes; }

  // One query run per head: each head's vectors of 16, then `tail` extra floats.
  static std::vector<float> queries(const std::vector<std::vector<std::vector<float>>>& heads,
                                    std::size_t tail) {
    std::vector<float> out;
    for (const auto& vectors : heads) {
      for (const auto& v : vectors) out.insert(out.end(), v.begin(), v.end());
      out.insert(out.end(), tail, std::numeric_limits<float>::quiet_NaN());
    }
    return out;
  }

  static std::vector<float> along(std::initializer_list<std::pair<std::size_t, float>> parts) {
    std::vector<float> v(16, 0.0F);
    for (const auto& [c, x] : parts) v[c] = x;
    return v;
  }

  void expect_layer(std::size_t layer, const std::vector<std::uint32_t>& list) {
    ASSERT_EQ(notes().slot_lists[layer], list) << "layer " << layer;
    for (std::size_t s = 0; s < list.size(); ++s) {
      EXPECT_TRUE(slot_holds(notes(), layer, s, ids_, list[s], unit)) << "slot " << s;
    }
  }

  std::size_t slots_ = 4;
  Ids ids_ = constant_blocks(7);
  TempDir dir_;
  std::unique_ptr<ShelfCache> cache_;
};

TEST_P(BlockRecallAtLevel, KeepsTheFirstAndNewestAndBringsBackTheBestScored) {
  ASSERT_EQ(notes().slot_lists[1], (std::vector<std::uint32_t>{0, 4, 5, 6}));
  for (const bool workers : {false, true}) {
    WorkerPool pool = workers ? pool_new(3) : WorkerPool();
    SetUp();
    // Both heads point at block 2, then block 1 (bounds 2 and 1 after the 1/√16 scaling); the
    // NaN tails of the runs are shorter than a vector and ignored.
    const auto v = along({{2, 8.0F}, {1, 4.0F}});
    block_recall(notes(), 1, queries({{v}, {v}}, 5), pool, level());
    // Blocks 4 and 5 make way: block 2 (chosen first) takes the higher free slot.
    expect_layer(1, {0, 1, 2, 6});
    expect_layer(0, {0, 4, 5, 6});
    EXPECT_EQ(notes().resident, 4u);

    // Asking again changes nothing: the chosen blocks are resident.
    block_recall(notes(), 1, queries({{v}, {v}}, 0), pool, level());
    expect_layer(1, {0, 1, 2, 6});
  }
}

TEST_P(BlockRecallAtLevel, EqualScoresKeepBlockOrderAndFillFreeSlotsFromTheTop) {
  WorkerPool pool;
  const std::vector<float> zero(16, 0.0F);
  block_recall(notes(), 0, queries({{zero}, {zero}}, 0), pool, level());
  // All totals tie: 0 and 6 first, then 1 and 2; block 1 takes slot 2, block 2 slot 1.
  expect_layer(0, {0, 2, 1, 6});
  expect_layer(1, {0, 4, 5, 6});
}

TEST_P(BlockRecallAtLevel, AddsEveryQueryOfEveryHead) {
  slots_ = 3;
  SetUp();
  ASSERT_EQ(notes().slot_lists[0], (std::vector<std::uint32_t>{0, 5, 6}));
  WorkerPool pool = pool_new(2);
  // Head 0 is sure of block 2; head 1 leans to block 3 and so adds less to it than head 0 to 2.
  const auto sure2 = along({{2, 40.0F}});
  const auto lean3 = along({{3, 8.0F}});
  block_recall(notes(), 0, queries({{sure2}, {lean3}}, 0), pool, level());
  expect_layer(0, {0, 2, 6});

  // With two sure queries on head 1 (and one sure and one without preference on head 0, as every
  // head has a run of the same length), block 3 outweighs block 2.
  SetUp();
  const auto sure3 = along({{3, 40.0F}});
  const auto none = along({});
  block_recall(notes(), 0, queries({{sure2, none}, {sure3, sure3}}, 0), pool, level());
  expect_layer(0, {0, 3, 6});
}

TEST_P(BlockRecallAtLevel, WithTwoSlotsOnlyTheFirstAndNewestStay) {
  slots_ = 2;
  SetUp();
  WorkerPool pool;
  const auto v = along({{2, 40.0F}});
  block_recall(notes(), 0, queries({{v}, {v}}, 0), pool, level());
  expect_layer(0, {0, 6});
}

INSTANTIATE_TEST_SUITE_P(Levels, BlockRecallAtLevel, ::testing::ValuesIn(test::kAllLevels),
                         test::level_param_name);

TEST(BlockRecall, RefusesALayerBeyondTheCache) {
  TempDir dir;
  ShelfCache cache(dir.path(), 2, 1, 2);
  store(cache.notes, ids_from(0, 3 * 64));
  WorkerPool pool;
  EXPECT_NO_THROW(block_recall(cache.notes, 1, std::vector<float>(16, 1.0F), pool, kLevelPlain));
  EXPECT_THROW(block_recall(cache.notes, 2, std::vector<float>(16, 1.0F), pool, kLevelPlain),
               EngineFault);
}

TEST(BlockRecall, RefusesBlocksWithoutTheirSummary) {
  TempDir dir;
  ShelfCache cache(dir.path(), 1, 1, 2);
  store(cache.notes, ids_from(0, 3 * 64));
  cache.notes.blocks[1].summary.clear();
  WorkerPool pool;
  EXPECT_THROW(block_recall(cache.notes, 0, std::vector<float>(16, 1.0F), pool, kLevelPlain),
               EngineFault);
}

}  // namespace
}  // namespace pelko::engine
