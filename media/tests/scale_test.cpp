#include "pelko/media/scale.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "scale_kernels.hpp"

namespace pelko::media {
namespace {

using detail::Build;

constexpr std::uint8_t kUntouched = 0xCD;

struct Image {
  std::uint32_t w;
  std::uint32_t h;
  std::size_t stride;
  std::vector<std::uint8_t> bytes;

  std::uint8_t at(std::uint32_t x, std::uint32_t y, int c) const {
    return bytes[y * stride + x * 4 + c];
  }
};

// Random pixels (alpha too, which must be ignored) with `pad` junk bytes after each row.
Image noise(std::uint32_t w, std::uint32_t h, std::size_t pad, unsigned seed) {
  Image image{w, h, std::size_t{w} * 4 + pad, {}};
  image.bytes.resize(image.stride * h);
  std::mt19937 random(seed);
  for (auto& b : image.bytes) b = static_cast<std::uint8_t>(random());
  return image;
}

Image blank(std::uint32_t w, std::uint32_t h, std::size_t pad) {
  Image image{w, h, std::size_t{w} * 4 + pad, {}};
  image.bytes.assign(image.stride * h, kUntouched);
  return image;
}

Image run(const Scaler& scaler, const Image& src, Build build, std::size_t pad = 0) {
  Image dst = blank(scaler.dst_w, scaler.dst_h, pad);
  detail::scaler_run_build(scaler, src.bytes, src.stride, dst.bytes, dst.stride, build);
  return dst;
}

// The taps of one destination index, straight from the definition of the filter.
struct Taps {
  std::uint32_t start;
  std::vector<std::uint16_t> weights;
};

Taps reference_taps(std::uint32_t src, std::uint32_t dst, std::uint32_t d) {
  const double ratio = double(src) / double(dst);
  double lo, hi;
  if (ratio >= 1) {
    lo = d * ratio;
    hi = std::min((d + 1) * ratio, double(src));
  } else {
    lo = std::min(std::floor((d + 0.5) * ratio), double(src - 1));
    hi = lo + 1;
  }
  const auto start = static_cast<std::uint32_t>(std::floor(lo));
  const auto end = std::clamp(static_cast<std::uint32_t>(std::ceil(hi)), start + 1, src);
  Taps taps{start, {}};
  int sum = 0;
  for (std::uint32_t j = start; j < end; ++j) {
    const double overlap = std::max(0.0, std::min(hi, j + 1.0) - std::max(lo, double(j)));
    taps.weights.push_back(static_cast<std::uint16_t>(std::round(overlap / (hi - lo) * 16384)));
    sum += taps.weights.back();
  }
  auto heaviest = std::max_element(taps.weights.begin(), taps.weights.end());
  *heaviest = static_cast<std::uint16_t>(*heaviest + 16384 - sum);
  return taps;
}

// Two passes per destination pixel, as the definition reads: vertical sum >> 6 per source
// column, then the horizontal sum rounded half up at 22 fraction bits.
Image reference_scale(const Image& src, std::uint32_t dst_w, std::uint32_t dst_h) {
  Image dst{dst_w, dst_h, std::size_t{dst_w} * 4, {}};
  dst.bytes.resize(dst.stride * dst_h);
  for (std::uint32_t y = 0; y < dst_h; ++y) {
    const Taps rows = reference_taps(src.h, dst_h, y);
    for (std::uint32_t x = 0; x < dst_w; ++x) {
      const Taps columns = reference_taps(src.w, dst_w, x);
      for (int c = 0; c < 3; ++c) {
        std::uint64_t sum = 1u << 21;
        for (std::size_t k = 0; k < columns.weights.size(); ++k) {
          std::uint32_t column = 0;
          for (std::size_t s = 0; s < rows.weights.size(); ++s) {
            column += rows.weights[s] * src.at(columns.start + k, rows.start + s, c);
          }
          sum += std::uint64_t{columns.weights[k]} * (column >> 6);
        }
        dst.bytes[y * dst.stride + x * 4 + c] = static_cast<std::uint8_t>(sum >> 22);
      }
      dst.bytes[y * dst.stride + x * 4 + 3] = 255;
    }
  }
  return dst;
}

// Pixels of `got` (ignoring its row padding) equal `want`, and the padding is untouched.
void expect_image(const Image& got, const Image& want, const std::string& what) {
  ASSERT_EQ(got.w, want.w) << what;
  ASSERT_EQ(got.h, want.h) << what;
  for (std::uint32_t y = 0; y < want.h; ++y) {
    for (std::uint32_t x = 0; x < want.w; ++x) {
      for (int c = 0; c < 4; ++c) {
        ASSERT_EQ(int(got.at(x, y, c)), int(want.at(x, y, c)))
            << what << " at x=" << x << " y=" << y << " byte " << c;
      }
    }
    for (std::size_t i = std::size_t{got.w} * 4; i < got.stride; ++i) {
      ASSERT_EQ(got.bytes[y * got.stride + i], kUntouched) << what << " padding of row " << y;
    }
  }
}

std::vector<Build> builds() {
  std::vector<Build> all{Build::plain};
  if (detail::avx2_usable()) all.push_back(Build::avx2);
  return all;
}

const char* name(Build build) { return build == Build::avx2 ? "avx2" : "plain"; }

struct SizeCase {
  const char* name;
  std::uint32_t src_w, src_h, dst_w, dst_h;
};

const SizeCase kSizes[] = {
    {"identity", 37, 5, 37, 5},
    {"identity wide", 203, 3, 203, 3},
    {"halving", 64, 48, 32, 24},
    {"halving odd width", 74, 6, 37, 3},
    {"halving wide", 530, 4, 265, 2},
    {"2:1 across only", 64, 9, 32, 9},
    {"2:1 down only", 41, 48, 41, 24},
    {"1.5", 96, 54, 64, 36},
    {"1.5 wide", 1920, 6, 1280, 4},
    {"1.366", 1366, 7, 1000, 5},
    {"1.366 small", 41, 30, 30, 22},
    {"3.84", 384, 77, 100, 20},
    {"3.84 to tiny", 96, 23, 25, 6},
    {"more than four taps", 50, 50, 7, 9},
    {"enlarging", 5, 3, 13, 7},
    {"enlarging 2x1 to 4x1", 2, 1, 4, 1},
    {"enlarge across, shrink down", 9, 40, 23, 17},
    {"1x1 to 1x1", 1, 1, 1, 1},
    {"1x1 to 3x2", 1, 1, 3, 2},
    {"3x3 to 1x1", 3, 3, 1, 1},
    {"3x2 to 2x1", 3, 2, 2, 1},
    {"4x1 to 1x1", 4, 1, 1, 1},
    {"5x4 to 3x3", 5, 4, 3, 3},
    {"all to one pixel", 150, 100, 1, 1},
};

TEST(Scale, EveryBuildMatchesTheReferenceForEverySizePair) {
  unsigned seed = 1;
  for (const auto& size : kSizes) {
    const Image src = noise(size.src_w, size.src_h, 12, seed++);
    const Image want = reference_scale(src, size.dst_w, size.dst_h);
    const Scaler scaler = scaler_new(size.src_w, size.src_h, size.dst_w, size.dst_h);
    for (Build build : builds()) {
      expect_image(run(scaler, src, build, 8), want, std::string(size.name) + " " + name(build));
    }
  }
}

TEST(Scale, BuildsAgreeOnAFullHdFrame) {
  const Image src = noise(1920, 1080, 0, 99);
  for (auto [w, h] : {std::pair{1280u, 720u}, {960u, 540u}, {1366u, 768u}, {500u, 281u}}) {
    const Scaler scaler = scaler_new(1920, 1080, w, h);
    const Image plain = run(scaler, src, Build::plain);
    if (w == 1280) expect_image(plain, reference_scale(src, w, h), "1920x1080 to 1280x720");
    if (detail::avx2_usable()) expect_image(run(scaler, src, Build::avx2), plain, "avx2");
  }
}

TEST(Scale, ThreadCountsGiveIdenticalBytes) {
  const Image src = noise(150, 97, 4, 7);
  for (auto [w, h] : {std::pair{100u, 65u},
                      {75u, 48u},
                      {150u, 97u},
                      {60u, 1u},
                      {60u, 2u},
                      {60u, 3u},
                      {61u, 5u}}) {
    Scaler scaler = scaler_new(src.w, src.h, w, h);
    const Image one = run(scaler, src, Build::plain, 4);
    for (unsigned threads = 2; threads <= 4; ++threads) {
      scaler.threads = threads;
      for (Build build : builds()) {
        expect_image(run(scaler, src, build, 4), one,
                     std::to_string(w) + "x" + std::to_string(h) + " on " +
                         std::to_string(threads) + " threads, " + name(build));
      }
    }
  }
}

TEST(Scale, BandsSplitRowsFromTheTop) {
  EXPECT_EQ(detail::band_rows(720, 4), 180u);
  EXPECT_EQ(detail::band_rows(721, 4), 181u);
  EXPECT_EQ(detail::band_rows(5, 4), 2u);
  EXPECT_EQ(detail::band_rows(3, 4), 1u);
  EXPECT_EQ(detail::band_rows(9, 1), 9u);
  EXPECT_EQ(detail::band_rows(9, 0), 9u);
}

TEST(Scale, OnlyLargeSourcesAreSplitOverThreads) {
  EXPECT_EQ(scaler_new(1280, 1024, 640, 512).threads, 1u);
  const unsigned processors = std::thread::hardware_concurrency();
  const unsigned expected = processors == 0 ? 1 : std::min(processors, 4u);
  EXPECT_EQ(scaler_new(1920, 1080, 1280, 720).threads, expected);
}

TEST(Scale, WeightsFollowTheFilter) {
  const AxisTable wide = axis_weights(1920, 1280);
  ASSERT_EQ(wide.counts.size(), 1280u);
  for (std::uint32_t d = 0; d < 1280; ++d) {
    ASSERT_EQ(wide.counts[d], 2) << d;
    const auto a = wide.weights[wide.offsets[d]];
    const auto b = wide.weights[wide.offsets[d] + 1];
    EXPECT_TRUE((a == 10923 && b == 5461) || (a == 5461 && b == 10923)) << d;
  }
  ASSERT_TRUE(wide.packed.has_value());

  const AxisTable enlarge = axis_weights(2, 4);
  EXPECT_EQ(enlarge.starts, (std::vector<std::uint32_t>{0, 0, 1, 1}));
  EXPECT_EQ(enlarge.counts, (std::vector<std::uint16_t>{1, 1, 1, 1}));
  EXPECT_EQ(enlarge.weights, (std::vector<std::uint16_t>(4, 16384)));
  EXPECT_FALSE(enlarge.packed.has_value());

  // Windows near the end of the source slide back to stay inside it.
  const AxisTable edge = axis_weights(9, 4);
  ASSERT_TRUE(edge.packed.has_value());
  const PackedWindow& last = edge.packed->back();
  EXPECT_EQ(last.first, 5u);
  EXPECT_EQ(edge.starts.back(), 6u);
  EXPECT_EQ(last.weights[0], 0);
  EXPECT_EQ(last.weights[1], edge.weights[edge.offsets.back()]);

  EXPECT_FALSE(axis_weights(50, 7).packed.has_value());  // more than four taps
  EXPECT_FALSE(axis_weights(3, 2).packed.has_value());   // source narrower than a window
}

TEST(Scale, TablesHoldTheirInvariants) {
  for (auto [src, dst] : {std::pair{1u, 1u},
                          {1u, 9u},
                          {7u, 3u},
                          {1366u, 1000u},
                          {3840u, 1000u},
                          {1000u, 3840u},
                          {201u, 1u},
                          {4099u, 16u},
                          {70000u, 2u}}) {
    const AxisTable table = axis_weights(src, dst);
    ASSERT_EQ(table.starts.size(), dst);
    for (std::uint32_t d = 0; d < dst; ++d) {
      ASSERT_GE(table.counts[d], 1);
      ASSERT_LE(table.starts[d] + table.counts[d], src);
      std::uint32_t sum = 0;
      for (std::uint32_t k = 0; k < table.counts[d]; ++k) {
        sum += table.weights[table.offsets[d] + k];
      }
      ASSERT_EQ(sum, 16384u) << src << " to " << dst << " at " << d;
    }
  }
}

TEST(Scale, SteepShrinksStayInRange) {
  // 201 taps of 81.5 each round up by 0.5 and overshoot by more than any one tap weighs.
  for (auto [w, h] : {std::pair{201u, 1u}, {1u, 201u}, {603u, 402u}}) {
    Image src = blank(w, h, 0);
    std::fill(src.bytes.begin(), src.bytes.end(), 200);
    const Scaler scaler = scaler_new(w, h, std::max(w / 201, 1u), std::max(h / 201, 1u));
    for (Build build : builds()) {
      const Image dst = run(scaler, src, build);
      for (std::size_t i = 0; i < dst.bytes.size(); ++i) {
        ASSERT_EQ(int(dst.bytes[i]), i % 4 == 3 ? 255 : 200) << w << "x" << h << " " << name(build);
      }
    }
  }
  // A destination pixel takes at most 65535 source pixels.
  EXPECT_EQ(axis_weights(65535, 1).weights.size(), 65535u);
  EXPECT_THROW(axis_weights(65536, 1), std::invalid_argument);
  EXPECT_THROW(axis_weights(70000, 1), std::invalid_argument);
}

TEST(Scale, EqualSizesCopyColoursAndMakeThemOpaque) {
  const Image src = noise(9, 4, 0, 3);
  const Scaler scaler = scaler_new(9, 4, 9, 4);
  for (Build build : builds()) {
    Image want = src;
    for (std::size_t i = 3; i < want.bytes.size(); i += 4) want.bytes[i] = 255;
    expect_image(run(scaler, src, build), want, name(build));
  }
}

TEST(Scale, HalvingRoundsTheAverageHalfUp) {
  const std::pair<std::vector<std::uint8_t>, std::uint8_t> blocks[] = {
      {{0, 0, 0, 1}, 0}, {{0, 1, 1, 1}, 1}, {{0, 0, 1, 1}, 1}, {{255, 255, 255, 254}, 255}};
  for (const auto& [values, want] : blocks) {
    Image src = blank(2, 2, 0);
    for (std::uint32_t i = 0; i < 4; ++i) {
      for (int c = 0; c < 3; ++c) src.bytes[(i / 2) * src.stride + (i % 2) * 4 + c] = values[i];
    }
    const Scaler scaler = scaler_new(2, 2, 1, 1);
    ASSERT_TRUE(scaler.halving);
    for (Build build : builds()) {
      const Image dst = run(scaler, src, build);
      EXPECT_EQ(dst.bytes, (std::vector<std::uint8_t>{want, want, want, 255})) << name(build);
    }
  }
  EXPECT_TRUE(scaler_new(3840, 2160, 1920, 1080).halving);
  EXPECT_FALSE(scaler_new(3840, 2160, 1920, 1081).halving);
}

TEST(Scale, ShrinkingOneAxisAveragesPairs) {
  Image src = blank(4, 1, 0);
  const std::uint8_t values[] = {10, 13, 0, 1};
  for (int x = 0; x < 4; ++x) std::fill_n(src.bytes.begin() + x * 4, 4, values[x]);
  const Scaler scaler = scaler_new(4, 1, 2, 1);
  for (Build build : builds()) {
    EXPECT_EQ(run(scaler, src, build).bytes,
              (std::vector<std::uint8_t>{12, 12, 12, 255, 1, 1, 1, 255}))
        << name(build);
  }
}

TEST(Scale, BadBuffersAreRefusedBeforeAnythingIsWritten) {
  const Scaler scaler = scaler_new(8, 4, 4, 2);
  const std::vector<std::uint8_t> src(8 * 4 * 4);
  struct Case {
    const char* name;
    std::size_t src_stride, src_size, dst_stride, dst_size;
  };
  const Case cases[] = {
      {"short source stride", 31, 128, 16, 32},
      {"short destination stride", 32, 128, 15, 32},
      {"short source", 32, 127, 16, 32},
      {"short destination", 32, 128, 16, 31},
      {"padded source missing its last row", 40, 32 * 4 + 8 * 3 - 1, 16, 32},
      {"stride that overflows", 32, 128, std::size_t{1} << 63, 32},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> dst(c.dst_size, kUntouched);
    EXPECT_THROW(
        scaler_run(scaler, std::span(src).first(c.src_size), c.src_stride, dst, c.dst_stride),
        std::invalid_argument)
        << c.name;
    EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](auto b) { return b == kUntouched; }))
        << c.name;
  }
  EXPECT_THROW(scaler_new(0, 4, 4, 4), std::invalid_argument);
  EXPECT_THROW(scaler_new(4, 0, 4, 4), std::invalid_argument);
}

TEST(Scale, ZeroDestinationWritesNothing) {
  const std::vector<std::uint8_t> src(16 * 4);
  for (auto [w, h] : {std::pair{0u, 4u}, {4u, 0u}, {0u, 0u}}) {
    std::vector<std::uint8_t> dst(64, kUntouched);
    scaler_run(scaler_new(4, 4, w, h), src, 16, dst, 16);
    EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](auto b) { return b == kUntouched; }));
  }
}

TEST(CopyRows, CopiesTheTopLeftAndMakesItOpaque) {
  const Image src = noise(5, 4, 3, 11);
  Image dst = blank(3, 2, 5);
  copy_rows(src.bytes, src.stride, dst.bytes, dst.stride, 3, 2);
  Image want{3, 2, 12, {}};
  for (std::uint32_t y = 0; y < 2; ++y) {
    for (std::uint32_t x = 0; x < 3; ++x) {
      for (int c = 0; c < 4; ++c) want.bytes.push_back(c == 3 ? 255 : src.at(x, y, c));
    }
  }
  expect_image(dst, want, "crop");
}

TEST(CopyRows, NothingToCopyWritesNothing) {
  const std::vector<std::uint8_t> src(64, 1);
  std::vector<std::uint8_t> dst(64, kUntouched);
  copy_rows(src, 16, dst, 16, 0, 4);
  copy_rows(src, 16, dst, 16, 4, 0);
  copy_rows({}, 16, dst, 16, 0, 4);
  EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](auto b) { return b == kUntouched; }));
}

TEST(CopyRows, RowsOutsideTheirBuffersAreRefused) {
  const std::vector<std::uint8_t> src(64, 1);
  std::vector<std::uint8_t> dst(64, kUntouched);
  EXPECT_THROW(copy_rows(src, 16, dst, 16, 4, 5), std::invalid_argument);
  EXPECT_THROW(copy_rows(std::span(src).first(63), 16, dst, 16, 4, 4), std::invalid_argument);
  EXPECT_THROW(copy_rows(src, 16, dst, 20, 4, 4), std::invalid_argument);
  EXPECT_THROW(copy_rows(src, std::size_t{1} << 62, dst, 16, 1, 5), std::invalid_argument);
  EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](auto b) { return b == kUntouched; }));
}

}  // namespace
}  // namespace pelko::media
