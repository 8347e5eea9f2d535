// The names and words reads of Find: the words read of screen-sized pictures of UI text through
// the text recogniser. Run with OMP_THREAD_LIMIT=1, as Pelko runs it: the recogniser's own
// threads, which only that variable set at start-up can limit, multiply its time on a busy machine.

#include <benchmark/benchmark.h>

#include "pelko/core/linuxtest/text_picture.hpp"
#include "pelko/core/reader.hpp"
#include "pelko/core/system_finders.hpp"

namespace {

using namespace pelko::core;

void BM_WordsRead(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const auto picture = linuxtest::draw_ui_text_screen(width, height);
  const auto recogniser = system_text_recogniser();
  const PixelView view{picture.bgra, static_cast<std::uint64_t>(width),
                       static_cast<std::uint64_t>(height)};
  // The engine starts on the first read; a find pays that once per look thread.
  if (!screen_text_read(*recogniser, view)) {
    state.SkipWithError("the recogniser could not start");
    return;
  }
  std::size_t words = 0;
  for (auto _ : state) {
    const auto lines = screen_text_read(*recogniser, view);
    words = 0;
    for (const auto& line : *lines) words += line.size();
    benchmark::DoNotOptimize(words);
  }
  state.counters["words"] = static_cast<double>(words);
  state.counters["drawn"] = static_cast<double>(picture.words.size());
}
BENCHMARK(BM_WordsRead)->Args({1920, 1080})->Args({2560, 1440})->Unit(benchmark::kMillisecond);

}  // namespace
