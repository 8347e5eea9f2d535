#include "grammar.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <unordered_map>
#include <utility>

#include "pelko/base/unicode.hpp"
#include "pelko/base/utf8.hpp"

namespace pelko::engine {
namespace {

constexpr std::string_view kTooBig = "grammar too deep or too big";

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// ---------------------------------------------------------------------------------------------
// Parser

bool is_name_char(char32_t c) {
  return c == U'_' || c == U'-' || base::is_alphabetic(c) || base::is_number(c);
}

bool is_hex_digit(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F');
}

std::uint32_t hex_value(char32_t c) {
  if (c <= U'9') return c - U'0';
  return (c | 0x20) - U'a' + 10;
}

bool is_scalar_value(std::uint64_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

std::u32string_view strip(std::u32string_view s) {
  while (!s.empty() && base::is_white_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && base::is_white_space(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal u64 with an optional leading "+".
std::optional<std::uint64_t> parse_count(std::u32string_view s) {
  if (!s.empty() && s.front() == U'+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char32_t c : s) {
    if (c < U'0' || c > U'9') return std::nullopt;
    const std::uint64_t digit = c - U'0';
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// One parsed expression and its nesting height (groups and suffixes on the deepest path), which
// bounds both the parser's recursion and the depth of the expression tree.
struct Parsed {
  Expr expr;
  std::uint32_t height = 0;
};

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(base::utf8_to_u32(text)) {}

  std::expected<Rules, std::string> parse_rules() {
    Rules rules;
    while (true) {
      skip_layout();
      if (at_end()) return rules;
      const std::u32string_view name = read_name();
      skip_space();
      if (!looking_at(pos_, U"::=")) {
        return fail("expected ::= after " + base::u32_to_utf8(name));
      }
      pos_ += 3;
      auto body = parse_alternatives(0);
      if (!body) return std::unexpected(std::move(body.error()));
      rules.insert_or_assign(base::u32_to_utf8(name), std::move(body->expr));
    }
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }

  bool looking_at(std::size_t at, std::u32string_view word) const {
    return std::u32string_view(text_).substr(std::min(at, text_.size())).starts_with(word);
  }

  std::size_t name_end(std::size_t at) const {
    while (at < text_.size() && is_name_char(text_[at])) ++at;
    return at;
  }

  std::u32string_view read_name() {
    const std::size_t begin = pos_;
    pos_ = name_end(pos_);
    return std::u32string_view(text_).substr(begin, pos_ - begin);
  }

  // Between rules: spaces, tabs, newlines and comments.
  void skip_layout() {
    while (!at_end()) {
      const char32_t c = text_[pos_];
      if (c == U' ' || c == U'\t' || c == U'\n') {
        ++pos_;
      } else if (c == U'#') {
        skip_comment();
      } else {
        return;
      }
    }
  }

  void skip_comment() {
    while (!at_end() && text_[pos_] != U'\n') ++pos_;
  }

  // Inside a rule: spaces, tabs and comments, and newlines unless the next line that is not
  // blank begins a new rule (or the newline is the text's last character).
  void skip_space() {
    while (!at_end()) {
      const char32_t c = text_[pos_];
      if (c == U' ' || c == U'\t') {
        ++pos_;
      } else if (c == U'#') {
        skip_comment();
      } else if (c == U'\n') {
        if (pos_ + 1 == text_.size() || rule_begins_after(pos_)) return;
        ++pos_;
      } else {
        return;
      }
    }
  }

  // Whether a rule begins after the newline at `newline`. Every newline of one blank run looks
  // at the same line, so a "no" is remembered for the run and blank runs stay linear.
  bool rule_begins_after(std::size_t newline) {
    if (newline < no_rule_before_) return false;
    std::size_t at = newline + 1;
    while (at < text_.size() && (text_[at] == U' ' || text_[at] == U'\t' || text_[at] == U'\n')) {
      ++at;
    }
    std::size_t end = name_end(at);
    bool begins = false;
    if (end > at) {
      while (end < text_.size() && text_[end] == U' ') ++end;
      begins = looking_at(end, U"::=");
    }
    if (!begins) no_rule_before_ = at;
    return begins;
  }

  std::expected<Parsed, std::string> parse_alternatives(std::uint32_t level) {
    auto first = parse_sequence(level);
    if (!first) return first;
    std::vector<Expr> items;
    std::uint32_t height = first->height;
    items.push_back(std::move(first->expr));
    while (true) {
      skip_space();
      if (at_end() || text_[pos_] != U'|') break;
      ++pos_;
      auto next = parse_sequence(level);
      if (!next) return next;
      height = std::max(height, next->height);
      items.push_back(std::move(next->expr));
    }
    if (items.size() == 1) return Parsed{std::move(items.front()), height};
    return Parsed{Expr{Alt{std::move(items)}}, height};
  }

  std::expected<Parsed, std::string> parse_sequence(std::uint32_t level) {
    Seq seq;
    std::uint32_t height = 0;
    while (true) {
      skip_space();
      if (at_end()) break;
      auto atom = parse_atom(level);
      if (!atom) return std::unexpected(std::move(atom.error()));
      if (!*atom) break;
      Parsed item = std::move(**atom);
      if (auto wrapped = parse_suffixes(level, item); !wrapped) {
        return std::unexpected(std::move(wrapped.error()));
      }
      height = std::max(height, item.height);
      seq.items.push_back(std::move(item.expr));
    }
    return Parsed{Expr{std::move(seq)}, height};
  }

  // The atom at the cursor, or nullopt when the character there begins none (the cursor stays).
  std::expected<std::optional<Parsed>, std::string> parse_atom(std::uint32_t level) {
    const char32_t c = text_[pos_];
    if (c == U'"') {
      ++pos_;
      auto literal = parse_literal();
      if (!literal) return std::unexpected(std::move(literal.error()));
      return Parsed{Expr{std::move(*literal)}, 0};
    }
    if (c == U'[') {
      ++pos_;
      auto chars = parse_class();
      if (!chars) return std::unexpected(std::move(chars.error()));
      return Parsed{Expr{std::move(*chars)}, 0};
    }
    if (c == U'.') {
      ++pos_;
      return Parsed{Expr{Class{{{U'\n', U'\n'}}, true}}, 0};
    }
    if (c == U'(') {
      if (level + 1 > kGrammarMaxNesting) return fail(kTooBig);
      ++pos_;
      auto inner = parse_alternatives(level + 1);
      if (!inner) return std::unexpected(std::move(inner.error()));
      skip_space();
      if (at_end() || text_[pos_] != U')') return fail("open (");
      ++pos_;
      inner->height += 1;
      return std::move(*inner);
    }
    if (is_name_char(c)) {
      const std::size_t begin = pos_;
      const std::u32string_view name = read_name();
      std::size_t after = pos_;
      while (after < text_.size() && text_[after] == U' ') ++after;
      if (looking_at(after, U"::=")) {
        pos_ = begin;
        return std::nullopt;
      }
      return Parsed{Expr{Ref{base::u32_to_utf8(name)}}, 0};
    }
    return std::nullopt;
  }

  std::expected<void, std::string> parse_suffixes(std::uint32_t level, Parsed& item) {
    while (!at_end()) {
      const char32_t c = text_[pos_];
      std::uint64_t min = 0;
      std::optional<std::uint64_t> max;
      if (c == U'*') {
        ++pos_;
      } else if (c == U'+') {
        ++pos_;
        min = 1;
      } else if (c == U'?') {
        ++pos_;
        max = 1;
      } else if (c == U'{') {
        const std::size_t close = text_.find(U'}', pos_);
        if (close == std::u32string::npos) return fail("open {");
        const std::u32string_view inside =
            std::u32string_view(text_).substr(pos_ + 1, close - pos_ - 1);
        pos_ = close + 1;
        const std::size_t comma = inside.find(U',');
        if (comma == std::u32string_view::npos) {
          const auto n = parse_count(strip(inside));
          if (!n) return fail("bad {");
          min = *n;
          max = *n;
        } else {
          const auto lo = parse_count(strip(inside.substr(0, comma)));
          if (!lo) return fail("bad {");
          min = *lo;
          const std::u32string_view hi = strip(inside.substr(comma + 1));
          if (!hi.empty()) {
            max = parse_count(hi);
            if (!max) return fail("bad {");
          }
        }
      } else {
        return {};
      }
      item.height += 1;
      if (level + item.height > kGrammarMaxNesting) return fail(kTooBig);
      item.expr = Expr{Repeat{min, std::make_unique<Expr>(std::move(item.expr)), max}};
    }
    return {};
  }

  // After the opening double quote.
  std::expected<Literal, std::string> parse_literal() {
    Literal literal;
    while (true) {
      if (at_end()) return fail("open \"");
      char32_t c = text_[pos_++];
      if (c == U'"') return literal;
      if (c == U'\\') {
        auto escaped = parse_escape();
        if (!escaped) return std::unexpected(std::move(escaped.error()));
        c = *escaped;
      }
      literal.chars.push_back(c);
    }
  }

  // After the opening bracket.
  std::expected<Class, std::string> parse_class() {
    Class chars;
    if (!at_end() && text_[pos_] == U'^') {
      chars.negated = true;
      ++pos_;
    }
    while (true) {
      if (at_end()) return fail("open [");
      if (text_[pos_] == U']') {
        ++pos_;
        return chars;
      }
      auto lo = class_char();
      if (!lo) return std::unexpected(std::move(lo.error()));
      char32_t hi = *lo;
      if (pos_ + 1 < text_.size() && text_[pos_] == U'-' && text_[pos_ + 1] != U']') {
        ++pos_;
        auto end = class_char();
        if (!end) return std::unexpected(std::move(end.error()));
        hi = *end;
      }
      chars.ranges.push_back({*lo, hi});
    }
  }

  std::expected<char32_t, std::string> class_char() {
    if (at_end()) return fail("open [");
    const char32_t c = text_[pos_++];
    if (c == U'\\') return parse_escape();
    return c;
  }

  // After a backslash in a literal or a class.
  std::expected<char32_t, std::string> parse_escape() {
    if (at_end()) return fail("ends after \\");
    const char32_t c = text_[pos_++];
    std::size_t digits = 0;
    switch (c) {
      case U'n':
        return U'\n';
      case U'r':
        return U'\r';
      case U't':
        return U'\t';
      case U'x':
        digits = 2;
        break;
      case U'u':
        digits = 4;
        break;
      case U'U':
        digits = 8;
        break;
      default:
        return c;
    }
    std::u32string_view number =
        std::u32string_view(text_).substr(pos_, std::min(digits, text_.size() - pos_));
    pos_ += number.size();
    if (!number.empty() && number.front() == U'+') number.remove_prefix(1);
    if (number.empty() || !std::ranges::all_of(number, is_hex_digit)) return fail("bad \\x");
    std::uint64_t value = 0;
    for (char32_t d : number) value = value * 16 + hex_value(d);
    if (!is_scalar_value(value)) return fail("bad letter");
    return static_cast<char32_t>(value);
  }

  std::u32string text_;
  std::size_t pos_ = 0;
  std::size_t no_rule_before_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Expansion

bool spend(ExpandContext& context, std::uint64_t units) {
  if (context.work_left < units) return false;
  context.work_left -= units;
  return true;
}

std::expected<std::uint32_t, std::string> append(ExpandContext& context, GrammarNode node) {
  std::uint64_t units = 1;
  if (const auto* chars = std::get_if<Chars>(&node)) units += chars->ranges.size();
  if (!spend(context, units)) return fail(kTooBig);
  context.nodes.push_back(std::move(node));
  return static_cast<std::uint32_t>(context.nodes.size() - 1);
}

std::expected<std::uint32_t, std::string> expand_repeat(const Repeat& r, std::uint32_t next,
                                                        ExpandContext& context,
                                                        std::uint32_t depth) {
  // A copy of the inner expression that appends no node matches only the empty text and
  // returns its continuation, so further copies would change nothing.
  std::uint32_t c = next;
  if (r.max && r.min < *r.max) {
    for (std::uint64_t i = r.min; i < *r.max; ++i) {
      if (!spend(context, 1)) return fail(kTooBig);
      const std::size_t before = context.nodes.size();
      auto entry = grammar_expand(*r.inner, c, context, depth + 1);
      if (!entry) return entry;
      if (context.nodes.size() == before) break;
      auto split = append(context, Split{*entry, next});
      if (!split) return split;
      c = *split;
    }
  } else if (!r.max) {
    auto loop = append(context, Split{});
    if (!loop) return loop;
    auto entry = grammar_expand(*r.inner, *loop, context, depth + 1);
    if (!entry) return entry;
    context.nodes[*loop] = Split{*entry, next};
    c = *loop;
  }
  for (std::uint64_t i = 0; i < r.min; ++i) {
    if (!spend(context, 1)) return fail(kTooBig);
    const std::size_t before = context.nodes.size();
    auto entry = grammar_expand(*r.inner, c, context, depth + 1);
    if (!entry) return entry;
    c = *entry;
    if (context.nodes.size() == before) break;
  }
  return c;
}

}  // namespace

std::expected<std::uint32_t, std::string> grammar_expand(const Expr& e, std::uint32_t next,
                                                         ExpandContext& context,
                                                         std::uint32_t depth) {
  if (depth > kGrammarMaxDepth || context.nodes.size() > kGrammarMaxNodes) return fail(kTooBig);
  if (!spend(context, 1)) return fail(kTooBig);
  using Result = std::expected<std::uint32_t, std::string>;
  return std::visit(
      Overloaded{
          [&](const Literal& l) -> Result {
            for (auto c = l.chars.rbegin(); c != l.chars.rend(); ++c) {
              auto node = append(context, Chars{{{*c, *c}}, false, next});
              if (!node) return node;
              next = *node;
            }
            return next;
          },
          [&](const Class& k) -> Result {
            return append(context, Chars{k.ranges, k.negated, next});
          },
          [&](const Seq& s) -> Result {
            for (auto item = s.items.rbegin(); item != s.items.rend(); ++item) {
              auto entry = grammar_expand(*item, next, context, depth + 1);
              if (!entry) return entry;
              next = *entry;
            }
            return next;
          },
          [&](const Alt& a) -> Result {
            std::vector<std::uint32_t> entries;
            entries.reserve(a.items.size());
            for (const Expr& item : a.items) {
              auto entry = grammar_expand(item, next, context, depth + 1);
              if (!entry) return entry;
              entries.push_back(*entry);
            }
            std::uint32_t c = entries.back();
            for (std::size_t i = entries.size() - 1; i-- > 0;) {
              auto split = append(context, Split{entries[i], c});
              if (!split) return split;
              c = *split;
            }
            return c;
          },
          [&](const Repeat& r) -> Result { return expand_repeat(r, next, context, depth); },
          [&](const Ref& r) -> Result {
            const auto rule = context.rules.find(r.name);
            if (rule == context.rules.end()) return fail("no rule " + r.name);
            return grammar_expand(rule->second, next, context, depth + 1);
          },
      },
      e.value);
}

std::expected<Grammar, std::string> grammar_parse(std::string_view text) {
  auto rules = Parser(text).parse_rules();
  if (!rules) return std::unexpected(std::move(rules.error()));
  const auto root = rules->find("root");
  if (root == rules->end()) return fail("no root");
  std::vector<GrammarNode> nodes{Accept{}};
  ExpandContext context{nodes, *rules};
  auto start = grammar_expand(root->second, 0, context, 0);
  if (!start) return std::unexpected(std::move(start.error()));
  return Grammar(std::move(nodes), *start);
}

// ---------------------------------------------------------------------------------------------
// Following an answer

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
