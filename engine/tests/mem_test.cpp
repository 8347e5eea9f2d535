/*
 * Checks the bookkeeping of the block memory with no shelf attached: position, history, block
 * records and slot lists, without writing key or value rows. The helpers feed runs of consecutive
 * token ids, so a cut or merge at the wrong place shows up as a wrong id. Each scenario memorises
 * tokens, then extends, cuts, resets or recalls, and compares the fields that must change
 * together. With nowhere to evict blocks to, block k is expected in slot k of every layer.
 */
#include "pelko/engine/mem.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "pelko/engine/fault.hpp"

namespace pelko::engine {
namespace {

// Two layers, one head of width 16, `slots` block slots.
Notes small_notes(std::size_t slots) { return cache_new(2, 1, 16, slots); }

std::vector<std::uint32_t> ids_from(std::uint32_t first, std::size_t count) {
  std::vector<std::uint32_t> ids(count);
  std::iota(ids.begin(), ids.end(), first);
  return ids;
}

// From an empty memory each full chunk ends on a block boundary: 130 ids go in as 64, 64 and 2.
void memorise_in_chunks(Notes& notes, const std::vector<std::uint32_t>& ids) {
  for (std::size_t at = 0; at < ids.size(); at += kBlockTokens) {
    const std::size_t count = std::min<std::size_t>(kBlockTokens, ids.size() - at);
    block_memorise(notes, std::span(ids).subspan(at, count));
  }
}

std::vector<std::uint32_t> identity(std::size_t count) { return ids_from(0, count); }

TEST(BlockKey, ChainsTheIdsIntoTheState) {
  // The literals pin the key function itself. Shelf records are found again by key after a
  // restart, so a changed result would leave stored blocks unfound.
  EXPECT_EQ(block_key(0, std::vector<std::uint32_t>{1}), 0xca22804f8a02a114ULL);
  EXPECT_EQ(block_key(0, ids_from(0, 64)), 0xc1931b6dadacc368ULL);
  // Key 0 is a possible result, so it does not prove that no key was computed.
  EXPECT_EQ(block_key(0, std::vector<std::uint32_t>{0}), 0u);
  EXPECT_EQ(block_key(7, {}), 7u);
}

TEST(BlockMemorise, CutsCompleteBlocksIntoSlots) {
  Notes notes = small_notes(4);
  const std::vector<std::uint32_t> ids = ids_from(1000, 130);
  memorise_in_chunks(notes, ids);

  EXPECT_EQ(notes.position, 130u);
  EXPECT_EQ(notes.history, ids);
  ASSERT_EQ(notes.blocks.size(), 2u);
  EXPECT_EQ(notes.resident, 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(notes.blocks[k].ids, ids_from(1000 + 64 * k, 64)) << k;
    // Key, shelf slot and summary keep their empty values without a shelf; only the ids are filled
    // in.
    EXPECT_EQ(notes.blocks[k].key, 0u);
    EXPECT_EQ(notes.blocks[k].slot, kNoShelfSlot);
    EXPECT_TRUE(notes.blocks[k].summary.empty());
    EXPECT_TRUE(notes.blocks[k].summary_scales.empty());
  }
  for (const auto& list : notes.slot_lists) EXPECT_EQ(list, identity(2));
}

TEST(BlockMemorise, OneCallMayCompleteSeveralBlocks) {
  Notes notes = small_notes(4);
  block_memorise(notes, ids_from(0, 63));
  EXPECT_TRUE(notes.blocks.empty());
  // 63 + 130 = 193 = 3 × 64 + 1: the first new token completes block 0, the next 128 make two
  // more, and one stays unfinished.
  block_memorise(notes, ids_from(63, 130));
  EXPECT_EQ(notes.position, 193u);
  EXPECT_EQ(notes.blocks.size(), 3u);
  EXPECT_EQ(notes.resident, 3u);
}

TEST(BlockMemorise, ABlockBeyondTheSlotsIsTooLongWithoutAShelf) {
  Notes notes = small_notes(2);
  // 191 = 2 × 64 + 63, so both slots are taken and a single further token completes a third block.
  memorise_in_chunks(notes, ids_from(0, 191));
  EXPECT_EQ(notes.blocks.size(), 2u);

  try {
    block_memorise(notes, std::vector<std::uint32_t>{191});
    FAIL() << "no fault";
  } catch (const EngineFault& fault) {
    EXPECT_EQ(std::string(fault.what()), "too long");
  }
  // The third block's record is already appended; the slots are unchanged.
  EXPECT_EQ(notes.position, 192u);
  EXPECT_EQ(notes.blocks.size(), 3u);
  EXPECT_EQ(notes.resident, 2u);
  for (const auto& list : notes.slot_lists) EXPECT_EQ(list, identity(2));
}

TEST(BlockMemorise, RefusesABlockMemoryWhosePositionDisagreesWithItsHistory) {
  Notes notes = small_notes(2);
  // The history is still empty, and position must equal its length.
  notes.position = 5;
  EXPECT_THROW(block_memorise(notes, std::vector<std::uint32_t>{1}), EngineFault);
}

TEST(BlockPrefixReuse, ReusesTheCommonPrefixButNeverTheLastPromptToken) {
  struct Case {
    const char* name;
    std::size_t memorised;  // tokens 0, 1, 2, ... in the cache
    std::vector<std::uint32_t> prompt;
    // The common prefix, capped at the prompt length minus one so that a token is left to process;
    // an empty prompt gives 0.
    std::uint64_t reused;
    // Complete blocks left after the cut, reused / 64 rounded down: 149 gives 2.
    std::size_t blocks;
  };
  std::vector<std::uint32_t> extended = ids_from(0, 100);
  extended.insert(extended.end(), {7, 7, 7});
  // The cut at 70 falls inside complete block 1, whose first six tokens become the unfinished
  // rows.
  std::vector<std::uint32_t> diverging = ids_from(0, 70);
  diverging.insert(diverging.end(), {9, 9});
  std::vector<std::uint32_t> at_boundary = ids_from(0, 128);
  at_boundary.push_back(5);

  const std::vector<Case> cases = {
      {"identical prompt", 100, ids_from(0, 100), 99, 1},
      {"extension of the conversation", 100, extended, 100, 1},
      {"differs at token 70 with three blocks", 200, diverging, 70, 1},
      {"differs right after two blocks", 200,
       [] {
         std::vector<std::uint32_t> p = ids_from(0, 128);
         p.push_back(4000);
         return p;
       }(),
       128, 2},
      {"identical up to a block boundary", 128, at_boundary, 128, 2},
      {"one-token prompt", 100, {0}, 0, 0},
      {"differs at the first token", 100, {5, 6, 7}, 0, 0},
      {"empty prompt", 100, {}, 0, 0},
      {"shorter prompt inside the history", 200, ids_from(0, 150), 149, 2},
  };
  WorkerPool pool;
  for (const Case& c : cases) {
    // Reuse cuts the memory in place, so each case needs a new one.
    Notes notes = small_notes(4);
    memorise_in_chunks(notes, ids_from(0, c.memorised));
    const std::uint64_t r = block_prefix_reuse(notes, c.prompt, pool);
    EXPECT_EQ(r, c.reused) << c.name;
    EXPECT_EQ(notes.position, r) << c.name;
    EXPECT_EQ(notes.history, std::vector<std::uint32_t>(c.prompt.begin(), c.prompt.begin() + r))
        << c.name;
    EXPECT_EQ(notes.blocks.size(), c.blocks) << c.name;
    EXPECT_EQ(notes.resident, c.blocks) << c.name;
    for (const auto& list : notes.slot_lists) EXPECT_EQ(list, identity(c.blocks)) << c.name;
  }
}

TEST(BlockPrefixReuse, ACutHistoryGrowsAgainFromThePrefix) {
  Notes notes = small_notes(4);
  WorkerPool pool;
  memorise_in_chunks(notes, ids_from(0, 200));
  std::vector<std::uint32_t> prompt = ids_from(0, 70);
  prompt.push_back(9);
  ASSERT_EQ(block_prefix_reuse(notes, prompt, pool), 70u);
  // The next chunk's first token goes to row 64 × resident + (position − 64 × blocks) = 70.
  EXPECT_EQ(kBlockTokens * notes.resident + (notes.position - kBlockTokens * notes.blocks.size()),
            70u);

  // Six tokens of block 1 survived the cut, so 58 of these 60 complete it and two start the next
  // block.
  block_memorise(notes, ids_from(500, 60));
  EXPECT_EQ(notes.position, 130u);
  ASSERT_EQ(notes.blocks.size(), 2u);
  std::vector<std::uint32_t> second = ids_from(64, 6);
  const std::vector<std::uint32_t> fresh = ids_from(500, 58);
  second.insert(second.end(), fresh.begin(), fresh.end());
  EXPECT_EQ(notes.blocks[1].ids, second);
}

TEST(BlockReset, ForgetsEverythingSoThatNothingIsReused) {
  Notes notes = small_notes(4);
  WorkerPool pool;
  memorise_in_chunks(notes, ids_from(0, 150));
  block_reset(notes);
  EXPECT_EQ(notes.position, 0u);
  EXPECT_TRUE(notes.history.empty());
  EXPECT_TRUE(notes.blocks.empty());
  EXPECT_EQ(notes.resident, 0u);
  // The lists themselves remain, one per layer; only their contents go.
  ASSERT_EQ(notes.slot_lists.size(), 2u);
  for (const auto& list : notes.slot_lists) EXPECT_TRUE(list.empty());
  // With the history kept, this prompt would reuse 149 tokens.
  EXPECT_EQ(block_prefix_reuse(notes, ids_from(0, 150), pool), 0u);
}

TEST(BlockRecall, DoesNothingWhileTheBlocksFitTheSlots) {
  Notes notes = small_notes(2);
  WorkerPool pool;
  // 150 tokens complete two blocks, exactly the number of slots. They have no summaries, so recall
  // must return before it scores them.
  memorise_in_chunks(notes, ids_from(0, 150));
  const std::vector<float> queries(64, 1.0F);
  block_recall(notes, 1, queries, pool, kLevelPlain);
  EXPECT_EQ(notes.resident, 2u);
  for (const auto& list : notes.slot_lists) EXPECT_EQ(list, identity(2));
}

}  // namespace
}  // namespace pelko::engine
