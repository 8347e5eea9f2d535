// Frames per second of the capturer's CPU frame path: a 2560 × 1440 desktop image scaled to
// 1280 × 720 with the pointer drawn in. The capture layer underneath hands out one image that is
// already in memory, so the figure is the capturer's own work (mapping checks, the resampler, the
// pointer query and blend), not a system's copy.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "pelko/media/capture.hpp"
#include "pelko/media/fakes/fake_capture.hpp"
#include "pelko/media/fakes/fake_platform.hpp"

namespace {

using namespace pelko::media;

constexpr std::uint32_t kWidth = 2560;
constexpr std::uint32_t kHeight = 1440;
constexpr std::size_t kPitch = kWidth * 4 + 256;

// One desktop image, kept in memory and handed out as it is: as the mapped desktop surface
// (system memory) or as the mapping of the staging texture it was copied to (video memory).
struct StillImage {
  StillImage() : pixels(kPitch * kHeight) {
    std::mt19937 random(3);
    for (auto& b : pixels) b = static_cast<std::uint8_t>(random());
  }
  MappedImage mapped() const { return {pixels, kPitch}; }
  std::vector<std::uint8_t> pixels;
  bool system_memory = true;
};

class StillTexture final : public Texture {
 public:
  explicit StillTexture(TextureDesc desc) : desc_(desc) {}
  TextureDesc desc() const override { return desc_; }

 private:
  TextureDesc desc_;
};

class StillResource final : public DesktopResource {
 public:
  std::expected<Texture*, OsFault> texture() override { return &texture_; }

 private:
  StillTexture texture_{{kWidth, kHeight, kFormatBgra, TextureUsage::Default, 0, 0}};
};

class StillDuplication final : public Duplication {
 public:
  explicit StillDuplication(const StillImage& image) : image_(image) {}
  DuplicationDesc desc() const override {
    return {kWidth, kHeight, kModeRotationIdentity, image_.system_memory};
  }
  std::expected<AcquiredFrame, OsFault> acquire_next_frame(std::uint32_t) override {
    return AcquiredFrame{++present_, std::make_unique<StillResource>()};
  }
  std::expected<void, OsFault> release_frame() override { return {}; }
  std::expected<MappedImage, OsFault> map_desktop_surface() override { return image_.mapped(); }
  std::expected<void, OsFault> unmap_desktop_surface() override { return {}; }

 private:
  const StillImage& image_;
  std::int64_t present_ = 0;
};

class StillDevice final : public GpuDevice {
 public:
  explicit StillDevice(const StillImage& image) : image_(image) {}
  std::expected<std::unique_ptr<Texture>, OsFault> create_texture(
      const TextureDesc& desc) override {
    return std::make_unique<StillTexture>(desc);
  }
  void copy_resource(Texture&, Texture&) override {}
  std::expected<MappedImage, OsFault> map(Texture&) override { return image_.mapped(); }
  void unmap(Texture&) override {}
  std::expected<std::unique_ptr<VideoDevice>, OsFault> video_device() override {
    return std::unexpected(OsFault{kStatusNoInterface, ""});
  }
  std::expected<std::unique_ptr<VideoContext>, OsFault> video_context() override {
    return std::unexpected(OsFault{kStatusNoInterface, ""});
  }

 private:
  const StillImage& image_;
};

class StillOutput final : public DisplayOutput {
 public:
  explicit StillOutput(const StillImage& image) : image_(image) {}
  std::expected<OutputDesc, OsFault> desc() override {
    return OutputDesc{u"\\\\.\\DISPLAY1", {0, 0, kWidth, kHeight}};
  }
  std::expected<std::unique_ptr<Duplication>, OsFault> duplicate(GpuDevice&,
                                                                 DuplicateForm) override {
    return std::make_unique<StillDuplication>(image_);
  }

 private:
  const StillImage& image_;
};

class StillGraphics final : public GraphicsSystem {
 public:
  explicit StillGraphics(const StillImage& image) : image_(image) {}
  std::expected<std::vector<OutputEntry>, OsFault> list_outputs() override {
    return std::vector<OutputEntry>{{0, 0, u"\\\\.\\DISPLAY1"}};
  }
  std::expected<std::unique_ptr<DisplayOutput>, OsFault> open_output(const OutputEntry&) override {
    return std::make_unique<StillOutput>(image_);
  }
  std::expected<std::unique_ptr<GpuDevice>, OsFault> create_device(std::uint32_t,
                                                                   bool video) override {
    if (video) return std::unexpected(OsFault{kStatusFail, ""});
    return std::make_unique<StillDevice>(image_);
  }

 private:
  const StillImage& image_;
};

// range(0): 1 for a desktop in system memory, 0 for video memory; range(1): 1 draws the pointer.
void BM_CaptureFrame(benchmark::State& state) {
  StillImage image;
  image.system_memory = state.range(0) == 1;
  FakePlatform platform;
  platform.displays.monitor_list = {
      FakeDisplaySource::monitor(u"\\\\.\\DISPLAY1", 0, 0, kWidth, kHeight, true)};
  StillGraphics graphics(image);
  FakeCursorSource cursor;
  cursor.shapes.emplace(1, FakeCursorSource::solid(32, 32, 40, 40, 40, 200, 4, 4));
  cursor.show(1, 1200, 700);
  const CapturePlatform capture{graphics, cursor};

  auto capturer = dxgi_capture_new(platform.platform(), capture, {0, 1280, 0, state.range(1) == 1});
  if (!capturer) {
    state.SkipWithError("no capturer");
    return;
  }
  for (auto _ : state) {
    auto frame = (*capturer)->dxgi_next_frame(std::chrono::milliseconds(10));
    if (!frame || !std::holds_alternative<Frame>(*frame)) {
      state.SkipWithError("no frame");
      return;
    }
    benchmark::DoNotOptimize(std::get<Frame>(*frame).pixels.data());
  }
  state.counters["fps"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_CaptureFrame)
    ->ArgNames({"system_memory", "cursor"})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
