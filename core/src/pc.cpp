#include "pelko/core/pc.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <string_view>
#include <utility>
#include <variant>

#include "pc_image.hpp"
#include "pelko/base/utf8.hpp"

namespace pelko::core {

namespace {

constexpr std::uint32_t kCaptureFps = 10;
constexpr std::int32_t kMaxScrollNotches = 20;
// One notch of d, before the injector's factor of 1.2 and its turn of direction.
constexpr float kScrollUnit = -100.0f;
constexpr std::size_t kMaxKeys = 3;
constexpr std::size_t kMaxTextChars = 5000;
constexpr int kModelQuality = 85;
constexpr std::uint32_t kMaxJpegSide = 65535;

struct KeyName {
  std::string_view name;
  std::string_view code;
};

constexpr std::array<KeyName, 17> kKeyNames{{
    {"ctrl", "ControlLeft"},
    {"alt", "AltLeft"},
    {"shift", "ShiftLeft"},
    {"win", "MetaLeft"},
    {"tab", "Tab"},
    {"esc", "Escape"},
    {"enter", "Enter"},
    {"backspace", "Backspace"},
    {"up", "ArrowUp"},
    {"down", "ArrowDown"},
    {"left", "ArrowLeft"},
    {"right", "ArrowRight"},
    {"a", "KeyA"},
    {"c", "KeyC"},
    {"s", "KeyS"},
    {"v", "KeyV"},
    {"z", "KeyZ"},
}};

std::optional<std::string_view> key_code(std::string_view name) {
  for (const KeyName& key : kKeyNames) {
    if (key.name == name) return key.code;
  }
  return std::nullopt;
}

// A fraction from a phone, clamped while still a double: narrowing a value outside float's range
// (1e300) would be undefined.
float unit_fraction(double v) { return static_cast<float>(v >= 0.0 ? std::min(v, 1.0) : 0.0); }

// The last call of every action: nothing stays held, whatever happened before.
bool release_all(media::Injector& injector) { return injector.inject_release_all().has_value(); }

// An encoder instance; null when it could not be made.
struct Compressor {
  tjhandle handle = tjInitCompress();
  ~Compressor() {
    if (handle) tjDestroy(handle);
  }
};

// Rows of `width` B, G, R, x pixels `pitch` bytes apart as JPEG with 4:2:0 chroma (on desktop
// pictures 4:4:4 takes 1.6 times as long for a tenth more bytes). The caller has checked that the
// rows lie in its memory.
std::optional<std::vector<std::uint8_t>> encode_rows(const std::uint8_t* rows, std::size_t pitch,
                                                     std::uint32_t width, std::uint32_t height,
                                                     int quality) {
  if (width < 1 || width > kMaxJpegSide || height < 1 || height > kMaxJpegSide || quality < 1 ||
      quality > 100 || pitch > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::nullopt;
  }
  // One encoder per thread: the service loop and the look worker each keep theirs.
  thread_local Compressor encoder;
  if (!encoder.handle) return std::nullopt;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int failed =
      tjCompress2(encoder.handle, rows, static_cast<int>(width), static_cast<int>(pitch),
                  static_cast<int>(height), TJPF_BGRX, &out, &size, TJSAMP_420, quality, 0);
  std::optional<std::vector<std::uint8_t>> jpeg;
  if (failed == 0 && out) jpeg.emplace(out, out + size);
  tjFree(out);
  return jpeg;
}

// Whether `size` bytes hold `height` rows of `row` bytes `stride` apart, without overflow.
bool rows_fit(std::size_t size, std::uint64_t stride, std::uint64_t row, std::uint64_t height) {
  if (height == 0 || stride < row || size < row) return false;
  return height == 1 || (size - row) / (height - 1) >= stride;
}

}  // namespace

std::optional<media::Display> first_display(const media::MediaPlatform& platform) {
  auto infos = media::list_displays(platform);
  if (!infos || infos->empty()) return std::nullopt;
  return std::move(infos->front().display);
}

std::unique_ptr<media::Capturer> capturer_new(const media::MediaPlatform& platform,
                                              const media::CapturePlatform& capture,
                                              std::uint32_t max_width) {
  const auto display = first_display(platform);
  if (!display) return nullptr;
  auto made = media::dxgi_capture_new(
      platform, capture, media::CaptureOptions{display->id, max_width, kCaptureFps, true});
  if (!made) return nullptr;
  return std::move(*made);
}

std::expected<std::optional<std::vector<std::uint8_t>>, ScreenshotFailure> screenshot_jpeg(
    media::Capturer& capturer, std::chrono::nanoseconds wait, int quality) {
  const auto outcome = capturer.dxgi_next_frame(wait);
  if (!outcome) return std::unexpected(ScreenshotFailure::capture);
  const auto* frame = std::get_if<media::Frame>(&*outcome);
  if (!frame) return std::nullopt;
  const std::uint64_t row = std::uint64_t{frame->width} * 4;
  if (frame->width == 0 || !rows_fit(frame->pixels.size(), frame->stride, row, frame->height)) {
    return std::unexpected(ScreenshotFailure::frame);
  }
  // The encoder reads the rows where they are, stride apart, which gives the same image as a
  // packed copy would without the copy.
  auto jpeg =
      encode_rows(frame->pixels.data(), frame->stride, frame->width, frame->height, quality);
  if (!jpeg) return std::unexpected(ScreenshotFailure::encode);
  return std::move(*jpeg);
}

bool pc_tap(const media::MediaPlatform& platform, media::Injector& injector, double x, double y,
            Button button) {
  const auto display = first_display(platform);
  if (!display) return false;
  const auto code = static_cast<std::uint8_t>(button);
  const bool done =
      injector.inject_mouse_move(*display, unit_fraction(x), unit_fraction(y)).has_value() &&
      injector.inject_mouse_button(code, true).has_value() &&
      injector.inject_mouse_button(code, false).has_value();
  return release_all(injector) && done;
}

bool pc_scroll(const media::MediaPlatform& platform, media::Injector& injector, double x, double y,
               std::int32_t d) {
  const auto display = first_display(platform);
  if (!display) return false;
  const auto notches = static_cast<float>(std::clamp(d, -kMaxScrollNotches, kMaxScrollNotches));
  const bool done =
      injector.inject_mouse_move(*display, unit_fraction(x), unit_fraction(y)).has_value() &&
      injector.inject_scroll(0.0f, notches * kScrollUnit).has_value();
  return release_all(injector) && done;
}

bool pc_key_press(const media::MediaPlatform& platform, media::Injector& injector,
                  std::string_view keys) {
  std::array<std::string_view, kMaxKeys> codes;
  std::size_t count = 0;
  // Every "+" splits, so "" and "ctrl+" hold an empty piece, which is no key name.
  for (std::size_t start = 0;;) {
    const std::size_t plus = keys.find('+', start);
    const auto code = key_code(keys.substr(start, plus - start));
    if (!code || count == kMaxKeys) return false;
    codes[count++] = *code;
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!first_display(platform)) return false;

  bool done = true;
  for (std::size_t i = 0; i < count && done; ++i) {
    done = injector.inject_key(codes[i], true).has_value();
  }
  for (std::size_t i = count; i > 0 && done; --i) {
    done = injector.inject_key(codes[i - 1], false).has_value();
  }
  return release_all(injector) && done;
}

bool pc_type_text(const media::MediaPlatform& platform, media::Injector& injector,
                  std::string_view text) {
  if (!first_display(platform)) return false;
  const bool done = injector.inject_text(base::utf8_cut(text, kMaxTextChars)).has_value();
  return release_all(injector) && done;
}

std::optional<ScreenImage> gdi_capture(const media::MediaPlatform& platform,
                                       media::ScreenGrabber& grabber) {
  const auto display = first_display(platform);
  if (!display) return std::nullopt;
  // Sizes and positions in physical pixels from here on; the look worker stays so.
  platform.dpi.set_per_monitor_aware_v2();
  auto pixels = grabber.grab_screen(display->left, display->top, display->width, display->height);
  const std::uint64_t size = std::uint64_t{display->width} * display->height * 4;
  if (!pixels || pixels->size() != size) return std::nullopt;
  for (std::size_t i = 3; i < pixels->size(); i += 4) (*pixels)[i] = 255;
  return ScreenImage{std::move(*pixels), display->width, display->height};
}

ScreenImage box_average(const ScreenImage& image, std::uint32_t width) {
  const std::uint64_t w = image.width;
  const std::uint64_t h = image.height;
  const std::uint64_t height = std::max<std::uint64_t>(std::uint64_t{width} * h / w, 1);
  // The source span [first, end) of each new index along one axis.
  const auto spans = [](std::uint64_t size, std::uint64_t count) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out(count);
    for (std::uint64_t k = 0; k < count; ++k) {
      const std::uint64_t first = size * k / count;
      out[k] = {first, std::max(size * (k + 1) / count, first + 1)};
    }
    return out;
  };
  const auto columns = spans(w, width);
  const auto rows = spans(h, height);

  ScreenImage out{std::vector<std::uint8_t>(std::uint64_t{width} * height * 4), width, height};
  const std::size_t source_row = w * 4;
  // The bytes of one box of rows summed down each source column (at most 2^22 rows of 255), then
  // across each box of columns.
  std::vector<std::uint32_t> column_sums(source_row);
  std::uint8_t* to = out.pixels.data();
  for (const auto& [top, bottom] : rows) {
    std::fill(column_sums.begin(), column_sums.end(), 0);
    for (std::uint64_t y = top; y < bottom; ++y) {
      const std::uint8_t* from = image.pixels.data() + source_row * y;
      std::uint32_t* sums = column_sums.data();
      for (std::size_t k = 0; k < source_row; ++k) sums[k] += from[k];
    }
    for (const auto& [left, right] : columns) {
      // An average of bytes is below 256 and a box holds fewer than 2^44 pixels, so the division
      // in double, truncated, is the exact integer one, at a fraction of its cost.
      const auto count = static_cast<double>((right - left) * (bottom - top));
      std::uint64_t sums[4] = {};
      for (std::uint64_t x = left; x < right; ++x) {
        for (std::size_t byte = 0; byte < 4; ++byte) sums[byte] += column_sums[x * 4 + byte];
      }
      for (const std::uint64_t sum : sums) {
        *to++ = static_cast<std::uint8_t>(static_cast<double>(sum) / count);
      }
    }
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> model_screenshot_jpeg(const ScreenImage& image,
                                                               std::uint32_t max_width) {
  // Far beyond any screen, and small enough for the box average's sums.
  constexpr std::uint64_t kSideLimit = std::uint64_t{1} << 22;
  const std::uint64_t w = image.width;
  const std::uint64_t h = image.height;
  if (w == 0 || h == 0 || w > kSideLimit || h > kSideLimit || image.pixels.size() / 4 / w != h ||
      image.pixels.size() != w * h * 4) {
    return std::nullopt;
  }
  if (w <= max_width) {
    return jpeg_encode(image.pixels, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                       kModelQuality);
  }
  const ScreenImage small = box_average(image, max_width);
  return jpeg_encode(small.pixels, static_cast<std::uint32_t>(small.width),
                     static_cast<std::uint32_t>(small.height), kModelQuality);
}

std::optional<std::vector<std::uint8_t>> jpeg_encode(std::span<const std::uint8_t> pixels,
                                                     std::uint32_t width, std::uint32_t height,
                                                     int quality) {
  if (pixels.size() != std::uint64_t{width} * height * 4) return std::nullopt;
  return encode_rows(pixels.data(), std::size_t{width} * 4, width, height, quality);
}

}  // namespace pelko::core
