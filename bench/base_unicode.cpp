#include <benchmark/benchmark.h>

#include <string>

#include "pelko/base/unicode.hpp"
#include "pelko/base/utf8.hpp"

namespace {

// Mixed text as the tokenizer sees it: Latin, Greek, CJK, digits, punctuation and spaces.
std::string sample_text() {
  std::string text;
  while (text.size() < 64 * 1024) {
    text += "The quick brown fox, 42 times! Ταχεία αλεπού 狐狸跳过了懒狗 ١٢٣ café\n";
  }
  return text;
}

// Decoding plus the three character classes, per character.
void BM_ClassifyChars(benchmark::State& state) {
  const std::string text = sample_text();
  for (auto _ : state) {
    std::size_t letters = 0, numbers = 0, spaces = 0;
    for (std::string_view rest = text; !rest.empty();) {
      const pelko::base::Utf8Char c = pelko::base::utf8_decode(rest);
      rest.remove_prefix(c.length);
      if (pelko::base::is_alphabetic(c.value)) {
        ++letters;
      } else if (pelko::base::is_number(c.value)) {
        ++numbers;
      } else if (pelko::base::is_white_space(c.value)) {
        ++spaces;
      }
    }
    benchmark::DoNotOptimize(letters + numbers + spaces);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ClassifyChars);

void BM_ToLower(benchmark::State& state) {
  const std::string text = sample_text();
  for (auto _ : state) benchmark::DoNotOptimize(pelko::base::to_lower(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ToLower);

}  // namespace
