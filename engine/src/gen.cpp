#include "gen.hpp"

#include <algorithm>
#include <chrono>
#include <variant>
#include <vector>

#include "pelko/engine/fault.hpp"
#include "pelko/engine/forward.hpp"
#include "pelko/engine/mem.hpp"
#include "pelko/engine/model.hpp"
#include "pelko/engine/notes.hpp"
#include "pelko/engine/tok.hpp"

namespace pelko::engine {
namespace {

using Clock = std::chrono::steady_clock;

// Tokens the grammar path tries, best first, before it searches the rest of the vocabulary.
constexpr std::size_t kGrammarFirstPass = 512;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

bool contains(const std::vector<std::uint32_t>& ids, std::uint32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::optional<std::uint32_t> special_id(const Tokenizer& tokenizer, std::string_view text) {
  for (const auto& [special, id] : tokenizer.specials) {
    if (special == text) return id;
  }
  return std::nullopt;
}

struct Rejected {};
struct IsEnd {};
using TryResult = std::variant<Rejected, IsEnd, GrammarState>;

// What the grammar makes of one candidate token.
struct GrammarContext {
  const Grammar& grammar;
  const GrammarState& state;
  const Tokenizer& tokenizer;
  const std::vector<std::uint32_t>& end_ids;
  const std::vector<std::uint32_t>& special_ids;
};

TryResult grammar_try_token(const GrammarContext& c, std::uint32_t id) {
  if (contains(c.end_ids, id)) {
    if (grammar_complete(c.state)) return IsEnd{};
    return Rejected{};
  }
  if (contains(c.special_ids, id)) return Rejected{};
  if (id >= c.tokenizer.decode.size()) engine_fail("token id outside the vocabulary");
  const std::string& bytes = c.tokenizer.decode[id];
  if (bytes.empty()) return Rejected{};
  auto next = grammar_advance(c.grammar, c.state,
                              {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  if (!next) return Rejected{};
  return std::move(*next);
}

struct Choice {
  std::uint32_t id;
  TryResult outcome;
};

// The ids that grammar states met by the fallback allow, so that a state which comes back (a run
// of white space, say) costs a pass over its short list instead of over the vocabulary.
class AllowedIds {
 public:
  // The allowed ids of the context's state, or nullptr when it allows too many to keep.
  const std::vector<std::uint32_t>* of(const GrammarContext& c, std::size_t vocabulary) {
    for (const Entry& e : entries_) {
      if (e.state == c.state) return e.too_many ? nullptr : &e.ids;
    }
    if (entries_.size() == kMaxStates) entries_.erase(entries_.begin());
    Entry& e = entries_.emplace_back(Entry{c.state, {}, false});
    for (std::uint32_t id = 0; id < vocabulary && !e.too_many; ++id) {
      if (std::holds_alternative<Rejected>(grammar_try_token(c, id))) continue;
      e.ids.push_back(id);
      e.too_many = e.ids.size() > kMaxIds;
    }
    if (e.too_many) e.ids = {};
    return e.too_many ? nullptr : &e.ids;
  }

 private:
  static constexpr std::size_t kMaxStates = 32;
  static constexpr std::size_t kMaxIds = 4096;
  struct Entry {
    GrammarState state;
    std::vector<std::uint32_t> ids;
    bool too_many;
  };
  std::vector<Entry> entries_;
};

// The allowed id with the largest logit, or nullopt when the grammar allows none. The best few
// hundred ids are tried in order first. When all are refused, the best of the state's allowed ids
// is taken from the memo, or else one pass over the rest keeps the best allowed id, trying only
// ids that rank above the best found so far. Either gives the id that trying the remaining ids in
// sorted order would, without the sort.
std::optional<Choice> choose_under_grammar(std::span<const float> logits, const GrammarContext& c,
                                           AllowedIds& memo) {
  const std::size_t first = std::min(logits.size(), kGrammarFirstPass);
  const std::vector<std::uint32_t> head = top_ids(logits, first);
  for (std::uint32_t id : head) {
    TryResult outcome = grammar_try_token(c, id);
    if (!std::holds_alternative<Rejected>(outcome)) return Choice{id, std::move(outcome)};
  }
  if (head.size() == logits.size()) return std::nullopt;

  if (const std::vector<std::uint32_t>* allowed = memo.of(c, logits.size())) {
    if (allowed->empty()) return std::nullopt;
    const std::uint32_t best =
        *std::max_element(allowed->begin(), allowed->end(), [&](std::uint32_t a, std::uint32_t b) {
          return rank_word(logits, a) < rank_word(logits, b);
        });
    return Choice{best, grammar_try_token(c, best)};
  }
  const std::uint64_t tried_from = rank_word(logits, head.back());
  std::optional<Choice> best;
  std::uint64_t best_word = 0;
  for (std::uint32_t id = 0; id < logits.size(); ++id) {
    const std::uint64_t word = rank_word(logits, id);
    if (word >= tried_from || (best && word <= best_word)) continue;
    TryResult outcome = grammar_try_token(c, id);
    if (std::holds_alternative<Rejected>(outcome)) continue;
    best = Choice{id, std::move(outcome)};
    best_word = word;
  }
  return best;
}

}  // namespace

LoopResult generate_loop(Model& model, const Tokenizer& tokenizer, Notes& notes,
                         std::string_view prompt, const SamplingSettings& settings) {
  const auto t0 = Clock::now();
  const std::vector<std::uint32_t> ids = tokenize(tokenizer, prompt);
  if (ids.empty()) engine_fail("the prompt gives no tokens");
  const std::uint64_t reused = block_prefix_reuse(notes, ids, model.pool);
  std::vector<float> hidden =
      model_forward(model, std::span(ids).subspan(static_cast<std::size_t>(reused)), notes);

  LoopResult result;
  const auto t2 = Clock::now();
  result.ms_read = ms_between(t0, t2);
  result.read = ids.size() - reused;

  std::vector<std::uint32_t> end_ids;
  for (std::string_view name : {"<|im_end|>", "<|endoftext|>"}) {
    if (auto id = special_id(tokenizer, name)) end_ids.push_back(*id);
  }
  std::vector<std::uint32_t> special_ids;
  for (const auto& special : tokenizer.specials) special_ids.push_back(special.second);
  std::vector<std::uint32_t> all_ids = ids;
  std::uint64_t rng = settings.seed == 0 ? 1 : settings.seed;
  std::optional<GrammarState> state;
  AllowedIds allowed;
  if (settings.grammar) state = grammar_initial_state(*settings.grammar);
  const SamplerSettings& sampler = settings.sampler;

  auto finish = [&](std::string_view reason) {
    result.reason = reason;
    result.ms_write = ms_between(t2, Clock::now());
    return std::move(result);
  };
  if (settings.max_tokens == 0) return finish("length");

  for (;;) {
    if (notes.position + 1 >= model.context_limit) return finish("context");
    if (settings.stop && settings.stop->load(std::memory_order_relaxed)) return finish("stopped");
    std::vector<float> logits = model_logits(model, hidden);
    if (logits.empty()) engine_fail("the model gave no logits");
    if (!(sampler.repeat_penalty == 1.0f)) {
      apply_repeat_penalty(logits, all_ids, sampler.penalty_window, sampler.repeat_penalty);
    }

    std::uint32_t id;
    if (settings.grammar) {
      const GrammarContext context{*settings.grammar, *state, tokenizer, end_ids, special_ids};
      std::optional<Choice> choice = choose_under_grammar(logits, context, allowed);
      if (!choice) return finish("grammar");
      if (std::holds_alternative<IsEnd>(choice->outcome)) return finish("end");
      state = std::move(std::get<GrammarState>(choice->outcome));
      id = choice->id;
    } else if (sampler.temperature <= 0.0f) {
      id = choose_greedy(logits);
    } else {
      id = choose_sampled(logits, sampler, rng);
    }
    if (contains(end_ids, id)) return finish("end");

    if (id >= tokenizer.decode.size()) engine_fail("token id outside the vocabulary");
    result.text += tokenizer.decode[id];
    all_ids.push_back(id);
    const std::uint32_t step[] = {id};
    hidden = model_forward(model, step, notes);
    ++result.wrote;
    if (result.wrote >= settings.max_tokens) return finish("length");
  }
}

}  // namespace pelko::engine
