// The capturer over the X11 backend on a 2560 × 1440 Xvfb screen: each frame is a change on the
// screen, the screen read through MIT-SHM, scaled to 1280 wide and the pointer drawn in. The CPU
// column is this process (all threads); xvfb_cpu_ms is the X server's share, which does the copy
// into shared memory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <variant>

#include "pelko/media/capture.hpp"
#include "pelko/media/platform.hpp"
#include "pelko/media/x11test/painter.hpp"
#include "pelko/media/x11test/xvfb.hpp"
#include "process_cpu.hpp"

namespace {

using pelko::media::x11test::Painter;
using pelko::media::x11test::XvfbServer;

void BM_X11CaptureScaleCursor(benchmark::State& state) {
  // The backend's platform connects to DISPLAY on first use: point it at a server of our own.
  static XvfbServer server({.screens = {"2560x1440x24"}});
  if (server.name().empty()) {
    state.SkipWithError(("no X server: " + server.failure()).c_str());
    return;
  }
  setenv("DISPLAY", server.name().c_str(), 1);
  Painter painter(server.name());
  const auto screen = painter.window(0, 0, 2560, 1440);
  painter.draw_pattern(screen);
  const auto spot = painter.window(1200, 700, 16, 16, 0x00FF00);
  painter.set_font_cursor(screen, 68);
  painter.warp_pointer(1000, 600);

  using namespace pelko::media;
  auto capturer = dxgi_capture_new(system_platform(), system_capture_platform(),
                                   CaptureOptions{0, 1280, 0, true});
  if (!capturer) {
    state.SkipWithError(capturer.error().text().c_str());
    return;
  }
  std::uint32_t colour = 0;
  const double xvfb_before = pelko::bench::process_cpu_ms(server.pid());
  for (auto _ : state) {
    // A small change, so that the server's time is the screen copy rather than the drawing.
    painter.fill(spot, colour ^= 0xFF00FF);
    for (;;) {
      auto outcome = (*capturer)->dxgi_next_frame(std::chrono::seconds(5));
      if (!outcome) {
        state.SkipWithError(outcome.error().text().c_str());
        return;
      }
      if (const Frame* frame = std::get_if<Frame>(&*outcome)) {
        benchmark::DoNotOptimize(frame->pixels.data());
        break;
      }
    }
  }
  const double xvfb_ms = pelko::bench::process_cpu_ms(server.pid()) - xvfb_before;
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["xvfb_cpu_ms"] = xvfb_ms / static_cast<double>(state.iterations());
  const FrameSize size = (*capturer)->capture_size();
  state.SetLabel(std::to_string(size.width) + "x" + std::to_string(size.height));
}
BENCHMARK(BM_X11CaptureScaleCursor)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
