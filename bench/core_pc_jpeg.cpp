// Milliseconds per phone frame and per screen-model picture. A phone frame is one capturer frame
// (rows padded as a graphics device pitches them) encoded at quality 62; the screen-model
// picture is a still of 1920 × 1080 shrunk to 960 wide by the box average and encoded at 85. The
// pictures look like a desktop (flat panels, a gradient, lines of small glyph strokes), since
// JPEG's cost depends on what it encodes: noise would measure the worst case, not the usual one.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "pelko/core/pc.hpp"

namespace {

using namespace pelko;

struct Rgb {
  std::uint8_t r, g, b;
};

// A desktop picture of width × height pixels, rows `stride` bytes apart (B, G, R, A).
std::vector<std::uint8_t> desktop_picture(std::uint32_t width, std::uint32_t height,
                                          std::size_t stride) {
  std::vector<std::uint8_t> pixels(stride * height, 0);
  const auto put = [&](std::uint32_t x, std::uint32_t y, Rgb c) {
    std::uint8_t* p = pixels.data() + y * stride + std::size_t{x} * 4;
    p[0] = c.b;
    p[1] = c.g;
    p[2] = c.r;
    p[3] = 255;
  };
  const auto rect = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h,
                        Rgb c) {
    for (std::uint32_t y = y0; y < std::min(height, y0 + h); ++y) {
      for (std::uint32_t x = x0; x < std::min(width, x0 + w); ++x) put(x, y, c);
    }
  };
  rect(0, 0, width, height, {246, 246, 246});
  rect(0, 0, width, 32, {32, 48, 96});
  rect(0, 32, width / 6, height - 32, {225, 228, 232});
  rect(width - 260, height - 200, 220, 150, {0, 0, 0});
  for (std::uint32_t y = height - 200; y < height - 50; ++y) {
    for (std::uint32_t x = width - 260; x < width - 40; ++x) {
      put(x, y,
          {static_cast<std::uint8_t>(x * 255 / width), static_cast<std::uint8_t>(y * 255 / height),
           160});
    }
  }
  rect(width / 6 + 40, height - 80, 120, 32, {40, 120, 220});
  // Lines of text: glyphs of 7 × 11 pixels from a few strokes each, words of 2 to 9 glyphs.
  std::mt19937 random(7);
  for (std::uint32_t line = 60; line + 11 < height - 220; line += 20) {
    const std::uint32_t start = width / 6 + 24;
    const std::uint32_t end = start + static_cast<std::uint32_t>(random() % (width * 2 / 3));
    for (std::uint32_t x = start; x + 8 < end;) {
      for (unsigned glyph = 2 + random() % 8; glyph > 0 && x + 8 < end; --glyph, x += 8) {
        for (int stroke = 0; stroke < 3; ++stroke) {
          if (random() % 2) {
            const std::uint32_t sx = x + random() % 7;
            for (std::uint32_t y = line; y < line + 11; ++y) put(sx, y, {20, 20, 20});
          } else {
            const std::uint32_t sy = line + random() % 11;
            for (std::uint32_t sx = x; sx < x + 7; ++sx) put(sx, sy, {20, 20, 20});
          }
        }
      }
      x += 8;
    }
  }
  return pixels;
}

// A capturer that hands out the same frame on every call, without waiting.
class StillCapturer final : public media::Capturer {
 public:
  StillCapturer(std::uint32_t width, std::uint32_t height)
      : width_(width),
        height_(height),
        stride_(std::size_t{width} * 4 + 256),
        pixels_(desktop_picture(width, height, stride_)) {}
  std::uint32_t capture_display_id() const override { return 1; }
  media::FrameSize capture_size() const override { return {width_, height_}; }
  std::expected<media::FrameOutcome, media::MediaError> dxgi_next_frame(
      std::chrono::nanoseconds) override {
    return media::Frame{{}, pixels_, stride_, width_, height_};
  }

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  std::size_t stride_;
  std::vector<std::uint8_t> pixels_;
};

void BM_ScreenshotJpeg(benchmark::State& state) {
  StillCapturer capturer(static_cast<std::uint32_t>(state.range(0)),
                         static_cast<std::uint32_t>(state.range(1)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto shot = core::screenshot_jpeg(capturer, std::chrono::milliseconds(10), 62);
    if (!shot || !*shot) {
      state.SkipWithError("no JPEG");
      break;
    }
    bytes = (*shot)->size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["jpeg_kib"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_ScreenshotJpeg)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

void BM_ModelScreenshotJpeg(benchmark::State& state) {
  constexpr std::uint32_t kWidth = 1920;
  constexpr std::uint32_t kHeight = 1080;
  const core::ScreenImage image{desktop_picture(kWidth, kHeight, std::size_t{kWidth} * 4), kWidth,
                                kHeight};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto jpeg = core::model_screenshot_jpeg(image, 960);
    if (!jpeg) {
      state.SkipWithError("no JPEG");
      break;
    }
    bytes = jpeg->size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["jpeg_kib"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_ModelScreenshotJpeg)->Unit(benchmark::kMillisecond);

}  // namespace
