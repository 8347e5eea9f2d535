/*
 * Checks that grammar texts compile to an automaton or fail with an exact error, and that the
 * automaton then takes or refuses answers token by token. Tests pass text through grammar_parse,
 * start from grammar_initial_state and feed bytes to grammar_advance, which returns a new state or
 * nothing. A refusal therefore leaves the caller's old state usable, and the step loops rely on
 * that. Expected results come from hand-written tables, from a UTF-8 validity check, and from a
 * slow reference reader that works one character at a time. The last tests probe the limits on
 * nesting, expansion, nodes, work and table size from both sides.
 */
#include "pelko/engine/grammar.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pelko/base/utf8.hpp"

namespace pelko::engine {
namespace {

// The span points into the storage behind s and copies nothing, so it must be used before that
// storage goes away. Passing a temporary string is fine within one full expression, as advance
// does.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Takes text where grammar_advance takes bytes. An empty optional means the token was refused, and
// the state passed in is const, so callers can try another token from it.
std::optional<GrammarState> advance(const Grammar& g, const GrammarState& state,
                                    std::string_view token) {
  return grammar_advance(g, state, bytes_of(token));
}

// Copies the bytes of a character that has begun but not ended, so that they compare by value with
// an expected vector.
std::vector<std::uint8_t> pending_of(const GrammarState& state) {
  return {state.pending().begin(), state.pending().end()};
}

// Whether the grammar allows the whole answer, read as a single token.
bool allows(const Grammar& g, std::string_view answer) {
  // Two conditions are needed. An answer that stops early, or in the middle of a character, can
  // still be followed without a refusal, but the state it leaves is not complete.
  const auto state = advance(g, grammar_initial_state(g), answer);
  return state && grammar_complete(*state);
}

Grammar compile(std::string_view text) {
  auto g = grammar_parse(text);
  // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
  // returns a Grammar. The message is built only on failure, so error() is not called on a grammar
  // that compiled.
  EXPECT_TRUE(g.has_value()) << text << ": " << g.error();
  // After a failure the test goes on with a lone Accept node as the start, which allows nothing
  // but the empty answer. The parse error is then reported without dereferencing an empty result.
  return g ? std::move(*g) : Grammar({Accept{}}, 0);
}

// A text that compiles gives a marker that equals none of the expected errors, so a comparison
// fails with a readable message instead of reading an error that is not there.
std::string error_of(std::string_view text) {
  auto g = grammar_parse(text);
  return g ? std::string("(compiled)") : g.error();
}

// ---------------------------------------------------------------------------------------------
// Parsing: each text either fails with its error or allows exactly the listed answers.

struct ParseCase {
  const char* name;
  std::string text;
  std::string error;  // empty: the text compiles
  // Read only when error is empty, as is refused. Each entry is a whole answer, so a string that
  // is merely the start of an allowed answer belongs in refused.
  std::vector<std::string> allowed;
  std::vector<std::string> refused;
};

// Many entries pin down readings that are easy to change by accident. In "a b ::= ..." on one line
// the b starts a new rule, so root is just a. A count of {5,2} means exactly five. An escape takes
// a fixed number of characters, sign included: "\x+4" reads "+4" and gives the character 4, while
// "\x+" followed by a quote takes the quote as a digit and fails as a bad escape rather than an
// open literal.
const std::vector<ParseCase> kParseCases = {
    {"empty body matches only the empty answer", "root ::= ", "", {""}, {"a", " "}},
    {"no rules at all", "", "no root", {}, {}},
    {"only comments and blank lines", "  \n# nothing here\n\n", "no root", {}, {}},
    {"other rules but no root", "a ::= \"x\"\nb ::= a", "no root", {}, {}},
    {"two rules on one line", "root ::= a b ::= \"y\"\na ::= \"x\"", "", {"x"}, {"xy", "y"}},
    {"indented alternative continues the rule",
     "root ::= \"x\"\n  | \"y\"",
     "",
     {"x", "y"},
     {"xy", ""}},
    {"space before a star ends the body",
     "root ::= a *\na ::= \"x\"",
     "expected ::= after ",
     {},
     {}},
    {"dash before the closing bracket is a character", "root ::= [a-]", "", {"a", "-"}, {"b", ""}},
    {"at least two", "root ::= \"x\"{2,}", "", {"xx", "xxxxx"}, {"x", ""}},
    {"empty minimum", "root ::= \"x\"{,3}", "bad {", {}, {}},
    {"spaces inside braces", "root ::= \"x\"{ 2 , 3 }", "", {"xx", "xxx"}, {"x", "xxxx"}},
    {"maximum below minimum repeats the minimum",
     "root ::= \"x\"{5,2}",
     "",
     {"xxxxx"},
     {"xxxx", "xxxxxx"}},
    {"plus sign before a count", "root ::= \"x\"{+2}", "", {"xx"}, {"x"}},
    {"windows line endings", "root ::= \"a\"\r\nb ::= \"c\"\r\n", "expected ::= after ", {}, {}},
    {"hex escapes", "root ::= \"\\x41\\u00e9\\U0001F600\"", "", {"A\u00e9\U0001F600"}, {"A"}},
    {"hex escape with a plus sign", "root ::= \"\\x+4\"", "", {"\x04"}, {"+4"}},
    {"surrogate escape", "root ::= \"\\ud800\"", "bad letter", {}, {}},
    {"escape above the last code point", "root ::= \"\\U00110000\"", "bad letter", {}, {}},
    {"malformed hex escape", "root ::= \"\\xG1\"", "bad \\x", {}, {}},
    {"hex escape at the end of the text", "root ::= \"\\u", "bad \\x", {}, {}},
    {"hex escape shortened by the end of the text", "root ::= \"\\u4", "open \"", {}, {}},
    {"hex escape of a sign and a quote", "root ::= \"\\x+\"", "bad \\x", {}, {}},
    {"hex escape of only a sign", "root ::= \"\\x+", "bad \\x", {}, {}},
    {"short hex escape at the end of a class", "root ::= [\\x4", "open [", {}, {}},
    {"character escapes", R"(root ::= "\n\t\r\\\"\q")", "", {"\n\t\r\\\"q"}, {}},
    {"class escapes", R"(root ::= [\]\\\n] [\x41-\x43])", "", {"]A", "\\C", "\nB"}, {"]D"}},
    {"a rule defined twice keeps the later body",
     "root ::= \"a\"\nroot ::= \"b\"",
     "",
     {"b"},
     {"a"}},
    {"empty class matches nothing", "root ::= []", "", {}, {"", "a", "]"}},
    {"negated empty class matches any character",
     "root ::= [^]",
     "",
     {"a", "\n", "\U0001F600"},
     {"", "ab"}},
    {"full stop refuses the newline", "root ::= .", "", {"a", "\u00e9", "\r"}, {"\n"}},
    {"negated class", "root ::= [^a-c]", "", {"d", "\u00e9"}, {"b", ""}},
    {"reversed range covers nothing", "root ::= [z-a]", "", {}, {"a", "m", "z"}},
    {"comments and blank lines inside a body",
     "# lead\nroot ::= \"a\" # trailing\n\n\t\"b\" # more\n\nb ::= \"z\"",
     "",
     {"ab"},
     {"a"}},
    {"rule on a later line after blank lines",
     "root ::= \"a\"\n\n   b   ::= \"c\"",
     "",
     {"a"},
     {"ac"}},
    {"a tab before ::= does not begin a rule", "root ::= \"a\"\nb\t::= \"c\"", "no rule b", {}, {}},
    {"newline at the end of the text", "root ::= \"a\"\n", "", {"a"}, {""}},
    {"literal holding a newline", "root ::= \"a\nb\"", "", {"a\nb"}, {"ab"}},
    {"unicode names",
     "root ::= n\u00e9v\u0663 x-y_z\nn\u00e9v\u0663 ::= \"a\"\nx-y_z ::= \"b\"",
     "",
     {"ab"},
     {"a"}},
    {"rule with an empty name", "::= \"x\"\nroot ::= \"y\"", "", {"y"}, {"x"}},
    {"groups, alternatives and suffixes",
     "root ::= (\"a\" | \"bc\")+ \"!\"?",
     "",
     {"a", "bca!", "a!"},
     {"", "!", "b"}},
    {"optional", "root ::= \"a\"? \"b\"*", "", {"", "a", "abbb", "bb"}, {"aa", "ba"}},
    {"name not followed by ::=", "root \"x\"", "expected ::= after root", {}, {}},
    {"unclosed literal", "root ::= \"abc", "open \"", {}, {}},
    {"unclosed group", "root ::= (\"a\" | \"b\"", "open (", {}, {}},
    {"group cut by a new rule", "root ::= (\"a\"\nb ::= \"c\")", "open (", {}, {}},
    {"unclosed class", "root ::= [abc", "open [", {}, {}},
    {"unclosed class after a dash", "root ::= [a-", "open [", {}, {}},
    {"unclosed braces", "root ::= \"a\"{2", "open {", {}, {}},
    {"negative count", "root ::= \"a\"{-1}", "bad {", {}, {}},
    {"letter in a count", "root ::= \"a\"{1,x}", "bad {", {}, {}},
    {"count beyond 64 bits", "root ::= \"a\"{18446744073709551616}", "bad {", {}, {}},
    {"empty braces", "root ::= \"a\"{ }", "bad {", {}, {}},
    {"sign without digits", "root ::= \"a\"{+}", "bad {", {}, {}},
    {"only a comma", "root ::= \"a\"{,}", "bad {", {}, {}},
    {"backslash at the end of a literal", "root ::= \"a\\", "ends after \\", {}, {}},
    {"backslash at the end of a class", "root ::= [a-\\", "ends after \\", {}, {}},
    {"undefined rule", "root ::= \"a\" missing", "no rule missing", {}, {}},
    {"root that refers to itself",
     "root ::= \"a\" root | \"\"",
     "grammar too deep or too big",
     {},
     {}},
};

TEST(GrammarParse, TextsCompileOrFailWithTheirError) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.name);
    auto g = grammar_parse(c.text);
    if (!c.error.empty()) {
      // Must stop the test here when the text compiled, since error() may be called only on a
      // failed result. The error is compared in full, so a changed word or a missing rule name
      // fails the case.
      ASSERT_FALSE(g.has_value());
      EXPECT_EQ(g.error(), c.error);
      continue;
    }
    // A fatal check, because the loops below dereference g. It leaves the whole test, so cases
    // after a failing one are not run.
    ASSERT_TRUE(g.has_value()) << g.error();
    for (const std::string& answer : c.allowed) EXPECT_TRUE(allows(*g, answer)) << answer;
    for (const std::string& answer : c.refused) EXPECT_FALSE(allows(*g, answer)) << answer;
  }
}

// ---------------------------------------------------------------------------------------------
// Following tokens: each step is accepted (with the pending bytes and completeness it leaves) or
// refused, in which case the answer keeps its previous state.

struct Step {
  // Raw bytes, which may begin or end in the middle of a character.
  std::string token;
  bool accepted;
  // Expected bytes held back after this token, counted from the start of the unfinished character
  // and not from the start of the token. After "\xE4" and then "\xB8" it would be both bytes. Not
  // read for a refused step, like complete.
  std::string pending = "";
  bool complete = false;
};

struct TokenCase {
  const char* name;
  std::string grammar;
  // Whether the empty answer is already allowed, checked before the first step.
  bool initially_complete;
  std::vector<Step> steps;
};

// Steps run in order on one state, so a refused step is followed by one that shows the state did
// not move. The class that excludes 0100-011F and 0120-013F shows a prefix accepted with no way
// on: C4 can become U+0100 to U+013F, neither range covers all of that alone, so C4 is taken, yet
// 80 and BF are both refused. With one range 0100-013F, C4 itself is refused. The literal
// "\xB8\xAD" "b" is split because C++ would read the b as another hex digit.
const std::vector<TokenCase> kTokenCases = {
    {"letters",
     "root ::= [a-z]*",
     true,
     {{"abc", true, "", true}, {"aB", false}, {"z", true, "", true}}},
    {"two or three",
     "root ::= \"x\"{2,3}",
     false,
     {{"x", true, "", false}, {"x", true, "", true}, {"x", true, "", true}, {"x", false}}},
    {"character split over tokens",
     "root ::= [^\"]*",
     true,
     {{"a\xE4\xB8", true, "\xE4\xB8", false},
      {"a", false},
      {"\"", false},
      {"\xAD", true, "", true},
      {"\xE4", true, "\xE4", false},
      {"\xB8\xAD"
       "b",
       true, "", true},
      {"\"", false}}},
    {"full stop and newline", "root ::= .*", true, {{"\n", false}, {"ab", true, "", true}}},
    {"four-byte character over three tokens",
     "root ::= [^]*",
     true,
     {{"\xF0", true, "\xF0", false},
      {"\x9F", true, "\xF0\x9F", false},
      {"\x98", true, "\xF0\x9F\x98", false},
      {"\x80", true, "", true},
      {"a\xF0\x9F", true, "\xF0\x9F", false},
      {"\x98\x80", true, "", true}}},
    {"malformed UTF-8",
     "root ::= [^]*",
     true,
     {{"\x80", false},
      {"\xFF", false},
      {"\xF8\x88\x80\x80\x80", false},
      {"\xC0\x80", false},
      {"\xC1", false},
      {"\xE0\x80", false},
      {"\xE0\x80\x80", false},
      {"\xE0\xA0\x80", true, "", true},
      {"\xE0", true, "\xE0", false},
      {"\x9F", false},
      {"\xA0\x80", true, "", true},
      {"\xED\xA0", false},
      {"\xED\xA0\x80", false},
      {"\xED\x9F", true, "\xED\x9F", false},
      {"\xBF", true, "", true},
      {"\xED", true, "\xED", false},
      {"\xA0", false},
      {"\x80\x80", true, "", true},
      {"\xF4\x90", false},
      {"\xF4\x90\x80\x80", false},
      {"\xF4\x8F", true, "\xF4\x8F", false},
      {"\xBF\xBF", true, "", true},
      {"\xF4", true, "\xF4", false},
      {"\x90", false},
      {"\x8F\xBF\xBF", true, "", true},
      {"\xF0\x8F", false},
      {"\xF0", true, "\xF0", false},
      {"\x8F", false},
      {"\x90\x80\x80", true, "", true},
      {"\xF5", false},
      {"\xF5\x80\x80\x80", false},
      {"\xC2", true, "\xC2", false},
      {"a", false},
      {"\xC2", false},
      {"\x80", true, "", true}}},
    // Each lead byte whose second byte has a narrower range, against a class at the edge of it.
    {"lowest character after E0",
     "root ::= [\\u0800-\\u083F]",
     false,
     {{"\xE0", true, "\xE0", false}, {"\xA0\xBF", true, "", true}}},
    {"highest character after ED",
     "root ::= [\\uD7C0-\\uD7FF]",
     false,
     {{"\xED", true, "\xED", false}, {"\x9F\xBF", true, "", true}}},
    {"lowest character after F0",
     "root ::= [\\U00010000-\\U0001003F]",
     false,
     {{"\xF0", true, "\xF0", false}, {"\x90\x80\xBF", true, "", true}}},
    {"highest character after F4",
     "root ::= [\\U0010FFC0-\\U0010FFFF]",
     false,
     {{"\xF4", true, "\xF4", false}, {"\x8F\xBF\x80", true, "", true}}},
    {"pending bytes must fit the grammar",
     "root ::= \"\u00e9\"",
     false,
     {{"\xC4", false},
      {"\xC3", true, "\xC3", false},
      {"\xA8", false},
      {"\xA9", true, "", true},
      {"a", false}}},
    {"pending bytes under a negated class",
     "root ::= [^\\u0100-\\u013F]",
     false,
     {{"\xC4", false}, {"\xC5", true, "\xC5", false}, {"\x80", true, "", true}}},
    {"negated ranges are tested one at a time for pending bytes",
     "root ::= [^\\u0100-\\u011F\\u0120-\\u013F]",
     false,
     {{"\xC4", true, "\xC4", false}, {"\x80", false}, {"\xBF", false}}},
    {"the end of the root refuses more",
     "root ::= \"ab\"",
     false,
     {{"", true, "", false}, {"a", true, "", false}, {"b", true, "", true}, {"c", false}}},
    {"token across alternatives",
     "root ::= (\"ab\" | \"ac\") \"d\"",
     false,
     {{"a", true, "", false}, {"cd", true, "", true}}},
};

TEST(GrammarAdvance, TokenSequencesAreAcceptedOrRefused) {
  for (const TokenCase& c : kTokenCases) {
    SCOPED_TRACE(c.name);
    const Grammar g = compile(c.grammar);
    GrammarState state = grammar_initial_state(g);
    EXPECT_EQ(grammar_complete(state), c.initially_complete);
    for (const Step& step : c.steps) {
      // Prints bytes that are not printable as escapes, so the trace stays readable for cut
      // characters.
      SCOPED_TRACE(testing::PrintToString(step.token));
      const auto next = advance(g, state, step.token);
      // Fatal, since every later step of the case builds on the state reached here.
      ASSERT_EQ(next.has_value(), step.accepted);
      if (!next) continue;
      EXPECT_EQ(pending_of(*next),
                std::vector<std::uint8_t>(step.pending.begin(), step.pending.end()));
      EXPECT_EQ(grammar_complete(*next), step.complete);
      // Reached only for accepted tokens. Refused ones leave through the continue above, and the
      // next step starts from the same state.
      state = *next;
    }
  }
}

// Every character some sequence starts: a prefix is allowed exactly when a valid character
// begins with it, whatever lead byte it has.
TEST(GrammarAdvance, PrefixesOfValidCharactersAreAllowedAfterEveryLeadByte) {
  const Grammar g = compile("root ::= [^]*");
  const GrammarState start = grammar_initial_state(g);
  // E0, ED, F0 and F4 are the leads whose second byte has a narrowed range; C2, E1, EE and F1 take
  // any continuation byte. F5 begins no character, so its set of valid prefixes stays empty and
  // each of its prefixes must be refused.
  for (const std::uint8_t lead : {0xC2, 0xE0, 0xE1, 0xED, 0xEE, 0xF0, 0xF1, 0xF4, 0xF5}) {
    SCOPED_TRACE(static_cast<int>(lead));
    // All sequences of the lead and three continuation bytes, cut to the lead's length.
    const int length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // Sets, because the same prefix turns up in many sequences: a lead of a four-byte character
    // alone appears 262,144 times. Each distinct prefix is then advanced once.
    std::set<std::string> prefixes_of_valid;
    std::set<std::string> all;
    // Each continuation byte carries six bits, so tail runs over 64 values for two-byte
    // characters, 4,096 for three and 262,144 for four.
    for (unsigned tail = 0; tail < (1u << (6 * (length - 1))); ++tail) {
      std::string bytes(1, static_cast<char>(lead));
      // Takes the highest six bits first, the order in which UTF-8 stores them. For length 3 and
      // tail 0x5F the bytes after the lead are 0x81 and 0x9F.
      for (int k = length - 2; k >= 0; --k) {
        bytes.push_back(static_cast<char>(0x80 | ((tail >> (6 * k)) & 0x3F)));
      }
      // Validity is judged on the full sequence and then credited to all its prefixes. E0 A0
      // counts since E0 A0 80 is valid; E0 80 never does, whatever the third byte.
      const bool valid = base::utf8_valid(bytes);
      for (int n = 1; n <= length; ++n) {
        all.insert(bytes.substr(0, n));
        if (valid) prefixes_of_valid.insert(bytes.substr(0, n));
      }
    }
    for (const std::string& bytes : all) {
      const auto next = advance(g, start, bytes);
      ASSERT_EQ(next.has_value(), prefixes_of_valid.contains(bytes))
          << testing::PrintToString(bytes);
      if (next) {
        // The class has room for one or many characters, so completeness depends only on the last
        // character being whole: a shorter prefix leaves bytes pending.
        EXPECT_EQ(grammar_complete(*next), bytes.size() == static_cast<std::size_t>(length));
      }
    }
  }
}

TEST(GrammarAdvance, RefusedTokenLeavesTheStateAsItWas) {
  const Grammar g = compile("root ::= \"ab\" [^\"]*");
  const GrammarState before = *advance(g, grammar_initial_state(g), "a");
  const GrammarState copy = before;
  EXPECT_FALSE(advance(g, before, "x"));
  // The b fits and the quote does not, so the refusal comes after part of the token was read. That
  // partial progress must not show in the state.
  EXPECT_FALSE(advance(g, before, "b\""));
  EXPECT_EQ(before, copy);
  EXPECT_TRUE(advance(g, before, "b\xE4"));
}

TEST(GrammarAdvance, StateOfAnotherGrammarIsRefusedWhenItDoesNotFit) {
  const Grammar large = compile("root ::= \"abcdef\"");
  const Grammar small = compile("root ::= \"a\"");
  // After one letter the state stands in the middle of six character nodes, while the small
  // grammar has a single one. Its positions do not fit there, and the advance below must refuse
  // and not index past the nodes.
  const auto far = advance(large, grammar_initial_state(large), "a");
  ASSERT_TRUE(far);
  EXPECT_FALSE(advance(small, *far, "b"));
  // A copy of a grammar reads the original's states.
  const Grammar copy = large;
  EXPECT_TRUE(advance(copy, *far, "bcdef"));
}

TEST(GrammarClosure, FollowsSplitsToSortedCharsAndAccept) {
  // 3 splits to 1 and 4; 4 splits to 3 (a cycle) and 0; 1 and 2 are characters.
  const Grammar g({Accept{}, Chars{{{'a', 'a'}}, false, 0}, Chars{{{'b', 'b'}}, false, 1},
                   Split{1, 4}, Split{3, 0}},
                  3);
  // The seeds are neither sorted nor unique. Node 3 leads to 1 and 4, and 4 leads back to 3,
  // already seen, and to 0. With seed 2 this gives 0, 1, 2: sorted, without duplicates and without
  // the splits themselves.
  const std::vector<std::uint32_t> seeds{2, 3, 3};
  EXPECT_EQ(grammar_closure(g, seeds), (std::vector<std::uint32_t>{0, 1, 2}));
  // The initial state is the closure of the start index alone, here 3. Node 2 is missing because
  // it can be reached only by reading a character at node 1 or as a seed.
  EXPECT_TRUE(
      std::ranges::equal(grammar_initial_state(g).positions(), std::vector<std::uint32_t>{0, 1}));
}

TEST(Grammar, CopyFollowsAnswersLikeTheOriginal) {
  const Grammar original = compile("root ::= \"ab\"+");
  Grammar copy = original;
  const auto a = advance(original, grammar_initial_state(original), "aba");
  const auto b = advance(copy, grammar_initial_state(copy), "aba");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // Assigning over the copy must leave the original as it was, which the last line checks by
  // following an answer through it again.
  copy = compile("root ::= \"x\"");
  EXPECT_TRUE(allows(copy, "x"));
  EXPECT_TRUE(allows(original, "abab"));
}

// ---------------------------------------------------------------------------------------------
// A tool call in JSON.

constexpr std::string_view kToolCallGrammar =
    R"(# A tool call: a known name and an object of arguments.
root     ::= ws "{" ws "\"name\"" ws ":" ws tool ws "," ws "\"arguments\"" ws ":" ws args ws "}" ws
tool     ::= "\"" ( "get_weather" | "send_mail" ) "\""
args     ::= "{" ws ( member ( ws "," ws member )* )? ws "}"
member   ::= string ws ":" ws value
value    ::= scalar | array | inner
inner    ::= "{" ws ( string ws ":" ws scalar ( ws "," ws string ws ":" ws scalar )* )? ws "}"
array    ::= "[" ws ( scalar ( ws "," ws scalar )* )? ws "]"
scalar   ::= string | number | "true" | "false" | "null"
string   ::= "\"" ( [^"\\\x00-\x1f] | "\\" ( ["\\/bfnrt] | "u" [0-9a-fA-F]{4} ) )* "\""
number   ::= "-"? ( "0" | [1-9] [0-9]* ) ( "." [0-9]+ )? ( [eE] [-+]? [0-9]+ )?
ws       ::= [ \t\n]*
)";

const std::vector<std::string> kValidCalls = {
    R"({"name": "get_weather", "arguments": {"city": "Paris", "days": 3}})",
    R"({"name":"send_mail","arguments":{}})",
    "{\n  \"name\": \"send_mail\",\n  \"arguments\": {\n    \"to\": [\"a@b.c\", \"d@e.f\"],\n"
    "    \"body\": \"Gr\u00fc\u00dfe aus Z\\u00fcrich\\n\u4f60\u597d \U0001F600\",\n"
    "    \"urgent\": false, \"copy\": null, \"score\": -12.5e+3,\n"
    "    \"meta\": {\"id\": 0, \"ok\": true}\n  }\n}\n",
};

// Near misses need not be refused at some byte. The one without its last brace is followed to its
// end and is wrong only because it is incomplete, so the tests check completeness and not just the
// advance. Nesting is limited by the rules too: value may be an inner object, but inner holds
// scalars, so {"a": {"b": {"c": 1}}} fails at the third brace of the arguments.
const std::vector<std::string> kNearMisses = {
    R"({"name": "get_weather", "arguments": {"city": "Paris",}})",
    R"({"name": "get_weather", "arguments": {'city': "Paris"}})",
    R"({"name": "get_weather", "arguments": {city: "Paris"}})",
    R"({"name": "get_weather", "arguments": {"city": "Paris"})",
    R"({"name": "get_weather", "arguments": {"city": "Paris"}}x)",
    R"({"name": "get_time", "arguments": {}})",
    R"({"name": "get_weather", "arguments": {"days": 03}})",
    R"({"name": "get_weather", "arguments": {"days": 1.}})",
    R"({"name": "get_weather", "arguments": {"days": True}})",
    R"({"name": "get_weather", "arguments": {"city": "a\x41"}})",
    R"({"name": "get_weather", "arguments": {"city": "\u12G4"}})",
    "{\"name\": \"get_weather\", \"arguments\": {\"city\": \"line\nbreak\"}}",
    R"({"arguments": {}, "name": "get_weather"})",
    R"({"name": "get_weather", "arguments": []})",
    R"({"name": "get_weather", "arguments": {"a": {"b": {"c": 1}}}})",
    R"([{"name": "get_weather", "arguments": {}}])",
};

// Reads the answer in pieces of one to eight bytes, cutting characters anywhere.
std::optional<GrammarState> follow_in_pieces(const Grammar& g, std::string_view answer,
                                             std::uint32_t seed) {
  // The standard fixes the output of mt19937 for a given seed, so a failing seed cuts the answer
  // at the same places on each run.
  std::mt19937 random(seed);
  GrammarState state = grammar_initial_state(g);
  while (!answer.empty()) {
    // At least one byte is taken, so the loop ends, and the size is capped by what is left of the
    // answer.
    const std::size_t n = std::min<std::size_t>(answer.size(), 1 + random() % 8);
    auto next = advance(g, state, answer.substr(0, n));
    if (!next) return std::nullopt;
    state = std::move(*next);
    answer.remove_prefix(n);
  }
  return state;
}

TEST(GrammarJson, AcceptsToolCallsAndRefusesNearMisses) {
  const Grammar g = compile(kToolCallGrammar);
  for (const std::string& call : kValidCalls) {
    EXPECT_TRUE(allows(g, call)) << call;
    for (std::uint32_t seed = 0; seed < 20; ++seed) {
      const auto state = follow_in_pieces(g, call, seed);
      // The same answer must come out whether it is read as one token or in pieces, whatever the
      // cuts.
      EXPECT_TRUE(state && grammar_complete(*state)) << call << " seed " << seed;
    }
  }
  for (const std::string& call : kNearMisses) {
    EXPECT_FALSE(allows(g, call)) << call;
    for (std::uint32_t seed = 0; seed < 20; ++seed) {
      const auto state = follow_in_pieces(g, call, seed);
      EXPECT_FALSE(state && grammar_complete(*state)) << call << " seed " << seed;
    }
  }
}

TEST(GrammarJson, UnfinishedCallIsNotComplete) {
  const Grammar g = compile(kToolCallGrammar);
  // The first call ends in its closing brace. The third would not do here: it ends in a newline,
  // so it is complete one byte before its end.
  const std::string call = kValidCalls.front();
  // Starts at 0, so the empty token is tried too: it must be accepted and leave the answer
  // incomplete.
  for (std::size_t cut = 0; cut < call.size(); ++cut) {
    const auto state = advance(g, grammar_initial_state(g), std::string_view(call).substr(0, cut));
    ASSERT_TRUE(state) << cut;
    EXPECT_FALSE(grammar_complete(*state)) << cut;
  }
}

// ---------------------------------------------------------------------------------------------
// The token automaton against a character-by-character reading of the same rules.

int reference_length(std::uint8_t b) {
  if (b < 0x80) return 1;
  // C0 and C1 get a length though they begin no valid character, and so do F5 to F7 below.
  // reference_decode turns them down by value: C1 BF gives 0x7F, under the smallest two-byte
  // character, and F5 80 80 80 gives 0x140000, over the highest.
  if (b >= 0xC0 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF7) return 4;
  // Left are the continuation bytes 80 to BF and the bytes F8 to FF, which cannot start a
  // character.
  return 0;
}

// Expects one to four bytes, as many as reference_length gives for the first; the size picks how
// many bits of the lead count. Returns nothing for a bad continuation byte, an overlong form, a
// surrogate or a value above 0x10FFFF.
std::optional<std::uint32_t> reference_decode(const std::vector<std::uint8_t>& b) {
  std::uint32_t c = 0;
  switch (b.size()) {
    case 1:
      return b[0];
    case 2:
      c = b[0] & 0x1F;
      break;
    case 3:
      c = b[0] & 0x0F;
      break;
    default:
      c = b[0] & 0x07;
  }
  for (std::size_t i = 1; i < b.size(); ++i) {
    if ((b[i] & 0xC0) != 0x80) return std::nullopt;
    // Appends six bits per byte. E4 B8 AD starts as 4, becomes 0x138 and ends as 0x4E2D.
    c = c << 6 | (b[i] & 0x3F);
  }
  // Indexed by the number of bytes. A character below its entry has a shorter form, so E0 80 80,
  // which decodes to 0, is refused for being under 0x800.
  const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < smallest[b.size()] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    return std::nullopt;
  }
  return c;
}

// Positions and pending bytes.
using Reading = std::pair<std::vector<std::uint32_t>, std::vector<std::uint8_t>>;

// Plain vectors compare directly with the result of reference_advance, and a refusal becomes an
// empty optional on both sides.
std::optional<Reading> reading_of(const std::optional<GrammarState>& state) {
  if (!state) return std::nullopt;
  const auto positions = state->positions();
  return Reading{{positions.begin(), positions.end()}, pending_of(*state)};
}

// Decodes whole characters and moves the set of positions by each, then judges what is left over
// at the end. It shares grammar_closure with the engine, so a mistake in the closure could pass
// unseen here; the closure has its own test.
std::optional<Reading> reference_advance(const Grammar& g, const GrammarState& state,
                                         std::span<const std::uint8_t> token) {
  // Pending bytes go first, so a character cut between tokens is decoded as a whole. Positions do
  // not need replaying, since they move only when a character ends.
  std::vector<std::uint8_t> bytes = pending_of(state);
  bytes.insert(bytes.end(), token.begin(), token.end());
  std::vector<std::uint32_t> set(state.positions().begin(), state.positions().end());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const int k = reference_length(bytes[i]);
    if (k == 0) return std::nullopt;
    if (bytes.size() - i < static_cast<std::size_t>(k)) {
      // The lowest and highest characters the bytes could still become: every second byte is
      // tried when it is missing, later missing bytes are 0x80 for the lowest and 0xBF for the
      // highest.
      const std::vector<std::uint8_t> partial(bytes.begin() + i, bytes.end());
      std::optional<std::uint32_t> lo;
      std::optional<std::uint32_t> hi;
      for (unsigned second = 0x80; second <= 0xBF; ++second) {
        std::vector<std::uint8_t> low = partial;
        if (low.size() == 1) low.push_back(static_cast<std::uint8_t>(second));
        // Copied before low is padded, so both share the same known bytes and differ only in the
        // filling.
        std::vector<std::uint8_t> high = low;
        low.resize(k, 0x80);
        high.resize(k, 0xBF);
        const auto l = reference_decode(low);
        const auto h = reference_decode(high);
        // The second bytes are tried in rising order, so the first valid result is the lowest and
        // the last valid one the highest. For ED alone, A0 to BF give surrogates and drop out,
        // leaving U+D000 to U+D7FF.
        if (l && !lo) lo = l;
        if (h) hi = h;
      }
      // No second byte leads to a character, as with E0 80 or F5, so the prefix is refused
      // whatever the grammar says.
      if (!lo || !hi) return std::nullopt;
      for (std::uint32_t p : set) {
        const auto* node = std::get_if<Chars>(&g.nodes()[p]);
        if (!node) continue;
        bool could = false;
        for (const CharRange& r : node->ranges) {
          // A negated class is ruled out only by one range that covers the whole span from lo to
          // hi, while a plain class needs just an overlap. The test r.lo <= r.hi keeps reversed
          // ranges out: 013F-0100 against the span 0100 to 013F would otherwise count as an
          // overlap.
          could = could || (node->negated ? (r.lo <= *lo && *hi <= r.hi)
                                          : (r.lo <= r.hi && r.lo <= *hi && *lo <= r.hi));
        }
        // For a plain class could must be true, for a negated one false. One position that may
        // still match is enough, and the whole set is kept, including positions that cannot match,
        // because they drop out when the character ends.
        if (could != node->negated) {
          return Reading{set, std::vector<std::uint8_t>(bytes.begin() + i, bytes.end())};
        }
      }
      return std::nullopt;
    }
    const auto c =
        reference_decode(std::vector<std::uint8_t>(bytes.begin() + i, bytes.begin() + i + k));
    if (!c) return std::nullopt;
    std::vector<std::uint32_t> collected;
    for (std::uint32_t p : set) {
      const auto* node = std::get_if<Chars>(&g.nodes()[p]);
      // An Accept node reads nothing, so it adds no successor. A state holding only Accept
      // therefore refuses any further character.
      if (!node) continue;
      bool in = false;
      for (const CharRange& r : node->ranges) in = in || (r.lo <= *c && *c <= r.hi);
      if (in != node->negated) collected.push_back(node->next);
    }
    // The successors may repeat or be splits; the closure turns them into sorted positions that
    // read or accept. An empty set means no position took the character.
    set = grammar_closure(g, collected);
    if (set.empty()) return std::nullopt;
    i += k;
  }
  // The bytes ended on a character boundary. An empty token with nothing pending comes straight
  // here with its positions unchanged.
  return Reading{set, {}};
}

TEST(GrammarAdvance, AgreesWithCharacterByCharacterReadingOnRandomTokens) {
  // Tokens are cut from the tool calls above or drawn from bytes that matter: the grammars'
  // ASCII, a few leads of every length, continuation bytes at both ends of their range, and bytes
  // that begin no character.
  const std::vector<std::uint8_t> alphabet = {'a',  'b',  'z',  '"',  '\\', '{',  '}',  ':',
                                              ',',  ' ',  '0',  '7',  'n',  'u',  '\n', 0xC2,
                                              0xC3, 0xC0, 0xE0, 0xE4, 0xED, 0xF0, 0xF4, 0xF5,
                                              0x80, 0x9F, 0xA0, 0xA9, 0xB8, 0xBF, 0xFF};
  // The later grammars aim at pending bytes and overlaps. In the third, U+00E9 matches the
  // literal, the negated class and the full stop at once, so several positions must advance
  // together.
  const std::vector<std::string> grammars = {
      std::string(kToolCallGrammar),
      "root ::= [^\"]* \"\\\"\" [a-z\\u00e9\\u4e00-\\u9fff]{0,3}",
      "root ::= (\"\u00e9\" | [^\\u0100-\\u011F\\u0120-\\u013F] | .)+ \"z\"?",
      "root ::= ([a-c] \"\U0001F600\"? | \"\\u0800\")* \"\\\"\"",
  };
  // A fixed seed makes the 96,000 comparisons below the same on each run.
  std::mt19937 random(7);
  for (const std::string& text : grammars) {
    const Grammar g = compile(text);
    for (int run = 0; run < 20; ++run) {
      GrammarState state = grammar_initial_state(g);
      // Of each batch of random tokens, every one is checked and the first allowed one taken, so
      // the answer moves deep into the grammar.
      for (int step = 0; step < 40; ++step) {
        std::optional<GrammarState> taken;
        for (int candidate = 0; candidate < 30; ++candidate) {
          std::vector<std::uint8_t> token(1 + random() % 5);
          if (random() % 2) {
            for (auto& b : token) b = alphabet[random() % alphabet.size()];
          } else {
            const std::string& call = kValidCalls[random() % kValidCalls.size()];
            // The offset is taken modulo the difference, so each call must be longer than the
            // longest token of five bytes. The piece then stays inside the call.
            const std::size_t at = random() % (call.size() - token.size());
            std::copy_n(call.begin() + at, token.size(), token.begin());
          }
          const auto fast = grammar_advance(g, state, token);
          const auto slow = reference_advance(g, state, token);
          // Both readings must agree on refusals as well as on positions and pending bytes, so
          // this compares tokens that are not taken too.
          ASSERT_EQ(reading_of(fast), slow) << text << " run " << run << " step " << step;
          if (fast && !taken) taken = fast;
        }
        // When the whole batch is refused the state stays, and the next step tries new tokens from
        // it.
        if (taken) state = *taken;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Limits: every grammar ends, compiled or with the error, however it is built.

std::string repeated(std::string_view s, std::size_t n) {
  // A count of 0 gives an empty string, which the nesting cases use to leave out suffixes or
  // groups.
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(GrammarLimits, HostileGrammarsEndWithTheError) {
  // A wide class: 3,000 ranges of one character each.
  std::string wide = "[";
  // The step of 2 leaves a gap after each character, so no two neighbours could form one range.
  // The last value is 0x186E, which still fits the four digits of the escape.
  for (unsigned c = 0x100; c < 0x100 + 2 * 3000; c += 2) {
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04x", c);
    wide += escape;
  }
  wide += "]";
  // Ten levels that each refer ten times to the one below: 10^10 empty expansions.
  std::string wide_tree = "r0 ::= \"\"\n";
  for (int level = 1; level <= 10; ++level) {
    wide_tree += "r" + std::to_string(level) +
                 " ::=" + repeated(" r" + std::to_string(level - 1), 10) + "\n";
  }
  // The cases reach different limits. Nested counts ask for a billion copies of two letters. The
  // wide class holds 3,000 ranges, so 2,000 uses would cost over 6,000,000 units and 1,500 uses
  // over 4,500,000, both above the budget of 4,000,000, though neither needs many nodes. The tree
  // of empty rules builds nothing, so only a bound on work or depth can end it.
  const std::vector<std::pair<const char*, std::string>> hostile = {
      {"groups nested 100,000 deep",
       "root ::= " + repeated("(", 100000) + "\"a\"" + repeated(")", 100000)},
      {"groups nested 65 deep", "root ::= " + repeated("(", 65) + "\"a\"" + repeated(")", 65)},
      {"100,000 suffixes", "root ::= \"a\"" + repeated("*", 100000)},
      {"unterminated deep nesting", "root ::= " + repeated("(", 100000)},
      {"largest count", "root ::= \"a\"{18446744073709551615}"},
      {"largest optional count", "root ::= \"a\"{0,18446744073709551615}"},
      {"largest count of an empty choice", "root ::= (\"\" | \"\"){18446744073709551615}"},
      {"nested counts", "root ::= ((\"ab\"{1000}){1000}){1000}"},
      {"mutual recursion", "root ::= a\na ::= \"x\" b\nb ::= \"y\" a"},
      {"recursion through a group", "root ::= (\"[\" root \"]\")?"},
      {"exponential references to empty rules", wide_tree + "root ::= r10"},
      {"wide class referenced many times", "c ::= " + wide + "\nroot ::= c{2000}"},
      {"wide class in a wide tree", "c ::= " + wide + "\nroot ::= " + repeated("c ", 1500)},
  };
  for (const auto& [name, text] : hostile) {
    EXPECT_EQ(error_of(text), "grammar too deep or too big") << name;
  }
}

TEST(GrammarLimits, NestingAndExpansionDepthEachHaveTheirLastAcceptedLevel) {
  // Groups and suffixes count towards the parser's nesting; a group adds no expansion level.
  const auto nested = [](std::size_t groups, std::size_t suffixes) {
    return "root ::= " + repeated("(", groups) + "\"a\"" + repeated("?", suffixes) +
           repeated(")", groups);
  };
  // root ::= r1, r1 ::= r2, …, rn ::= "a": each reference is one level of expansion.
  const auto references = [](std::size_t n) {
    // Needs n of at least 1. For n = 2 the text is root ::= r1, r1 ::= r2, r2 ::= "a", two
    // references in a row.
    std::string text = "root ::= r1\n";
    for (std::size_t i = 1; i < n; ++i) {
      text += "r" + std::to_string(i) + " ::= r" + std::to_string(i + 1) + "\n";
    }
    return text + "r" + std::to_string(n) + " ::= \"a\"\n";
  };
  EXPECT_TRUE(allows(compile(nested(64, 0)), "a"));
  EXPECT_EQ(error_of(nested(65, 0)), "grammar too deep or too big");
  // 60 groups and 4 suffixes add up to the same 64 levels as 64 groups, and one more suffix is
  // refused. The optional letter also allows the empty answer.
  EXPECT_TRUE(allows(compile(nested(60, 4)), ""));
  EXPECT_EQ(error_of(nested(60, 5)), "grammar too deep or too big");
  EXPECT_TRUE(allows(compile(references(40)), "a"));
  EXPECT_EQ(error_of(references(41)), "grammar too deep or too big");
}

TEST(GrammarLimits, NodeLimitAndWorkBudgetEachHaveTheirLastAcceptedSize) {
  // Each expansion costs a unit and each character two (its node and its range), so three
  // literals of n + 2 characters in a sequence spend 8 + 2n of the 4,000,000 units: all of them
  // at the last accepted n.
  const auto spending = [](std::size_t n) {
    // The long literal comes first in the text because items expand from the last: it starts with
    // few nodes built. Placed last, it would fill the node limit before the others and the test
    // would no longer measure the work budget.
    return "root ::= \"" + std::string(n, 'c') + "\" \"a\" \"b\"";
  };
  EXPECT_TRUE(grammar_parse(spending(1'999'996)).has_value());
  // One more character costs two units: 8 + 2 * 1,999,997 is 4,000,002.
  EXPECT_EQ(error_of(spending(1'999'997)), "grammar too deep or too big");
  // Items expand from the last; the first then starts with the Accept node and the second's.
  const auto two_items = [](std::size_t n) {
    // Here the long literal is last in the text and so expands first, which leaves the single "a"
    // to meet the node limit.
    return "root ::= \"a\" \"" + std::string(n, 'b') + "\"";
  };
  // An expansion may start with 200,000 nodes built.
  EXPECT_TRUE(grammar_parse(two_items(199'999)).has_value());
  // The 200,000 letters and the Accept node make 200,001 nodes when "a" is about to expand.
  EXPECT_EQ(error_of(two_items(200'000)), "grammar too deep or too big");
}

TEST(GrammarLimits, RepeatOfNothingStopsRepeating) {
  // Counts this large cannot be carried out one repeat at a time, so compiling must stop once a
  // repeat adds nothing. The final "a" shows that the rest of the sequence is still built.
  const Grammar g = compile(
      "root ::= \"\"{18446744073709551615} (\"\"){0,18446744073709551615} "
      "(\"\"?){9223372036854775807,} \"a\"");
  EXPECT_TRUE(allows(g, "a"));
  EXPECT_FALSE(allows(g, ""));
  // A small node count shows that the repeats were cut short and not laid out in the automaton.
  EXPECT_LT(g.nodes().size(), 10u);
}

TEST(GrammarLimits, LargeOrdinaryGrammarsCompile) {
  const std::vector<std::string> large = {
      "root ::= [a-zA-Z0-9_]{190000}",
      "root ::= \"a\"{0,99000}",
      "root ::= (\"ab\" | [c-e] \"f\"){40000}",
      "root ::= " + repeated("(", 30) + "\"a\"" + repeated(")", 30),
  };
  for (const std::string& text : large) {
    EXPECT_TRUE(grammar_parse(text).has_value()) << text.substr(0, 40);
  }
  // One literal may pass the node limit, which is checked when an expansion starts.
  const std::string answer(300000, 'a');
  EXPECT_TRUE(allows(compile("root ::= \"" + answer + "\""), answer));
}

TEST(GrammarLimits, TransitionTableOfLargeStatesStaysWithinItsBytes) {
  // Each prefix of "a"s is a state of thousands of positions, so the table fills its bytes long
  // before its count of states.
  const std::uint64_t optional = 6000;
  const Grammar g = compile("root ::= ([a]?){" + std::to_string(optional) + "}");
  // The most one state may take the table past its limit: two 32-bit words per node and a fixed
  // allowance of 2,048 bytes.
  const std::size_t largest_state = g.nodes().size() * 2 * sizeof(std::uint32_t) + 2048;
  GrammarState state = grammar_initial_state(g);
  std::size_t most = 0;
  for (std::uint64_t i = 0; i < optional; ++i) {
    auto next = advance(g, state, "a");
    ASSERT_TRUE(next) << i;
    state = std::move(*next);
    // Sampled after each step, because the size at the end need not be the largest the table has
    // had.
    most = std::max(most, grammar_table_bytes(g));
  }
  EXPECT_TRUE(grammar_complete(state));
  EXPECT_FALSE(advance(g, state, "a"));
  EXPECT_LE(most, kGrammarTableBytes + largest_state);
  // Keeps the upper bound meaningful: a table that stored next to nothing would pass that check
  // without testing the limit.
  EXPECT_GT(most, kGrammarTableBytes / 2);
}

TEST(GrammarLimits, LongAnswerOutgrowsTheTransitionTable) {
  // Every prefix of the answer is a different state, more than the table keeps.
  const Grammar g = compile("root ::= \"a\"{0,30000}");
  GrammarState state = grammar_initial_state(g);
  for (int i = 0; i < 30000; ++i) {
    auto next = advance(g, state, "a");
    ASSERT_TRUE(next) << i;
    state = std::move(*next);
  }
  // The exact count must survive the turnover of the table: the 30,000th letter is accepted and
  // one more is refused.
  EXPECT_TRUE(grammar_complete(state));
  EXPECT_FALSE(advance(g, state, "a"));
}

}  // namespace
}  // namespace pelko::engine
