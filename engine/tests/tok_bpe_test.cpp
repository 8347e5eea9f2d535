/*
 * Checks the byte-pair encoder against a slow but plain version of the same rule, on random
 * vocabularies and random text. Both start from one token per byte and join the adjacent pair of
 * lowest rank until no pair has a rule. Two smaller tests fix the order of equal ranks and the
 * behaviour of the merge table.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pelko/engine/tok.hpp"

namespace pelko::engine {
namespace {

// The rule written as plainly as possible: rescan every adjacent pair after each merge.
std::vector<std::uint32_t> reference_bpe(const Tokenizer& t, std::string_view piece) {
  std::vector<std::uint32_t> ids;
  for (unsigned char b : piece) ids.push_back(t.byte_table[b]);
  for (;;) {
    const MergeRule* best = nullptr;
    std::size_t at = 0;
    // Writing k + 1 < size, not k < size − 1, keeps the empty piece out of the loop, where size −
    // 1 would wrap.
    for (std::size_t k = 0; k + 1 < ids.size(); ++k) {
      const MergeRule* rule = t.merges.find(ids[k], ids[k + 1]);
      // The strict comparison keeps the first pair found among equal ranks, so the leftmost one
      // merges first.
      if (rule != nullptr && (best == nullptr || rule->rank < best->rank)) {
        best = rule;
        at = k;
      }
    }
    if (best == nullptr) return ids;
    ids[at] = best->merged;
    ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  }
}

// A vocabulary over the bytes 'a'..'d' with random merges of existing tokens.
Tokenizer random_tokenizer(std::mt19937& rng, int merge_count) {
  Tokenizer t;
  for (int b = 0; b < 256; ++b) {
    // Byte b is token b, so merged tokens start at id 256.
    t.byte_table[b] = static_cast<std::uint32_t>(b);
    t.decode.emplace_back(1, static_cast<char>(b));
  }
  std::uniform_int_distribution<int> letter('a', 'd');
  for (int r = 0; r < merge_count; ++r) {
    std::uniform_int_distribution<std::size_t> pick(0, t.decode.size() - 1);
    std::uint32_t left = static_cast<std::uint32_t>(pick(rng));
    std::uint32_t right = static_cast<std::uint32_t>(pick(rng));
    // A byte token is swapped for one of the four letters, since a merge with another byte could
    // not apply to the test text. Merged ids are kept, which builds longer tokens. A pair drawn
    // twice replaces its earlier rule.
    if (left < 256) left = static_cast<std::uint32_t>(letter(rng));
    if (right < 256) right = static_cast<std::uint32_t>(letter(rng));
    const auto merged = static_cast<std::uint32_t>(t.decode.size());
    t.decode.push_back(t.decode[left] + t.decode[right]);
    t.merges.insert(left, right, {static_cast<std::uint32_t>(r), merged});
  }
  return t;
}

TEST(BpeEncodePiece, MatchesTheRescanRuleOnRandomVocabularies) {
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    const Tokenizer t = random_tokenizer(rng, 60);
    std::uniform_int_distribution<int> letter('a', 'd');
    std::uniform_int_distribution<int> length(0, 40);
    for (int i = 0; i < 50; ++i) {
      std::string piece(static_cast<std::size_t>(length(rng)), 'a');
      for (char& ch : piece) ch = static_cast<char>(letter(rng));
      std::vector<std::uint32_t> ids;
      bpe_encode_piece(t, piece, ids);
      ASSERT_EQ(ids, reference_bpe(t, piece)) << piece;
      std::string joined;
      for (auto id : ids) joined += t.decode[id];
      ASSERT_EQ(joined, piece);
    }
  }
}

TEST(BpeEncodePiece, EqualRanksMergeLeftmostFirst) {
  Tokenizer t;
  for (int b = 0; b < 256; ++b) t.byte_table[b] = static_cast<std::uint32_t>(b);
  // In "aaa" the pairs at 0 and 1 share one rule. Taking the left one gives 300, a; the right one
  // would give a, 300.
  t.merges.insert('a', 'a', {0, 300});
  std::vector<std::uint32_t> ids;
  bpe_encode_piece(t, "aaa", ids);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{300, 'a'}));
  ids.clear();
  bpe_encode_piece(t, "aaaaa", ids);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{300, 300, 'a'}));
}

TEST(MergeTable, LaterInsertReplacesAndMissesAreNull) {
  MergeTable table;
  EXPECT_EQ(table.find(1, 2), nullptr);
  for (std::uint32_t i = 0; i < 1000; ++i) table.insert(i, i + 1, {i, i + 5000});
  table.insert(3, 4, {77, 88});
  ASSERT_NE(table.find(3, 4), nullptr);
  EXPECT_EQ(table.find(3, 4)->rank, 77u);
  EXPECT_EQ(table.find(999, 1000)->merged, 5999u);
  // The order of a pair matters: (3, 4) is stored, (4, 3) is not. Inserting (3, 4) again also
  // leaves the size at 1000.
  EXPECT_EQ(table.find(4, 3), nullptr);
  EXPECT_EQ(table.size(), 1000u);
}

}  // namespace
}  // namespace pelko::engine
