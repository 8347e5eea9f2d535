// A long conversation through the forward pass on a cache of four block slots with a shelf:
// blocks are evicted, recalled and restored while tokens are generated.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "levels.hpp"
#include "pelko/engine/fault.hpp"
#include "pelko/engine/forward.hpp"
#include "pelko/engine/gguf.hpp"
#include "pelko/engine/mem.hpp"
#include "pelko/engine/model.hpp"
#include "pelko/engine/shelf.hpp"
#include "pelko/engine/testkit/synthetic_model.hpp"
#include "pelko/engine/testkit/temp_dir.hpp"

namespace pelko::engine {
namespace {

using Ids = std::vector<std::uint32_t>;

constexpr std::size_t kSlots = 4;  // 256 tokens in the slots; the model's context stays 4096
constexpr std::uint64_t kVocab = 500;

testkit::ModelSpec small_spec() {
  testkit::ModelSpec spec;
  spec.embedding_length = 128;
  spec.head_count = 2;
  spec.head_count_kv = 2;
  spec.key_length = 64;
  spec.feed_forward_length = 256;
  spec.vocab_size = kVocab;
  spec.seed = 11;
  return spec;
}

Ids some_tokens(std::size_t count, std::uint32_t seed) {
  Ids ids(count);
  std::uint32_t state = seed;
  for (auto& id : ids) {
    state = state * 1664525u + 1013904223u;
    id = (state >> 8) % kVocab;
  }
  return ids;
}

Ids joined(std::initializer_list<Ids> parts) {
  Ids out;
  for (const Ids& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Ids first(const Ids& ids, std::size_t count) {
  return {ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(count)};
}

std::uint32_t greedy(const std::vector<float>& logits) {
  return static_cast<std::uint32_t>(std::max_element(logits.begin(), logits.end()) -
                                    logits.begin());
}

// What a run showed of the block memory's work.
struct Seen {
  bool evicted = false;   // a block took the slot of an older one
  bool recalled = false;  // a slot changed while no block completed
};

class Conversation {
 public:
  Conversation() : path_(dir_.file("model.gguf")) {
    testkit::synthetic_model(small_spec()).write_file(path_);
    GgufFile file = gguf_open(path_);
    model_ = model_configure(file, 2, 4096);
  }

  Model& model() { return model_; }

  Notes notes() const {
    const testkit::ModelSpec spec = small_spec();
    return cache_new(spec.block_count, spec.head_count_kv, spec.key_length, kSlots);
  }

  Notes notes_with_shelf() {
    Notes notes = this->notes();
    notes_attach_shelf(notes, dir_.path() / "shelf");
    return notes;
  }

  // As the generation loop runs a prompt: reuse what the cache holds, run the rest, then take
  // `count` greedy tokens into `answer`, each run through the model in turn (so that a failure
  // leaves the tokens taken before it). Returns the number of prompt tokens reused.
  std::uint64_t say(Notes& notes, const Ids& prompt, std::size_t count, Ids& answer,
                    Seen* seen = nullptr) {
    const std::uint64_t reused = block_prefix_reuse(notes, prompt, model_.pool);
    std::vector<float> hidden = model_forward(model_, std::span(prompt).subspan(reused), notes);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t token = greedy(model_logits(model_, hidden));
      answer.push_back(token);
      const std::size_t blocks = notes.blocks.size();
      const auto lists = notes.slot_lists;
      hidden = model_forward(model_, std::span(&token, 1), notes);
      if (seen == nullptr) continue;
      if (notes.blocks.size() > blocks && blocks >= kSlots) seen->evicted = true;
      if (notes.blocks.size() == blocks && notes.slot_lists != lists) seen->recalled = true;
    }
    return reused;
  }

  Ids say(Notes& notes, const Ids& prompt, std::size_t count, Seen* seen = nullptr) {
    Ids answer;
    say(notes, prompt, count, answer, seen);
    return answer;
  }

  // The logits after `prompt`, reusing what `notes` holds of it; `reused` receives how much.
  std::vector<float> next_logits(Notes& notes, const Ids& prompt, std::uint64_t& reused) {
    reused = block_prefix_reuse(notes, prompt, model_.pool);
    return model_logits(model_, model_forward(model_, std::span(prompt).subspan(reused), notes));
  }

  // The same through a fresh cache without a shelf.
  std::vector<float> cold_logits(const Ids& prompt) {
    Notes cold = notes();
    std::uint64_t reused = 0;
    return next_logits(cold, prompt, reused);
  }

 private:
  testkit::TempDir dir_;
  std::filesystem::path path_;
  Model model_;
};

TEST(ShelfConversation, GivesTheAnswerOfAPlainCacheWhileTheBlocksFit) {
  Conversation talk;
  Notes plain = talk.notes();
  Notes shelved = talk.notes_with_shelf();
  const Ids prompt = some_tokens(100, 1);

  const Ids answer = talk.say(plain, prompt, 200);
  EXPECT_EQ(talk.say(shelved, prompt, 200), answer);
  EXPECT_EQ(shelved.shelf->next_slot, 4u);

  // The plain cache fails when its fifth block completes, at token 320; the shelf stores that
  // block and answers on, with the same tokens up to there.
  Ids plain_more;
  try {
    talk.say(plain, Ids(plain.history), 40, plain_more);
    ADD_FAILURE() << "the plain cache took a fifth block";
  } catch (const EngineFault& fault) {
    EXPECT_EQ(std::string(fault.what()), "too long");
  }
  ASSERT_EQ(plain_more.size(), 20u);
  const Ids shelved_more = talk.say(shelved, Ids(shelved.history), 40);
  EXPECT_EQ(first(shelved_more, 20), plain_more);
  EXPECT_EQ(shelved.blocks.size(), 5u);
  EXPECT_EQ(shelved.resident, kSlots);
}

TEST(ShelfConversation, ALongConversationEvictsRecallsAndRestoresBlocks) {
  Conversation talk;
  Notes notes = talk.notes_with_shelf();
  Seen seen;
  const Ids turn1 = some_tokens(100, 2);
  const Ids answer1 = talk.say(notes, turn1, 300, &seen);
  const Ids turn2 = joined({turn1, answer1, some_tokens(40, 3)});
  const Ids answer2 = talk.say(notes, turn2, 300, &seen);
  ASSERT_EQ(notes.position, turn2.size() + 300);

  EXPECT_EQ(notes.blocks.size(), notes.position / 64);
  EXPECT_GT(notes.blocks.size(), 2 * kSlots);
  EXPECT_EQ(notes.resident, kSlots);
  EXPECT_TRUE(seen.evicted);
  EXPECT_TRUE(seen.recalled);
  EXPECT_EQ(notes.shelf->next_slot, notes.blocks.size());
  for (const auto& list : notes.slot_lists) {
    ASSERT_EQ(list.size(), kSlots);
    EXPECT_EQ(list.front(), 0u);  // the start of the context is never given up
  }

  // An earlier turn edited: the evicted slots are cut back and the blocks before the edit come
  // back from the shelf, giving what a fresh cache computes.
  const Ids edited = joined({first(turn2, 150), some_tokens(30, 4)});
  std::uint64_t reused = 0;
  const std::vector<float> warm = talk.next_logits(notes, edited, reused);
  EXPECT_EQ(reused, 150u);
  EXPECT_EQ(notes.blocks.size(), 2u);
  EXPECT_EQ(test::bits_of(warm), test::bits_of(talk.cold_logits(edited)));

  // And the conversation keeps going from there, past the slots again.
  const Ids answer3 = talk.say(notes, joined({edited, some_tokens(5, 5)}), 200);
  EXPECT_EQ(answer3.size(), 200u);
  EXPECT_GT(notes.blocks.size(), kSlots);
}

TEST(ShelfConversation, AFreshCacheOnTheSameShelfTakesTheStoredBlocks) {
  Conversation talk;
  const Ids turn1 = some_tokens(100, 6);
  Ids answer;
  {
    Notes notes = talk.notes_with_shelf();
    answer = talk.say(notes, turn1, 200);
  }
  // Another start, as after a restart of the engine: the conversation goes on from the shelf.
  Notes notes = talk.notes_with_shelf();
  const Ids turn2 = joined({turn1, answer, some_tokens(10, 7)});
  std::uint64_t reused = 0;
  const std::vector<float> warm = talk.next_logits(notes, turn2, reused);
  EXPECT_EQ(reused, 256u);
  EXPECT_EQ(notes.blocks.size(), 4u);
  EXPECT_EQ(test::bits_of(warm), test::bits_of(talk.cold_logits(turn2)));
}

}  // namespace
}  // namespace pelko::engine
