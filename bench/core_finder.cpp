// The names and words reads of Find: a names read of a test window with 1,000 and 4,000 buttons
// on an X server and session bus of the benchmark's own, and the words read of screen-sized
// pictures of UI text. Run with OMP_THREAD_LIMIT=1, as Pelko runs it: the recogniser's own
// threads, which only that variable set at start-up can limit, multiply its time on a busy
// machine.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <thread>

#include "pelko/core/finder.hpp"
#include "pelko/core/linuxtest/desktop_session.hpp"
#include "pelko/core/linuxtest/text_picture.hpp"
#include "pelko/core/reader.hpp"
#include "pelko/core/system_finders.hpp"
#include "pelko/media/x11test/xvfb.hpp"

namespace {

using namespace pelko::core;
using namespace std::chrono_literals;

// One X server and bus for the whole run: the accessibility library connects once per process.
struct Desktop {
  pelko::media::x11test::XvfbServer server{{.screens = {"1920x1080x24"}}};
  std::unique_ptr<linuxtest::SessionBus> bus;

  Desktop() {
    if (server.name().empty()) return;
    setenv("DISPLAY", server.name().c_str(), 1);
    bus = std::make_unique<linuxtest::SessionBus>();
  }
  bool ready() const { return bus && bus->running(); }
};

Desktop& desktop() {
  static Desktop d;
  return d;
}

void BM_NamesRead(benchmark::State& state) {
  if (!desktop().ready()) {
    state.SkipWithError("no X server or session bus");
    return;
  }
  const int buttons = static_cast<int>(state.range(0));
  linuxtest::TestWindow window({.buttons = buttons});
  if (!window.running()) {
    state.SkipWithError(window.failure().c_str());
    return;
  }
  pelko::media::Display display;
  display.id = 1;
  display.width = 1920;
  display.height = 1080;
  const auto source = system_element_source();
  // The window is listed once it has become active.
  std::optional<std::vector<UiElement>> read;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < give_up) {
    read = ui_automation_read(*source, display, false);
    if (read && read->size() >= static_cast<std::size_t>(buttons) / 2) break;
    std::this_thread::sleep_for(100ms);
  }
  if (!read) {
    state.SkipWithError("the window did not become active");
    return;
  }
  for (auto _ : state) {
    read = ui_automation_read(*source, display, false);
    benchmark::DoNotOptimize(read);
  }
  state.counters["elements"] = read ? static_cast<double>(read->size()) : 0.0;
}
BENCHMARK(BM_NamesRead)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond)->Iterations(3);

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
