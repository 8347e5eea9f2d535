#pragma once

// Grammars that constrain an answer: a small EBNF-like notation (start rule "root") is parsed into
// rule expressions, compiled into a graph of one-character nodes, and a running answer is followed
// through the graph byte by byte as tokens arrive.

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pelko::engine {

// Code points lo … hi, both inclusive. lo > hi is kept as written and covers nothing.
struct CharRange {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
  friend bool operator==(const CharRange&, const CharRange&) = default;
};

// Consumes one character in some range (negated: in none), then continues at next.
struct Chars {
  std::vector<CharRange> ranges;
  bool negated = false;
  std::uint32_t next = 0;
};
// Continues at both.
struct Split {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
};
// The end of the root rule; always node 0.
struct Accept {};

using GrammarNode = std::variant<Chars, Split, Accept>;

class GrammarCache;
class GrammarState;

// A compiled grammar: nodes[0] is the only Accept, start the entry node.
//
// grammar_advance remembers the transitions it has computed inside the grammar, so a Grammar may
// serve any number of states but is used by one thread at a time (as the engine that owns it is).
class Grammar {
 public:
  // Every index in nodes (and start) must name an entry of nodes; node 0 must be Accept.
  Grammar(std::vector<GrammarNode> nodes, std::uint32_t start);
  Grammar(const Grammar& other);
  Grammar& operator=(const Grammar& other);
  Grammar(Grammar&&) noexcept;
  Grammar& operator=(Grammar&&) noexcept;
  ~Grammar();

  const std::vector<GrammarNode>& nodes() const { return nodes_; }
  std::uint32_t start() const { return start_; }

 private:
  friend std::vector<std::uint32_t> grammar_closure(const Grammar&, std::span<const std::uint32_t>);
  friend GrammarState grammar_initial_state(const Grammar&);
  friend std::optional<GrammarState> grammar_advance(const Grammar&, const GrammarState&,
                                                     std::span<const std::uint8_t>);
  friend std::size_t grammar_table_bytes(const Grammar&);

  std::vector<GrammarNode> nodes_;
  std::uint32_t start_ = 0;
  std::unique_ptr<GrammarCache> cache_;
};

// Where an answer stands: positions are ascending Chars or Accept node indices; pending holds the
// first 1 to 3 bytes of a UTF-8 character that the last token did not complete (else empty).
// States come from grammar_initial_state and grammar_advance; a state is read by the grammar
// that made it or a copy of that grammar.
class GrammarState {
 public:
  GrammarState() = default;

  std::span<const std::uint32_t> positions() const {
    if (count_ <= kInline) return {inline_.data(), count_};
    return spilled_;
  }
  std::span<const std::uint8_t> pending() const { return {pending_.data(), pending_length_}; }

  friend bool operator==(const GrammarState& a, const GrammarState& b) {
    return std::ranges::equal(a.positions(), b.positions()) &&
           std::ranges::equal(a.pending(), b.pending());
  }

 private:
  friend class GrammarCache;

  // Sets of positions are mostly small; they are kept in place so that a state costs no
  // allocation (a sampler makes one for every token it tries that the grammar allows).
  static constexpr std::size_t kInline = 12;

  std::array<std::uint32_t, kInline> inline_{};
  std::vector<std::uint32_t> spilled_;  // the positions when there are more than kInline
  std::uint32_t count_ = 0;
  std::array<std::uint8_t, 3> pending_{};
  std::uint8_t pending_length_ = 0;
  // Where the grammar's transition table holds this state, while that table lasts.
  std::uint64_t table_ = 0;
  std::int32_t row_ = -1;
};

// Expansion limits: nesting of expansions, nodes already built when an expansion starts, and the
// work budget (appended nodes, copied class ranges, expansion calls and repeat copies).
inline constexpr std::uint32_t kGrammarMaxDepth = 40;
inline constexpr std::size_t kGrammarMaxNodes = 200'000;
inline constexpr std::uint64_t kGrammarWorkBudget = 4'000'000;
// The transition table that grammar_advance builds starts again empty past this many bytes (or
// 16,384 states), keeping only the state in use.
inline constexpr std::size_t kGrammarTableBytes = std::size_t{64} << 20;
// Deepest nesting of groups and suffixes the parser reads.
inline constexpr std::uint32_t kGrammarMaxNesting = 64;

// Reads a grammar text and compiles its rule "root". The error is one of the parser's texts
// ("no root", "open [", "bad {", ...), without the "grammar: " prefix the engine adds.
std::expected<Grammar, std::string> grammar_parse(std::string_view text);

// The Chars and Accept nodes reachable from the seeds through Split nodes, ascending.
std::vector<std::uint32_t> grammar_closure(const Grammar& grammar,
                                           std::span<const std::uint32_t> seeds);

GrammarState grammar_initial_state(const Grammar& grammar);

// The state after the token's bytes, or nullopt when the grammar does not allow them. A token
// may end inside a UTF-8 character; its first bytes then wait in pending.
std::optional<GrammarState> grammar_advance(const Grammar& grammar, const GrammarState& state,
                                            std::span<const std::uint8_t> token);

// The bytes the grammar's transition table holds now: its states, positions and transitions.
std::size_t grammar_table_bytes(const Grammar& grammar);

// True when the answer may end here: no partial character and the accept node reached.
bool grammar_complete(const GrammarState& state);

}  // namespace pelko::engine
