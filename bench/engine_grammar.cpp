// The per-step cost of grammar-constrained sampling: advancing one answer state over every token
// of a vocabulary of 150,000 byte strings shaped like a byte-level BPE vocabulary.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "pelko/engine/grammar.hpp"
#include "pelko/engine/testkit/json_grammar.hpp"

namespace {

using pelko::engine::Grammar;
using pelko::engine::GrammarState;

constexpr std::string_view kJsonGrammar = pelko::engine::testkit::kJsonCallGrammar;

void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The 256 single bytes, JSON and code punctuation, numbers, many words with and without a
// leading space, CJK and accented text, and pieces of multi-byte characters.
std::vector<std::string> synthetic_vocabulary(std::size_t size) {
  std::vector<std::string> vocab;
  vocab.reserve(size);
  for (int b = 0; b < 256; ++b) vocab.emplace_back(1, static_cast<char>(b));
  for (const char* p : {"{\"",
                        "\"}",
                        "\":",
                        "\",",
                        "\": \"",
                        "\", \"",
                        "{\"name\": \"",
                        "\"arguments\"",
                        " {",
                        "}}",
                        "}\n",
                        "[\"",
                        "\"]",
                        ", ",
                        "  ",
                        "    ",
                        "\n",
                        "\n  ",
                        "\\n",
                        "\\\"",
                        "\\u00",
                        "true",
                        "false",
                        "null",
                        " true",
                        "();",
                        "=>",
                        "::",
                        "</",
                        "/>",
                        "\r\n",
                        "\t"}) {
    vocab.emplace_back(p);
  }
  for (int n = 0; n < 1000; ++n) vocab.push_back(std::to_string(n));
  std::mt19937 random(42);
  const std::string_view letters = "etaoinshrdlcumwfgypbvkjxqz";
  while (vocab.size() < size) {
    const std::uint32_t kind = random() % 100;
    std::string token;
    if (kind < 78) {
      if (random() % 2) token += ' ';
      const std::size_t length = 2 + random() % 9;
      for (std::size_t i = 0; i < length; ++i) {
        // The smaller of two draws favours the frequent letters at the front, as text does.
        token += letters[std::min(random() % letters.size(), random() % letters.size())];
      }
      if (random() % 8 == 0) token[token[0] == ' ' ? 1 : 0] &= ~0x20;
      if (random() % 20 == 0) token += "\":";
    } else if (kind < 90) {
      const std::size_t count = 1 + random() % 3;
      for (std::size_t i = 0; i < count; ++i) append_utf8(token, 0x4E00 + random() % 0x5000);
    } else if (kind < 95) {
      token += random() % 2 ? " " : "";
      token += letters[random() % letters.size()];
      append_utf8(token, 0xC0 + random() % 0x180);
      token += letters[random() % letters.size()];
    } else {
      // A piece of a character: its first bytes, or its last ones.
      std::string c;
      append_utf8(c, random() % 2 ? 0x4E00 + random() % 0x5000 : 0x1F600 + random() % 0x50);
      const std::size_t cut = 1 + random() % (c.size() - 1);
      token = random() % 2 ? c.substr(0, cut) : c.substr(cut);
    }
    vocab.push_back(std::move(token));
  }
  return vocab;
}

const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> vocab = synthetic_vocabulary(150'000);
  return vocab;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Where the answer stands before the step: each place allows a different share of tokens.
constexpr std::string_view kAnswerSoFar[] = {
    "",
    R"({"name": "get_weather", "arguments": {"city": "Pa)",
    R"({"name": "get_weather", "arguments": {"city")",
    R"({"name": "get_weather", "arguments": {"days": 1)",
};
constexpr const char* kPlaceNames[] = {"start", "in_string", "after_key", "in_number"};

GrammarState state_at(const Grammar& g, int place) {
  return *pelko::engine::grammar_advance(g, pelko::engine::grammar_initial_state(g),
                                         bytes_of(kAnswerSoFar[place]));
}

std::size_t advance_over_vocabulary(const Grammar& g, const GrammarState& state) {
  std::size_t allowed = 0;
  for (const std::string& token : vocabulary()) {
    const auto next = pelko::engine::grammar_advance(g, state, bytes_of(token));
    allowed += next.has_value();
    benchmark::DoNotOptimize(next);
  }
  return allowed;
}

// Steady state: the grammar has met the answer's states before, as it does after the first
// steps of an answer.
void BM_GrammarAdvanceVocabulary(benchmark::State& bench) {
  const Grammar g = *pelko::engine::grammar_parse(kJsonGrammar);
  const int place = static_cast<int>(bench.range(0));
  const GrammarState state = state_at(g, place);
  std::size_t allowed = 0;
  for (auto _ : bench) allowed = advance_over_vocabulary(g, state);
  bench.SetLabel(kPlaceNames[place]);
  bench.counters["allowed"] = static_cast<double>(allowed);
  bench.counters["tokens/s"] = benchmark::Counter(
      static_cast<double>(bench.iterations() * vocabulary().size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GrammarAdvanceVocabulary)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// First sight: a fresh grammar meets the state and every transition is computed on the way.
void BM_GrammarAdvanceVocabularyCold(benchmark::State& bench) {
  const Grammar parsed = *pelko::engine::grammar_parse(kJsonGrammar);
  const int place = static_cast<int>(bench.range(0));
  for (auto _ : bench) {
    bench.PauseTiming();
    const Grammar g = parsed;
    const GrammarState state = state_at(g, place);
    bench.ResumeTiming();
    benchmark::DoNotOptimize(advance_over_vocabulary(g, state));
  }
  bench.SetLabel(kPlaceNames[place]);
}
BENCHMARK(BM_GrammarAdvanceVocabularyCold)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// The grammar of a request is compiled once before its answer.
void BM_GrammarParseJson(benchmark::State& bench) {
  for (auto _ : bench) benchmark::DoNotOptimize(pelko::engine::grammar_parse(kJsonGrammar));
}
BENCHMARK(BM_GrammarParseJson)->Unit(benchmark::kMicrosecond);

}  // namespace
