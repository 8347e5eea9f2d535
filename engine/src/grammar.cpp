// Following an answer through a compiled grammar, byte by byte, with a lazily built automaton.
#include "pelko/engine/grammar.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <unordered_map>
#include <utility>

#include "grammar_rules.hpp"

namespace pelko::engine {

namespace {

// Bytes in the UTF-8 sequence that starts with `lead`, or 0 when it starts none.
int sequence_length(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC0 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  return 0;
}

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// The second bytes that can follow a lead byte in a valid sequence: narrower after E0 (no
// overlong form), ED (no surrogate), F0 (no overlong form) and F4 (nothing above U+10FFFF).
std::pair<std::uint8_t, std::uint8_t> second_byte_range(std::uint8_t lead) {
  switch (lead) {
    case 0xE0:
      return {0xA0, 0xBF};
    case 0xED:
      return {0x80, 0x9F};
    case 0xF0:
      return {0x90, 0xBF};
    case 0xF4:
      return {0x80, 0x8F};
    default:
      return {0x80, 0xBF};
  }
}

// The character of a complete sequence whose bytes after the lead are continuation bytes, or
// nullopt for overlong forms, surrogates and values above U+10FFFF.
std::optional<std::uint32_t> decode_sequence(const std::uint8_t* b, int length) {
  static constexpr std::uint32_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  std::uint32_t c = b[0] & kLeadMask[length];
  for (int i = 1; i < length; ++i) c = (c << 6) | (b[i] & 0x3F);
  if (c < kSmallest[length] || !is_scalar_value(c)) return std::nullopt;
  return c;
}

bool in_ranges(const std::vector<CharRange>& ranges, std::uint32_t c) {
  for (const CharRange& r : ranges) {
    if (r.lo <= c && c <= r.hi) return true;
  }
  return false;
}

bool takes(const Chars& chars, std::uint32_t c) {
  return in_ranges(chars.ranges, c) != chars.negated;
}

// Whether the node could take some character in lo … hi.
bool could_take(const Chars& chars, std::uint32_t lo, std::uint32_t hi) {
  if (!chars.negated) {
    return std::ranges::any_of(
        chars.ranges, [&](const CharRange& r) { return r.lo <= r.hi && r.lo <= hi && lo <= r.hi; });
  }
  return std::ranges::none_of(chars.ranges,
                              [&](const CharRange& r) { return r.lo <= lo && hi <= r.hi; });
}

}  // namespace

// A lazily built automaton over bytes. Each automaton state is a set of positions with the
// pending bytes of an unfinished character; its 256 transitions are computed on first use with
// the character rules of grammar_advance, so following a token usually costs one table lookup
// per byte. The table is bounded: when it is full it starts again empty.
class GrammarCache {
 public:
  GrammarState initial(const std::vector<GrammarNode>& nodes, std::uint32_t start) {
    std::vector<std::uint32_t> positions;
    closure(nodes, std::span(&start, 1), positions);
    return make_state(entry(nodes, positions, {}));
  }

  std::optional<GrammarState> advance(const std::vector<GrammarNode>& nodes,
                                      const GrammarState& state,
                                      std::span<const std::uint8_t> token) {
    std::int32_t id =
        state.table_ == table_ ? state.row_ : entry(nodes, state.positions(), state.pending());
    if (id != kDead) id = walk(nodes, id, token);
    if (id == kDead || !can_end(nodes, id)) return std::nullopt;
    return make_state(id);
  }

  std::size_t bytes() const { return bytes_; }

  void closure(const std::vector<GrammarNode>& nodes, std::span<const std::uint32_t> seeds,
               std::vector<std::uint32_t>& out) {
    if (marks_.size() != nodes.size()) {
      marks_.assign(nodes.size(), 0);
      mark_ = 0;
    }
    if (++mark_ == 0) {
      std::ranges::fill(marks_, 0);
      mark_ = 1;
    }
    stack_.assign(seeds.begin(), seeds.end());
    out.clear();
    while (!stack_.empty()) {
      const std::uint32_t i = stack_.back();
      stack_.pop_back();
      if (i >= nodes.size() || marks_[i] == mark_) continue;
      marks_[i] = mark_;
      if (const auto* split = std::get_if<Split>(&nodes[i])) {
        stack_.push_back(split->second);
        stack_.push_back(split->first);
      } else {
        out.push_back(i);
      }
    }
    std::ranges::sort(out);
  }

 private:
  static constexpr std::int32_t kUnknown = -1;
  static constexpr std::int32_t kDead = -2;
  static constexpr std::size_t kMaxStates = 16384;

  struct DfaState {
    std::uint32_t first = 0;  // positions are pool_[first … first + count)
    std::uint32_t count = 0;
    std::array<std::uint8_t, 3> pending{};
    std::uint8_t pending_length = 0;
    std::int8_t can_end = -1;  // unknown until asked
  };
  // What one state costs beside its positions: its record, its row of transitions and the
  // index entry (an estimate of the map's node).
  static constexpr std::size_t kStateBytes = sizeof(DfaState) + 256 * sizeof(std::int32_t) + 64;

  // Every table of every grammar gets its own number, so a state never finds its row in a
  // table that did not make it.
  static std::uint64_t next_table_number() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
  }

  GrammarState make_state(std::int32_t id) const {
    const DfaState& s = states_[id];
    GrammarState state;
    const auto first = pool_.begin() + s.first;
    state.count_ = s.count;
    if (s.count <= GrammarState::kInline) {
      std::copy_n(first, s.count, state.inline_.begin());
    } else {
      state.spilled_.assign(first, first + s.count);
    }
    state.pending_ = s.pending;
    state.pending_length_ = s.pending_length;
    state.table_ = table_;
    state.row_ = id;
    return state;
  }

  // The automaton state of a state that this table does not hold (it comes from an earlier
  // table or another copy of the grammar), or kDead when its positions do not fit the grammar.
  // The last one asked for is remembered, since a sampler tries many tokens from one state.
  std::int32_t entry(const std::vector<GrammarNode>& nodes,
                     std::span<const std::uint32_t> positions,
                     std::span<const std::uint8_t> pending) {
    if (remembered_ != kDead && std::ranges::equal(positions, remembered_positions_) &&
        std::ranges::equal(pending, remembered_pending_)) {
      return remembered_;
    }
    for (std::size_t i = 0; i < positions.size(); ++i) {
      const std::uint32_t p = positions[i];
      if (p >= nodes.size() || std::holds_alternative<Split>(nodes[p]) ||
          (i > 0 && positions[i - 1] >= p)) {
        return kDead;
      }
    }
    std::int32_t id = intern(positions, {});
    if (!pending.empty()) id = walk(nodes, id, pending);
    remembered_ = id;
    remembered_positions_.assign(positions.begin(), positions.end());
    remembered_pending_.assign(pending.begin(), pending.end());
    return id;
  }

  // Empties the full table, keeping only the state in use; returns its new id.
  std::int32_t restart(std::int32_t id) {
    const DfaState s = states_[id];
    positions_.assign(pool_.begin() + s.first, pool_.begin() + s.first + s.count);
    states_.clear();
    pool_.clear();
    transitions_.clear();
    index_.clear();
    bytes_ = 0;
    table_ = next_table_number();
    remembered_ = kDead;
    return intern(positions_, std::span(s.pending.data(), s.pending_length));
  }

  std::int32_t intern(std::span<const std::uint32_t> positions,
                      std::span<const std::uint8_t> pending) {
    key_.assign(reinterpret_cast<const char*>(positions.data()),
                positions.size() * sizeof(std::uint32_t));
    key_.append(reinterpret_cast<const char*>(pending.data()), pending.size());
    key_.push_back(static_cast<char>(pending.size()));
    const auto [it, inserted] = index_.try_emplace(key_, static_cast<std::int32_t>(states_.size()));
    if (!inserted) return it->second;
    DfaState s;
    s.first = static_cast<std::uint32_t>(pool_.size());
    s.count = static_cast<std::uint32_t>(positions.size());
    std::ranges::copy(pending, s.pending.begin());
    s.pending_length = static_cast<std::uint8_t>(pending.size());
    pool_.insert(pool_.end(), positions.begin(), positions.end());
    states_.push_back(s);
    transitions_.resize(transitions_.size() + 256, kUnknown);
    // The positions are held twice: in the pool and in the index's key.
    bytes_ += kStateBytes + positions.size() * sizeof(std::uint32_t) + key_.size();
    return it->second;
  }

  // The state after the bytes, or kDead.
  std::int32_t walk(const std::vector<GrammarNode>& nodes, std::int32_t id,
                    std::span<const std::uint8_t> bytes) {
    const std::int32_t* table = transitions_.data();
    for (std::uint8_t b : bytes) {
      std::int32_t next = table[static_cast<std::size_t>(id) * 256 + b];
      if (next < 0) {
        if (next == kDead) return kDead;
        next = learn(nodes, id, b);
        if (next == kDead) return kDead;
        table = transitions_.data();
      }
      id = next;
    }
    return id;
  }

  // Computes and stores a transition not known yet (in a new table when the old one is full,
  // which renumbers id).
  [[gnu::noinline]] std::int32_t learn(const std::vector<GrammarNode>& nodes, std::int32_t& id,
                                       std::uint8_t b) {
    if (states_.size() >= kMaxStates || bytes_ >= kGrammarTableBytes) id = restart(id);
    const std::int32_t next = compute(nodes, id, b);
    transitions_[static_cast<std::size_t>(id) * 256 + b] = next;
    return next;
  }

  std::int32_t compute(const std::vector<GrammarNode>& nodes, std::int32_t id, std::uint8_t b) {
    const DfaState s = states_[id];
    positions_.assign(pool_.begin() + s.first, pool_.begin() + s.first + s.count);
    std::array<std::uint8_t, 4> bytes{};
    std::ranges::copy_n(s.pending.begin(), s.pending_length, bytes.begin());
    bytes[s.pending_length] = b;
    const int have = s.pending_length + 1;
    const int length = sequence_length(bytes[0]);
    if (length == 0 || (have > 1 && !is_continuation(b))) return kDead;
    if (have < length) return intern(positions_, std::span(bytes.data(), have));
    const auto c = decode_sequence(bytes.data(), length);
    if (!c) return kDead;
    collected_.clear();
    for (std::uint32_t p : positions_) {
      const auto* chars = std::get_if<Chars>(&nodes[p]);
      if (chars && takes(*chars, *c)) collected_.push_back(chars->next);
    }
    closure(nodes, collected_, closed_);
    if (closed_.empty()) return kDead;
    return intern(closed_, {});
  }

  // Whether a token may end in this state: always without pending bytes; with them, when the
  // unfinished character could still be one that some node of the set takes.
  bool can_end(const std::vector<GrammarNode>& nodes, std::int32_t id) {
    DfaState& s = states_[id];
    if (s.can_end < 0) s.can_end = s.pending_length == 0 || could_finish(nodes, s);
    return s.can_end != 0;
  }

  // The unfinished character lies between its completions by the lowest and by the highest
  // bytes that may follow; the second byte's range depends on the lead byte.
  bool could_finish(const std::vector<GrammarNode>& nodes, const DfaState& s) const {
    const int length = sequence_length(s.pending[0]);
    const auto [second_low, second_high] = second_byte_range(s.pending[0]);
    std::array<std::uint8_t, 4> low{0x80, second_low, 0x80, 0x80};
    std::array<std::uint8_t, 4> high{0xBF, second_high, 0xBF, 0xBF};
    std::ranges::copy_n(s.pending.begin(), s.pending_length, low.begin());
    std::ranges::copy_n(s.pending.begin(), s.pending_length, high.begin());
    const auto lo = decode_sequence(low.data(), length);
    const auto hi = decode_sequence(high.data(), length);
    if (!lo || !hi) return false;
    for (std::uint32_t i = s.first; i < s.first + s.count; ++i) {
      const auto* chars = std::get_if<Chars>(&nodes[pool_[i]]);
      if (chars && could_take(*chars, *lo, *hi)) return true;
    }
    return false;
  }

  std::vector<DfaState> states_;
  std::vector<std::uint32_t> pool_;
  std::vector<std::int32_t> transitions_;  // 256 per state: a state id, kUnknown or kDead
  std::unordered_map<std::string, std::int32_t> index_;
  std::uint64_t table_ = next_table_number();
  std::size_t bytes_ = 0;  // what the table holds, as counted by intern
  std::string key_;
  std::int32_t remembered_ = kDead;
  std::vector<std::uint32_t> remembered_positions_;
  std::vector<std::uint8_t> remembered_pending_;
  // Scratch space for closures and transitions.
  std::vector<std::uint32_t> marks_;
  std::uint32_t mark_ = 0;
  std::vector<std::uint32_t> stack_;
  std::vector<std::uint32_t> positions_;
  std::vector<std::uint32_t> collected_;
  std::vector<std::uint32_t> closed_;
};

Grammar::Grammar(std::vector<GrammarNode> nodes, std::uint32_t start)
    : nodes_(std::move(nodes)), start_(start), cache_(std::make_unique<GrammarCache>()) {}

Grammar::Grammar(const Grammar& other)
    : nodes_(other.nodes_), start_(other.start_), cache_(std::make_unique<GrammarCache>()) {}

Grammar& Grammar::operator=(const Grammar& other) {
  if (this != &other) {
    nodes_ = other.nodes_;
    start_ = other.start_;
    cache_ = std::make_unique<GrammarCache>();
  }
  return *this;
}

Grammar::Grammar(Grammar&&) noexcept = default;
Grammar& Grammar::operator=(Grammar&&) noexcept = default;
Grammar::~Grammar() = default;

std::vector<std::uint32_t> grammar_closure(const Grammar& grammar,
                                           std::span<const std::uint32_t> seeds) {
  std::vector<std::uint32_t> out;
  grammar.cache_->closure(grammar.nodes(), seeds, out);
  return out;
}

GrammarState grammar_initial_state(const Grammar& grammar) {
  return grammar.cache_->initial(grammar.nodes(), grammar.start());
}

std::optional<GrammarState> grammar_advance(const Grammar& grammar, const GrammarState& state,
                                            std::span<const std::uint8_t> token) {
  if (token.empty()) return state;
  return grammar.cache_->advance(grammar.nodes(), state, token);
}

std::size_t grammar_table_bytes(const Grammar& grammar) { return grammar.cache_->bytes(); }

bool grammar_complete(const GrammarState& state) {
  return state.pending().empty() &&
         std::ranges::find(state.positions(), 0u) != state.positions().end();
}

}  // namespace pelko::engine
