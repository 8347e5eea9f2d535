// Tokenizer speed on mixed text with a vocabulary the size of the full model's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "pelko/engine/gguf.hpp"
#include "pelko/engine/testkit/gguf_writer.hpp"
#include "pelko/engine/testkit/synthetic_model.hpp"
#include "pelko/engine/testkit/temp_dir.hpp"
#include "pelko/engine/tok.hpp"

namespace {

using pelko::engine::Tokenizer;
namespace testkit = pelko::engine::testkit;

constexpr std::size_t kVocabSize = 151'936;

// Made-up words of two to four syllables, so the vocabulary can hold many distinct merges.
std::vector<std::string> made_up_words(std::size_t count) {
  const char* syllables[] = {"ka",  "lo",  "mi",  "ne",   "ru",  "sa",  "te",  "vi", "zo", "qua",
                             "pre", "str", "ing", "tion", "ber", "gen", "dal", "fo", "ux", "yl"};
  // The set rejects repeats while the vector keeps the order of drawing, so the fixed seed gives
  // the same list each time. The loop ends only if count distinct words exist: 20 syllables allow
  // at most 400 + 8,000 + 160,000 of them, well above the 40,000 asked for.
  std::set<std::string> seen;
  std::vector<std::string> words;
  std::mt19937 rng(9);
  while (words.size() < count) {
    // The leading space gives each word the form that chunks() produces for a word inside a text.
    std::string w = " ";
    const int n = 2 + static_cast<int>(rng() % 3);
    for (int i = 0; i < n; ++i) w += syllables[rng() % std::size(syllables)];
    if (seen.insert(w).second) words.push_back(w);
  }
  return words;
}

// Built once and shared: mixed_text() draws from the same words that full_size_tokenizer() adds to
// the vocabulary.
const std::vector<std::string>& vocabulary_words() {
  static const std::vector<std::string> words = made_up_words(40'000);
  return words;
}

// About 400 KB of English, C++, JSON and accented European text, and made-up words.
std::string mixed_text() {
  const char* english[] = {"the",   "system", "reads", "a",      "model", "file",    "and",
                           "then",  "writes", "its",   "answer", "to",    "phone",   "screen",
                           "while", "users",  "don't", "wait",   "we're", "quickly", "it's"};
  const char* european[] = {"café",  "naïve",  "über",   "straße",  "mañana", "élève",
                            "Größe", "déjà",   "façade", "niño",    "señor",  "Ärger",
                            "crème", "brûlée", "fiancé", "jalapeño"};
  const char* code =
      "for (std::size_t i = 0; i < rows.size(); ++i) {\n  out[i] = scale * rows[i] + 42;\n}\n";
  const char* json =
      "{\"name\": \"open_file\", \"arguments\": {\"path\": \"C:/data/x.txt\", \"n\": 12}}\n";
  std::mt19937 rng(5);
  std::string text;
  // The size is checked between pieces, so the text ends on a whole piece and runs slightly past
  // 400,000 bytes.
  while (text.size() < 400'000) {
    switch (rng() % 5) {
      case 4:
        // No separator is added here, as these words bring their own leading space.
        for (int i = 0; i < 12; ++i) text += vocabulary_words()[rng() % vocabulary_words().size()];
        text += ".\n";
        break;
      case 0:
        for (int i = 0; i < 12; ++i)
          text += std::string(i ? " " : "") + english[rng() % std::size(english)];
        text += ". ";
        break;
      case 1:
        for (int i = 0; i < 8; ++i)
          text += std::string(" ") + european[rng() % std::size(european)];
        text += ".\n";
        break;
      case 2:
        text += code;
        break;
      default:
        text += json;
    }
  }
  return text;
}

// Word-like chunks of the text: a leading space or punctuation followed by letters.
std::vector<std::string> chunks(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  for (char c : text) {
    // Bytes with the high bit set count as letters, which keeps a multi-byte UTF-8 character such
    // as é inside its word. The cast is needed because isalpha is undefined for negative values.
    const bool letter = std::isalpha(static_cast<unsigned char>(c)) || (c & 0x80);
    if (!letter && !current.empty()) {
      out.push_back(current);
      current.clear();
    }
    current.push_back(c);
  }
  // The last chunk has no following non-letter to close it.
  if (!current.empty()) out.push_back(current);
  return out;
}

// Byte tokens, then the prefixes of the text's most frequent chunks (each built by merging its
// prefix with the next byte), padded to the full vocabulary size, then the specials.
Tokenizer full_size_tokenizer(const std::string& text) {
  std::map<std::string, int> counts;
  for (auto& c : chunks(text)) ++counts[c];
  std::vector<std::pair<int, std::string>> ranked;
  // Negated counts make the ascending sort put the most frequent first: a chunk seen 900 times
  // (-900) comes before one seen 3 times (-3). Ties fall in byte order.
  for (auto& [c, n] : counts) ranked.emplace_back(-n, c);
  std::sort(ranked.begin(), ranked.end());

  std::vector<std::string> tokens;
  std::vector<std::int32_t> types;
  std::vector<std::string> merges;
  std::set<std::string> known;
  for (int b = 0; b < 256; ++b) {
    tokens.push_back(testkit::byte_symbol(static_cast<std::uint8_t>(b)));
    types.push_back(testkit::kTokenNormal);
  }
  // Appended after the sort, so the made-up words only take the room that the text's own chunks
  // leave.
  for (const auto& word : vocabulary_words()) ranked.emplace_back(0, word);
  for (const auto& [n, chunk] : ranked) {
    // Tested between chunks, so no chain of prefixes is cut halfway. The margin of 64 is for what
    // is still added without a check of its own: this chunk's prefixes, the letter runs and the
    // specials.
    if (tokens.size() + 64 > kVocabSize) break;
    std::string left = testkit::byte_symbol(static_cast<std::uint8_t>(chunk[0]));
    for (std::size_t k = 1; k < chunk.size(); ++k) {
      const std::string right = testkit::byte_symbol(static_cast<std::uint8_t>(chunk[k]));
      // The chunk " the" adds " t", " th" and " the"; a later " then" finds those known and adds
      // only itself. A merge and its token are always added together, so every merge result has an
      // id.
      if (known.insert(left + right).second) {
        merges.push_back(left + " " + right);
        tokens.push_back(left + right);
        types.push_back(testkit::kTokenNormal);
      }
      left += right;
    }
  }
  // Doubles the run from 1 to 2,048 letters, giving merges whose results are 2, 4, 8 and so on up
  // to 4,096 letters long. BM_TokenizeOneLetterRun depends on these to have something to merge at
  // every length.
  for (std::string run = "a"; run.size() < 4096; run += run) {
    const std::string half = testkit::byte_symbols(run);
    if (known.insert(half + half).second) {
      merges.push_back(half + " " + half);
      tokens.push_back(half + half);
      types.push_back(testkit::kTokenNormal);
    }
  }
  // Stops short by the number of specials, so that adding them brings the total to kVocabSize and
  // gives them the highest ids. No merge leads to a filler token.
  for (std::size_t i = 0; tokens.size() + testkit::special_tokens().size() < kVocabSize; ++i) {
    tokens.push_back("filler" + std::to_string(i));
    types.push_back(testkit::kTokenNormal);
  }
  for (const auto& [special, type] : testkit::special_tokens()) {
    tokens.push_back(special);
    types.push_back(type);
  }
  testkit::GgufWriter writer;
  writer.add_metadata("tokenizer.ggml.tokens", testkit::MetaValue::texts(tokens));
  writer.add_metadata("tokenizer.ggml.token_type", testkit::MetaValue::i32s(types));
  writer.add_metadata("tokenizer.ggml.merges", testkit::MetaValue::texts(merges));
  testkit::TempDir dir;
  writer.write_file(dir.file("tok.gguf"));
  // The result is built before dir is destroyed at the end of the scope, so the file is still in
  // place while it is parsed.
  return pelko::engine::tokenizer_from_gguf(pelko::engine::gguf_open(dir.file("tok.gguf")));
}

const std::string& text() {
  static const std::string t = mixed_text();
  return t;
}

const Tokenizer& tokenizer() {
  static const Tokenizer t = full_size_tokenizer(text());
  return t;
}

void BM_TokenizeMixedText(benchmark::State& state) {
  // Fetched before the loop, so building the vocabulary, and the text with it, stays out of the
  // timing.
  const Tokenizer& t = tokenizer();
  std::size_t ids = 0;
  for (auto _ : state) {
    const auto out = pelko::engine::tokenize(t, text());
    // The text never changes, so the last count stands for every iteration and can be multiplied
    // by their number below.
    ids = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(ids * state.iterations()),
                                                  benchmark::Counter::kIsRate);
  state.counters["merges"] = static_cast<double>(t.merges.size());
}
BENCHMARK(BM_TokenizeMixedText)->Unit(benchmark::kMillisecond);

// One 48 KB piece of a single letter: the worst case for merging within one piece.
void BM_TokenizeOneLetterRun(benchmark::State& state) {
  const Tokenizer& t = tokenizer();
  // 48 × 1024 is 49,152 letters, a multiple of 4,096, so the doubling merges can go all the way to
  // 12 tokens of 4,096 letters.
  const std::string run(48 * 1024, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(pelko::engine::tokenize(t, run).data());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * run.size()));
}
BENCHMARK(BM_TokenizeOneLetterRun)->Unit(benchmark::kMillisecond);

void BM_TokenizerLoad(benchmark::State& state) {
  // Times the whole path: ranking chunks, building the lists, writing the GGUF file and reading it
  // back. The text and the made-up words are cached, so their cost is included only if no earlier
  // benchmark has built them.
  for (auto _ : state) benchmark::DoNotOptimize(full_size_tokenizer(text()).decode.size());
}
BENCHMARK(BM_TokenizerLoad)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
