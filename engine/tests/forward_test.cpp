/*
 * Compares the engine's forward pass with an f64 reference within a tolerance, and compares engine
 * runs with one another bit for bit. A synthetic model is written to a temporary file, which both
 * the engine and the reference load, so the two see the same weights. Token ids then go through
 * model_forward together with a Notes cache, and model_logits turns the hidden vector it returns
 * into one score per vocabulary entry. The cache carries state from call to call, so a test that
 * wants a cold run makes a new one. The closing tests cover empty and refused input.
 */
#include "pelko/engine/forward.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "levels.hpp"
#include "model_reference.hpp"
#include "pelko/engine/fault.hpp"
#include "pelko/engine/gguf.hpp"
#include "pelko/engine/mem.hpp"
#include "pelko/engine/model.hpp"
#include "pelko/engine/testkit/synthetic_model.hpp"
#include "pelko/engine/testkit/temp_dir.hpp"

namespace pelko::engine {
namespace {

using test::AtLevel;
using testkit::ModelSpec;

// Block slots of the test caches: 256 tokens of context.
constexpr std::size_t kSlots = 4;

// A small model written to a temporary file, loaded by the engine and by the f64 reference.
class SmallModel {
 public:
  explicit SmallModel(const ModelSpec& spec) : spec_(spec), path_(dir_.file("model.gguf")) {
    testkit::synthetic_model(spec).write_file(path_);
  }

  // Opens the file anew on each call, so models with different worker counts or levels can exist
  // side by side. The level is set after model_configure and replaces whatever that chose.
  Model load(std::uint64_t threads, KernelLevel level) const {
    GgufFile file = gguf_open(path_);
    Model model = model_configure(file, threads, kBlockTokens * kSlots);
    model.kernel_level = level;
    return model;
  }

  // An empty cache shaped by the same spec as the model. model_forward refuses a cache of another
  // shape, so a variant that changes head_count_kv needs no further change here.
  Notes notes() const {
    return cache_new(spec_.block_count, spec_.head_count_kv, spec_.key_length, kSlots);
  }

  test::RefModel reference() const {
    GgufFile file = gguf_open(path_);
    return test::RefModel(file, spec_.block_count, spec_.head_count, spec_.head_count_kv,
                          spec_.key_length, spec_.rope_freq_base, spec_.rms_epsilon);
  }

  const ModelSpec& spec() const { return spec_; }

 private:
  // Members are initialised in this order, and path_ is built from dir_, so dir_ has to stay
  // declared before it.
  ModelSpec spec_;
  testkit::TempDir dir_;
  std::filesystem::path path_;
};

// Pseudo-random ids below `vocab`, which must not be zero. The same seed gives the same ids, and a
// shorter prompt is a prefix of a longer one. Seed 1 with a vocabulary of 500 starts with state
// 1015568748, which gives 3967065 after the shift and id 65.
std::vector<std::uint32_t> prompt(std::size_t count, std::uint32_t vocab, std::uint32_t seed) {
  std::vector<std::uint32_t> ids(count);
  std::uint32_t state = seed;
  for (auto& id : ids) {
    state = state * 1664525u + 1013904223u;
    // The low bits of a generator modulo 2^32 repeat after short periods, so the lowest eight are
    // dropped.
    id = (state >> 8) % vocab;
  }
  return ids;
}

// Copies `count` ids from `first` on; first + count must not exceed the size of the list.
std::vector<std::uint32_t> slice(const std::vector<std::uint32_t>& ids, std::size_t first,
                                 std::size_t count) {
  return {ids.begin() + static_cast<std::ptrdiff_t>(first),
          ids.begin() + static_cast<std::ptrdiff_t>(first + count)};
}

// The size of the difference from the reference, relative to the size of the reference (both as
// root mean squares).
double relative_error(const std::vector<float>& got, const std::vector<double>& want) {
  double diff = 0.0;
  double size = 0.0;
  // The sums need no division by the count, as it cancels in the quotient. With want {3, 4} and
  // got {3, 4.5} this gives sqrt(0.25 / 25) = 0.1. `got` must be at least as long as `want`.
  for (std::size_t i = 0; i < want.size(); ++i) {
    const double d = static_cast<double>(got[i]) - want[i];
    diff += d * d;
    size += want[i] * want[i];
  }
  return std::sqrt(diff / size);
}

// Runs the tokens through a fresh cache in calls of the given sizes; returns the logits.
std::vector<float> logits_in_calls(Model& model, Notes notes, const std::vector<std::uint32_t>& ids,
                                   const std::vector<std::size_t>& calls) {
  std::vector<float> hidden;
  std::size_t at = 0;
  for (const std::size_t count : calls) {
    // Only the hidden vector of the last call is kept; the earlier calls matter through what they
    // leave in `notes`.
    hidden = model_forward(model, std::span(ids).subspan(at, count), notes);
    at += count;
  }
  // Call sizes that don't add up to the prompt would compare the logits of different prompts.
  EXPECT_EQ(at, ids.size());
  return model_logits(model, hidden);
}

// 500 is 31 * 16 + 4, so the last row block holds 4 real rows and 12 of padding. The tests repeat
// 500 as a literal for prompts and logit counts, so it has to change there too.
ModelSpec base_spec() {
  ModelSpec spec;
  spec.vocab_size = 500;  // not a multiple of 16: the last row block is part padding
  return spec;
}

// A model to check against the reference. The tolerance is about twice the largest error seen
// over ten prompts at every level: what is left comes from the engine's 16-bit attention weights
// and f32 arithmetic, amplified where an int8 code then rounds the other way.
struct Variant {
  const char* name;
  ModelSpec spec;
  // Exclusive upper bound for relative_error.
  double tolerance;
};

// The position in this list is the variant's key in reference_logits, so the order must be the
// same on each call.
std::vector<Variant> variants() {
  std::vector<Variant> out;
  out.push_back({"all Q8_0", base_spec(), 0.04});
  ModelSpec mixed = base_spec();
  mixed.token_embd_type = kGgmlQ6_K;
  mixed.matrix_types = testkit::common_4bit_types();
  out.push_back({"common 4-bit mix", mixed, 0.03});
  ModelSpec q5 = base_spec();
  q5.token_embd_type = kGgmlQ4_K;
  q5.matrix_types = testkit::uniform_types(kGgmlQ5_0);
  q5.head_count_kv = 1;
  q5.seed = 5;
  out.push_back({"Q5_0 with one key/value head", q5, 0.006});
  return out;
}

// Prompt lengths at which the logits are compared: single tokens, several tokens, across the
// first block and into a second chunk.
constexpr std::size_t kCheckpoints[] = {1, 2, 3, 9, 33, 65, 70};
// No checkpoint may exceed this, since the reference takes slices of a prompt of this length.
constexpr std::size_t kPromptLength = 70;

// The reference logits at every checkpoint, computed once per variant and prompt seed.
const std::vector<std::vector<double>>& reference_logits(std::size_t variant, std::uint32_t seed) {
  // Shared by the runs at different levels, as the reference doesn't depend on the level. Later
  // insertions into a std::map leave references to its entries valid, so the returned reference
  // holds.
  static std::map<std::pair<std::size_t, std::uint32_t>, std::vector<std::vector<double>>> cache;
  auto& logits = cache[{variant, seed}];
  // An empty entry is one that the lookup above has just created.
  if (logits.empty()) {
    const SmallModel small(variants()[variant].spec);
    const test::RefModel ref = small.reference();
    const std::vector<std::uint32_t> ids = prompt(kPromptLength, 500, seed);
    for (const std::size_t upto : kCheckpoints) {
      logits.push_back(ref.logits(ref.hidden(slice(ids, 0, upto))));
    }
  }
  return logits;
}

// Gives the TEST_P cases below the kernel level to run at, through level().
class ForwardAtLevel : public AtLevel {};

TEST_P(ForwardAtLevel, LogitsMatchTheF64Reference) {
  const std::vector<Variant> all = variants();
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].name);
    const SmallModel small(all[i].spec);
    Model model = small.load(4, level());
    for (const std::uint32_t seed : {1u, 2u}) {
      const std::vector<std::uint32_t> ids = prompt(kPromptLength, 500, seed);
      const std::vector<std::vector<double>>& want = reference_logits(i, seed);
      Notes notes = small.notes();
      std::size_t done = 0;
      // The cache lives through the whole loop, so the engine gets only the new tokens: 1, 1, 1,
      // 6, 24, 32 and 5 of them. The reference took the full prefix for each checkpoint, so an
      // error in the stored state shows up here. This needs the checkpoints in ascending order.
      for (std::size_t k = 0; k < std::size(kCheckpoints); ++k) {
        const std::size_t upto = kCheckpoints[k];
        const std::vector<float> got = model_logits(
            model, model_forward(model, std::span(ids).subspan(done, upto - done), notes));
        done = upto;
        // relative_error indexes `got` by the reference's length, so a wrong size has to stop the
        // test first.
        ASSERT_EQ(got.size(), 500u);
        EXPECT_LT(relative_error(got, want[k]), all[i].tolerance)
            << "seed " << seed << ", " << upto << " tokens";
      }
    }
  }
}

TEST_P(ForwardAtLevel, EmbeddingDecodesEveryTypeWithItsOffset) {
  for (const std::uint32_t type : {kGgmlQ8_0, kGgmlQ5_0, kGgmlQ4_K, kGgmlQ6_K}) {
    SCOPED_TRACE(type);
    ModelSpec spec = base_spec();
    spec.block_count = 0;
    spec.token_embd_type = type;
    const SmallModel small(spec);
    Model model = small.load(1, level());
    const test::RefModel ref = small.reference();
    // The first row, the second row of the second block of 16, and the last real row, which shares
    // its block with padding.
    for (const std::uint32_t id : {0u, 17u, 499u}) {
      Notes notes = small.notes();
      const std::vector<std::uint32_t> ids = {id};
      const std::vector<float> hidden = model_forward(model, ids, notes);
      const std::vector<double> want = ref.hidden(ids);
      ASSERT_EQ(hidden.size(), want.size());
      // Without layers the result is the normalised embedding row: only f32 rounding differs.
      EXPECT_LT(relative_error(hidden, want), 1e-6) << id;
    }
  }
}

// Compares bits rather than a tolerance: dividing the work among other numbers of workers may not
// change a single rounding.
TEST_P(ForwardAtLevel, ResultDoesNotDependOnTheWorkerCount) {
  const SmallModel small(base_spec());
  const std::vector<std::uint32_t> ids = prompt(70, 500, 3);
  Model alone = small.load(1, level());
  const std::vector<float> want = logits_in_calls(alone, small.notes(), ids, {70});
  for (const std::uint64_t threads : {2u, 4u, 5u}) {
    Model model = small.load(threads, level());
    EXPECT_EQ(test::bits_of(logits_in_calls(model, small.notes(), ids, {70})), test::bits_of(want))
        << threads;
  }
}

TEST_P(ForwardAtLevel, SplittingAPromptOverCallsGivesTheLogitsOfOneCall) {
  const SmallModel small(base_spec());
  Model model = small.load(4, level());
  const std::vector<std::uint32_t> ids = prompt(65, 500, 5);
  const std::vector<float> whole = logits_in_calls(model, small.notes(), ids, {65});
  // The cuts fall after the first token, inside the first block of 64, exactly at its end, and
  // twice at the start. Each list adds up to 65.
  for (const std::vector<std::size_t>& calls :
       {std::vector<std::size_t>{1, 64}, {30, 35}, {64, 1}, {1, 1, 63}}) {
    EXPECT_EQ(test::bits_of(logits_in_calls(model, small.notes(), ids, calls)),
              test::bits_of(whole))
        << calls.size() << " calls, the first of " << calls[0];
  }
}

TEST_P(ForwardAtLevel, PrefixReuseGivesTheLogitsOfAColdRun) {
  const SmallModel small(base_spec());
  Model model = small.load(4, level());
  // 200 tokens fill three blocks of 64 and 8 slots of a fourth. The longest second prompt has 240
  // tokens and still fits the context of 256.
  const std::vector<std::uint32_t> first = prompt(200, 500, 7);

  struct Case {
    const char* name;
    std::vector<std::uint32_t> second;
    std::uint64_t reused;
  };
  std::vector<std::uint32_t> diverging = slice(first, 0, 70);
  const std::vector<std::uint32_t> tail = prompt(40, 500, 8);
  diverging.insert(diverging.end(), tail.begin(), tail.end());
  std::vector<std::uint32_t> extended = first;
  extended.insert(extended.end(), tail.begin(), tail.end());
  // Repeating the prompt reuses 199 tokens rather than 200, because one token has to run to
  // produce a hidden vector for the logits.
  const std::vector<Case> cases = {
      {"differs at token 70, inside the second of three blocks", diverging, 70},
      {"the same prompt again", first, 199},
      {"the conversation continued", extended, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Notes notes = small.notes();
    model_forward(model, first, notes);
    // The next call passes only the tokens from `reused` on, so the cache must stand at exactly
    // that position afterwards. The position check at the end of the loop confirms it.
    const std::uint64_t reused = block_prefix_reuse(notes, c.second, model.pool);
    ASSERT_EQ(reused, c.reused);
    const std::vector<float> warm =
        model_logits(model, model_forward(model, std::span(c.second).subspan(reused), notes));
    const std::vector<float> cold =
        logits_in_calls(model, small.notes(), c.second, {c.second.size()});
    EXPECT_EQ(test::bits_of(warm), test::bits_of(cold));
    EXPECT_EQ(notes.position, c.second.size());
  }
}

TEST_P(ForwardAtLevel, AModelWithoutLayersEmbedsNormalisesAndProjects) {
  ModelSpec spec = base_spec();
  spec.block_count = 0;
  const SmallModel small(spec);
  Model model = small.load(4, level());
  const std::vector<std::uint32_t> ids = prompt(3, 500, 9);
  const std::vector<float> got = logits_in_calls(model, small.notes(), ids, {3});
  const test::RefModel ref = small.reference();
  // The bound is looser than for the embedding alone, since the projection adds rounding of its
  // own.
  EXPECT_LT(relative_error(got, ref.logits(ref.hidden(ids))), 1e-5);
}

// Without an instantiation the TEST_P cases above would not run.
INSTANTIATE_TEST_SUITE_P(Levels, ForwardAtLevel, ::testing::ValuesIn(test::kAllLevels),
                         test::level_param_name);

TEST(ModelForward, AnEmptyListChangesNothing) {
  const SmallModel small(base_spec());
  Model model = small.load(2, kLevelPlain);
  Notes notes = small.notes();
  model_forward(model, prompt(10, 500, 1), notes);
  // A copy, so that a change to the cache's own history would be noticed.
  const std::vector<std::uint32_t> history = notes.history;
  EXPECT_TRUE(model_forward(model, {}, notes).empty());
  EXPECT_EQ(notes.position, 10u);
  EXPECT_EQ(notes.history, history);
}

TEST(ModelForward, ATokenOutsideTheEmbeddingFailsBeforeAnythingIsStored) {
  const SmallModel small(base_spec());
  Model model = small.load(2, kLevelPlain);
  // 500 lies in the padding of the embedding's last row block; the others beyond it.
  for (const std::uint32_t bad : {500u, 511u, 512u, 0xFFFFFFFFu}) {
    Notes notes = small.notes();
    std::vector<std::uint32_t> ids = prompt(80, 500, 2);
    // Position 70 lies past the first 64 tokens. A check made chunk by chunk would already have
    // stored the first chunk, and the position would not be 0.
    ids[70] = bad;
    EXPECT_THROW(model_forward(model, ids, notes), EngineFault) << bad;
    EXPECT_EQ(notes.position, 0u);
    EXPECT_TRUE(notes.history.empty());
  }
}

TEST(ModelForward, RefusesACacheBuiltForAnotherShape) {
  const SmallModel small(base_spec());
  Model model = small.load(1, kLevelPlain);
  const std::vector<std::uint32_t> ids = {1, 2};
  // The arguments follow the order in notes(): block count, key/value heads, key length, slots.
  // This cache has one key/value head, the next a key length of 32.
  Notes fewer_heads = cache_new(2, 1, 64, kSlots);
  EXPECT_THROW(model_forward(model, ids, fewer_heads), EngineFault);
  Notes narrower = cache_new(2, 2, 32, kSlots);
  EXPECT_THROW(model_forward(model, ids, narrower), EngineFault);
}

TEST(ModelLogits, RefusesAHiddenVectorOfAnotherLength) {
  const SmallModel small(base_spec());
  Model model = small.load(1, kLevelPlain);
  EXPECT_THROW(model_logits(model, std::vector<float>(255, 1.0F)), EngineFault);
  // An empty vector is what model_forward returns for an empty token list, so passing that result
  // on has to fault.
  EXPECT_THROW(model_logits(model, {}), EngineFault);
}

}  // namespace
}  // namespace pelko::engine
