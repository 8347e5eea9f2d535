// Resampler throughput on the capture sizes that matter, plain and AVX2 builds, on one thread and
// on the scaler's own band threads, beside libswscale's area filter on the same frames.
#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <random>
#include <vector>

#include "pelko/media/scale.hpp"

namespace {

using pelko::media::detail::Build;

struct Sizes {
  int src_w, src_h, dst_w, dst_h;
};

const Sizes kSizes[] = {{1920, 1080, 1280, 720}, {2560, 1440, 1280, 720}, {3840, 2160, 1920, 1080}};

std::vector<std::uint8_t> frame(int w, int h) {
  std::vector<std::uint8_t> bytes(std::size_t(w) * h * 4);
  std::mt19937 random(5);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

void set_counters(benchmark::State& state, const Sizes& s) {
  using benchmark::Counter;
  state.counters["src_Mpx/s"] =
      Counter(double(s.src_w) * s.src_h / 1e6, Counter::kIsIterationInvariantRate);
  state.counters["dst_Mpx/s"] =
      Counter(double(s.dst_w) * s.dst_h / 1e6, Counter::kIsIterationInvariantRate);
}

// range(0): size index; range(1): build (0 plain, 1 AVX2); range(2): 1 for band threads.
void BM_Scale(benchmark::State& state) {
  const Sizes& s = kSizes[state.range(0)];
  const Build build = state.range(1) == 1 ? Build::avx2 : Build::plain;
  if (build == Build::avx2 && !pelko::media::detail::avx2_usable()) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  auto scaler = pelko::media::scaler_new(s.src_w, s.src_h, s.dst_w, s.dst_h);
  if (state.range(2) == 0) scaler.threads = 1;
  const auto src = frame(s.src_w, s.src_h);
  std::vector<std::uint8_t> dst(std::size_t(s.dst_w) * s.dst_h * 4);
  for (auto _ : state) {
    pelko::media::detail::scaler_run_build(scaler, src, std::size_t(s.src_w) * 4, dst,
                                           std::size_t(s.dst_w) * 4, build);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.counters["threads"] = scaler.threads;
  set_counters(state, s);
}
BENCHMARK(BM_Scale)
    ->ArgNames({"size", "avx2", "bands"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SwscaleArea(benchmark::State& state) {
  const Sizes& s = kSizes[state.range(0)];
  SwsContext* context = sws_getContext(s.src_w, s.src_h, AV_PIX_FMT_BGRA, s.dst_w, s.dst_h,
                                       AV_PIX_FMT_BGRA, SWS_AREA, nullptr, nullptr, nullptr);
  if (context == nullptr) {
    state.SkipWithError("sws_getContext failed");
    return;
  }
  const auto src = frame(s.src_w, s.src_h);
  std::vector<std::uint8_t> dst(std::size_t(s.dst_w) * s.dst_h * 4);
  const std::uint8_t* src_planes[4] = {src.data(), nullptr, nullptr, nullptr};
  std::uint8_t* dst_planes[4] = {dst.data(), nullptr, nullptr, nullptr};
  const int src_strides[4] = {s.src_w * 4, 0, 0, 0};
  const int dst_strides[4] = {s.dst_w * 4, 0, 0, 0};
  for (auto _ : state) {
    sws_scale(context, src_planes, src_strides, 0, s.src_h, dst_planes, dst_strides);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  sws_freeContext(context);
  set_counters(state, s);
}
BENCHMARK(BM_SwscaleArea)
    ->ArgName("size")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
