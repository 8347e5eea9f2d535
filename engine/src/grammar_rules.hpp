#pragma once

// What the grammar's parser and expansion share: rule expressions, the expansion's context and the
// errors of their limits.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pelko/engine/grammar.hpp"

namespace pelko::engine {

struct Expr;

// Exactly these characters in order; empty matches the empty text.
struct Literal {
  std::vector<std::uint32_t> chars;
};
// One character inside some range (negated: inside none).
struct Class {
  std::vector<CharRange> ranges;
  bool negated = false;
};
// The items one after another.
struct Seq {
  std::vector<Expr> items;
};
// Any one of two or more items.
struct Alt {
  std::vector<Expr> items;
};
// inner min times, then up to max − min more times (no upper limit without a max).
struct Repeat {
  std::uint64_t min = 0;
  std::unique_ptr<Expr> inner;
  std::optional<std::uint64_t> max;
};
// The body of the named rule.
struct Ref {
  std::string name;
};

struct Expr {
  std::variant<Literal, Class, Seq, Alt, Repeat, Ref> value;
};

// Rule name (UTF-8) to body.
using Rules = std::map<std::string, Expr, std::less<>>;

// The error of every depth, size and work limit of parsing and expansion.
inline constexpr std::string_view kGrammarTooBig = "grammar too deep or too big";

inline std::unexpected<std::string> grammar_error(std::string_view text) {
  return std::unexpected(std::string(text));
}

// At most U+10FFFF and not a surrogate.
inline bool is_scalar_value(std::uint64_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// Everything one compilation shares: the nodes built so far, the rules, the remaining work.
struct ExpandContext {
  std::vector<GrammarNode>& nodes;
  const Rules& rules;
  std::uint64_t work_left = kGrammarWorkBudget;
};

// Appends the nodes of e, which continues at next, and returns the node where e begins.
std::expected<std::uint32_t, std::string> grammar_expand(const Expr& e, std::uint32_t next,
                                                         ExpandContext& context,
                                                         std::uint32_t depth);

}  // namespace pelko::engine
