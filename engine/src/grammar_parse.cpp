// Reading a grammar's text into rules, and compiling its rule "root".
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "grammar_rules.hpp"
#include "pelko/base/unicode.hpp"
#include "pelko/base/utf8.hpp"

namespace pelko::engine {
namespace {

// Reads grammar text by recursive descent and hands the result to grammar_expand. The text is
// decoded to one char32_t per character, and the parser's methods share one cursor into it, each
// going on where the last one stopped. Alternatives call sequences, sequences call atoms, and an
// atom in parentheses calls alternatives again, one level deeper. A method that meets a character
// it can't use leaves it for its caller, and the first error ends the parse. grammar_parse runs
// the parser and expands the rule "root".
bool is_name_char(char32_t c) {
  return c == U'_' || c == U'-' || base::is_alphabetic(c) || base::is_number(c);
}

bool is_hex_digit(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F');
}

std::uint32_t hex_value(char32_t c) {
  if (c <= U'9') return c - U'0';
  // Expects a character that passed is_hex_digit. Setting bit 0x20 turns upper case into lower
  // case: F becomes f, and 5 + 10 = 15.
  return (c | 0x20) - U'a' + 10;
}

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
    // Tests before multiplying, so the value can't wrap: after 1844674407370955161 a digit 5 still
    // fits and gives UINT64_MAX, while a 6 is refused.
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
      // A character that ended the previous body without beginning a rule, such as a stray ")",
      // shows up here: read_name returns an empty name and no ::= follows.
      if (!looking_at(pos_, U"::=")) {
        return grammar_error("expected ::= after " + base::u32_to_utf8(name));
      }
      pos_ += 3;
      auto body = parse_alternatives(0);
      if (!body) return std::unexpected(std::move(body.error()));
      // A later rule of the same name replaces the earlier one. References stay names until
      // expansion, so a rule may be used above its definition.
      rules.insert_or_assign(base::u32_to_utf8(name), std::move(body->expr));
    }
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }

  bool looking_at(std::size_t at, std::u32string_view word) const {
    // substr throws when its start lies beyond the end, hence the clamp.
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
        // Staying on the newline ends the body, because parse_atom finds no atom there;
        // skip_layout then steps over it.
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
    // For newlines at 10, 11 and 12 before a word at 13 that begins no rule, the first call stores
    // 13 and the next two return here.
    if (newline < no_rule_before_) return false;
    std::size_t at = newline + 1;
    while (at < text_.size() && (text_[at] == U' ' || text_[at] == U'\t' || text_[at] == U'\n')) {
      ++at;
    }
    std::size_t end = name_end(at);
    bool begins = false;
    // A line that starts with a comment has no name at this point, so the answer is no; the
    // newline after the comment is then tested in its turn.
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
    // A single alternative is returned unwrapped, so an Alt made here has at least two items. An
    // alternative may be empty: "a" | gives an empty sequence as its second item, which matches
    // the empty text.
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
      // Not an error here: "|", ")" or the start of the next rule ends the sequence, and the
      // callers decide whether that character fits.
      if (!*atom) break;
      Parsed item = std::move(**atom);
      // Suffixes must touch their atom, as no space is skipped in between. In "a" * the star
      // begins no atom and ends the sequence.
      if (auto wrapped = parse_suffixes(level, item); !wrapped) {
        return std::unexpected(std::move(wrapped.error()));
      }
      height = std::max(height, item.height);
      seq.items.push_back(std::move(item.expr));
    }
    // A sequence of one item is that item, so a group adds no level to the expansion.
    if (seq.items.size() == 1) return Parsed{std::move(seq.items.front()), height};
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
      // Any character except a newline, written as a negated class.
      return Parsed{Expr{Class{{{U'\n', U'\n'}}, true}}, 0};
    }
    if (c == U'(') {
      // Checked before recursing, so the text can't drive the call stack deeper than the limit.
      if (level + 1 > kGrammarMaxNesting) return grammar_error(kGrammarTooBig);
      ++pos_;
      auto inner = parse_alternatives(level + 1);
      if (!inner) return std::unexpected(std::move(inner.error()));
      skip_space();
      if (at_end() || text_[pos_] != U')') return grammar_error("open (");
      ++pos_;
      inner->height += 1;
      return std::move(*inner);
    }
    if (is_name_char(c)) {
      const std::size_t begin = pos_;
      const std::u32string_view name = read_name();
      std::size_t after = pos_;
      while (after < text_.size() && text_[after] == U' ') ++after;
      // A name followed by ::= on the same line belongs to the next rule. The cursor goes back to
      // its start so that parse_rules can read it again.
      if (looking_at(after, U"::=")) {
        pos_ = begin;
        return std::nullopt;
      }
      return Parsed{Expr{Ref{base::u32_to_utf8(name)}}, 0};
    }
    return std::nullopt;
  }

  std::expected<void, std::string> parse_suffixes(std::uint32_t level, Parsed& item) {
    // Suffixes stack from the inside out: a+? is an optional repeat around a repeat of one or
    // more. An empty max means no upper bound.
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
        if (close == std::u32string::npos) return grammar_error("open {");
        const std::u32string_view inside =
            std::u32string_view(text_).substr(pos_ + 1, close - pos_ - 1);
        pos_ = close + 1;
        const std::size_t comma = inside.find(U',');
        if (comma == std::u32string_view::npos) {
          const auto n = parse_count(strip(inside));
          if (!n) return grammar_error("bad {");
          min = *n;
          max = *n;
        } else {
          // {2,} leaves max empty, while {,3} fails because the lower count is required.
          const auto lo = parse_count(strip(inside.substr(0, comma)));
          if (!lo) return grammar_error("bad {");
          min = *lo;
          const std::u32string_view hi = strip(inside.substr(comma + 1));
          if (!hi.empty()) {
            max = parse_count(hi);
            if (!max) return grammar_error("bad {");
          }
        }
      } else {
        return {};
      }
      item.height += 1;
      // Groups around the item and height inside it count together. In ((a)*)* the inner star has
      // level 1 and height 2, which makes 3; the outer star has level 0 and height 4.
      if (level + item.height > kGrammarMaxNesting) return grammar_error(kGrammarTooBig);
      item.expr = Expr{Repeat{min, std::make_unique<Expr>(std::move(item.expr)), max}};
    }
    return {};
  }

  // After the opening double quote.
  std::expected<Literal, std::string> parse_literal() {
    Literal literal;
    while (true) {
      if (at_end()) return grammar_error("open \"");
      // Spaces, newlines and # are plain characters inside quotes, as nothing is skipped here.
      char32_t c = text_[pos_++];
      if (c == U'"') return literal;
      if (c == U'\\') {
        auto escaped = parse_escape();
        if (!escaped) return std::unexpected(std::move(escaped.error()));
        // The escaped character is added without the test for a closing quote, so \" puts a quote
        // into the literal.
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
      if (at_end()) return grammar_error("open [");
      // A bracket right after the opening also closes: [] takes no character and [^] takes every
      // one. A "]" inside the class has to be escaped.
      if (text_[pos_] == U']') {
        ++pos_;
        return chars;
      }
      auto lo = class_char();
      if (!lo) return std::unexpected(std::move(lo.error()));
      char32_t hi = *lo;
      // A "-" just before the closing bracket stands for itself, so [a-] holds a and "-". The
      // bounds are stored as written; a reversed range such as [z-a] matches nothing.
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
    if (at_end()) return grammar_error("open [");
    const char32_t c = text_[pos_++];
    if (c == U'\\') return parse_escape();
    return c;
  }

  // After a backslash in a literal or a class.
  std::expected<char32_t, std::string> parse_escape() {
    if (at_end()) return grammar_error("ends after \\");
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
        // Other characters stand for themselves, which is how a quote, a backslash, "]" or "-" is
        // escaped.
        return c;
    }
    // Takes a fixed number of characters, fewer if the text ends: \x4" reads 4 and the quote, and
    // fails as a bad number.
    std::u32string_view number =
        std::u32string_view(text_).substr(pos_, std::min(digits, text_.size() - pos_));
    pos_ += number.size();
    if (!number.empty() && number.front() == U'+') number.remove_prefix(1);
    if (number.empty() || !std::ranges::all_of(number, is_hex_digit)) {
      return grammar_error("bad \\x");
    }
    std::uint64_t value = 0;
    for (char32_t d : number) value = value * 16 + hex_value(d);
    if (!is_scalar_value(value)) return grammar_error("bad letter");
    return static_cast<char32_t>(value);
  }

  std::u32string text_;
  std::size_t pos_ = 0;
  // Newlines at positions below this one are known to have no rule after them; rule_begins_after
  // sets it.
  std::size_t no_rule_before_ = 0;
};

}  // namespace

std::expected<Grammar, std::string> grammar_parse(std::string_view text) {
  auto rules = Parser(text).parse_rules();
  if (!rules) return std::unexpected(std::move(rules.error()));
  const auto root = rules->find("root");
  if (root == rules->end()) return grammar_error("no root");
  // Accept must be node 0: it is the continuation given to root below, and grammar_complete looks
  // for position 0.
  std::vector<GrammarNode> nodes{Accept{}};
  ExpandContext context{nodes, *rules};
  // Expansion starts at root, so a rule that root doesn't reach is parsed but not expanded, and an
  // unknown name in it raises no error.
  auto start = grammar_expand(root->second, 0, context, 0);
  if (!start) return std::unexpected(std::move(start.error()));
  return Grammar(std::move(nodes), *start);
}

}  // namespace pelko::engine
