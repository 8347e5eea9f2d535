// Compiling rule expressions into the graph of one-character nodes, within the work budget.
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "grammar_rules.hpp"

namespace pelko::engine {
namespace {

// Builds the node graph from back to front: a call gets the index of the node that follows its
// expression and returns the index where the expression begins. An empty literal or sequence
// appends nothing and returns the index it was given, which the repeat code uses to stop early.
// Calls recurse through grammar_expand and share one ExpandContext with the nodes, the rules and
// the work left. An error is passed up at once.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

bool spend(ExpandContext& context, std::uint64_t units) {
  if (context.work_left < units) return false;
  context.work_left -= units;
  return true;
}

std::expected<std::uint32_t, std::string> append(ExpandContext& context, GrammarNode node) {
  std::uint64_t units = 1;
  // A class costs one unit more per range, so long classes use up the budget faster: [a-z0-9_]
  // costs 1 + 3 = 4.
  if (const auto* chars = std::get_if<Chars>(&node)) units += chars->ranges.size();
  if (!spend(context, units)) return grammar_error(kGrammarTooBig);
  context.nodes.push_back(std::move(node));
  return static_cast<std::uint32_t>(context.nodes.size() - 1);
}

std::expected<std::uint32_t, std::string> expand_repeat(const Repeat& r, std::uint32_t next,
                                                        ExpandContext& context,
                                                        std::uint32_t depth) {
  // A copy of the inner expression that appends no node matches only the empty text and
  // returns its continuation, so further copies would change nothing.
  std::uint32_t c = next;
  // The optional copies are built first because they come last in the text. With {2,4}, two rounds
  // each append a copy and a split whose other branch goes to next, so leaving out one copy leaves
  // out those after it; the final loop then puts two required copies in front.
  if (r.max && r.min < *r.max) {
    for (std::uint64_t i = r.min; i < *r.max; ++i) {
      if (!spend(context, 1)) return grammar_error(kGrammarTooBig);
      const std::size_t before = context.nodes.size();
      auto entry = grammar_expand(*r.inner, c, context, depth + 1);
      if (!entry) return entry;
      if (context.nodes.size() == before) break;
      auto split = append(context, Split{*entry, next});
      if (!split) return split;
      c = *split;
    }
  } else if (!r.max) {
    // The body must continue at the split that repeats it, so the split takes its index first and
    // gets its branches afterwards. If the body appends nothing, the first branch is the split
    // itself; closure in GrammarCache marks visited nodes and still ends.
    auto loop = append(context, Split{});
    if (!loop) return loop;
    auto entry = grammar_expand(*r.inner, *loop, context, depth + 1);
    if (!entry) return entry;
    context.nodes[*loop] = Split{*entry, next};
    c = *loop;
  }
  for (std::uint64_t i = 0; i < r.min; ++i) {
    if (!spend(context, 1)) return grammar_error(kGrammarTooBig);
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
  if (depth > kGrammarMaxDepth || context.nodes.size() > kGrammarMaxNodes)
    return grammar_error(kGrammarTooBig);
  if (!spend(context, 1)) return grammar_error(kGrammarTooBig);
  using Result = std::expected<std::uint32_t, std::string>;
  return std::visit(
      Overloaded{
          [&](const Literal& l) -> Result {
            // Last character first, since a node needs its follower's index: "ab" in front of node
            // 0 gives node 1 for b and node 2 for a, and returns 2.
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
            // Needs at least one item. For a|b|c the first split joins b and c, the second joins a
            // and that split.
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
            // Each reference expands the rule's body anew with its own continuation. A rule that
            // reaches itself this way goes deeper until a limit turns it into an error.
            const auto rule = context.rules.find(r.name);
            if (rule == context.rules.end()) return grammar_error("no rule " + r.name);
            return grammar_expand(rule->second, next, context, depth + 1);
          },
      },
      e.value);
}

}  // namespace pelko::engine
