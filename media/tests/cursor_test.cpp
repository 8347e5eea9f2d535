#include "cursor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pelko/base/log.hpp"
#include "pelko/media/fakes/fake_capture.hpp"
#include "pelko/media/fakes/fake_platform.hpp"

namespace pelko::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Pixels of 4 bytes each, written as a list of quadruples.
Bytes pixels(std::initializer_list<std::array<std::uint8_t, 4>> list) {
  Bytes out;
  for (const auto& p : list) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A monochrome mask of width × height: AND half from `and_bits`, XOR half from `xor_bits`, one
// character per pixel ('1' set).
Bytes mono_mask(std::string_view and_bits, std::string_view xor_bits) {
  Bytes out;
  for (const char c : std::string(and_bits) + std::string(xor_bits)) {
    const std::uint8_t v = c == '1' ? 255 : 0;
    out.insert(out.end(), {v, v, v, 0});
  }
  return out;
}

constexpr std::array<std::uint8_t, 4> kBlack{0, 0, 0, 255};
constexpr std::array<std::uint8_t, 4> kWhite{255, 255, 255, 255};
constexpr std::array<std::uint8_t, 4> kClear{0, 0, 0, 0};

struct ConversionCase {
  const char* name;
  std::optional<Bytes> colour;
  std::optional<Bytes> mask;
  std::uint32_t width;
  std::uint32_t height;
  Bytes expected;
};

TEST(CursorBitmapToRgba, ConvertsColourAlphaMasksAndInvertingPixels) {
  const ConversionCase cases[] = {
      {"colour with alpha keeps each pixel's alpha", pixels({{1, 2, 3, 128}, {4, 5, 6, 0}}),
       std::nullopt, 2, 1, pixels({{3, 2, 1, 128}, {6, 5, 4, 0}})},
      {"colour with alpha ignores the mask", pixels({{1, 2, 3, 128}, {4, 5, 6, 0}}),
       pixels({{255, 0, 0, 0}, {255, 0, 0, 0}}), 2, 1, pixels({{3, 2, 1, 128}, {6, 5, 4, 0}})},
      {"colour without alpha and no mask is opaque", pixels({{1, 2, 3, 0}, {0, 0, 0, 0}}),
       std::nullopt, 2, 1, pixels({{3, 2, 1, 255}, kBlack})},
      {"AND-set pixels vanish; a non-black one inverts (black, white outline)",
       pixels({{10, 20, 30, 0}, {0, 0, 0, 0}, {5, 5, 5, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}),
       pixels({{0, 0, 0, 0}, {255, 0, 0, 0}, {255, 0, 0, 0}, {255, 0, 0, 0}, {255, 0, 0, 0}}), 5, 1,
       pixels({{30, 20, 10, 255}, kWhite, kBlack, kWhite, kClear})},
      {"monochrome: black, white, transparent, outline, invert", std::nullopt,
       mono_mask("00111", "01001"), 5, 1, pixels({kBlack, kWhite, kClear, kWhite, kBlack})},
      {"monochrome text beam: black column, white outline clipped at the edges", std::nullopt,
       mono_mask("111111111", "010010010"), 3, 3,
       pixels({kWhite, kBlack, kWhite, kWhite, kBlack, kWhite, kWhite, kBlack, kWhite})},
      {"monochrome mask without its XOR half converts nothing", std::nullopt, mono_mask("00", ""),
       2, 1, pixels({kClear, kClear})},
      {"monochrome mask covering half the pixels converts those", std::nullopt,
       mono_mask("0000", "1"), 4, 1, pixels({kWhite, kClear, kClear, kClear})},
  };
  for (const auto& c : cases) {
    std::optional<std::span<const std::uint8_t>> colour;
    std::optional<std::span<const std::uint8_t>> mask;
    if (c.colour) colour = std::span<const std::uint8_t>(*c.colour);
    if (c.mask) mask = std::span<const std::uint8_t>(*c.mask);
    EXPECT_EQ(cursor_bitmap_to_rgba(colour, mask, c.width, c.height), c.expected) << c.name;
  }
}

CursorBitmap bitmap(std::uint32_t width, std::uint32_t height, std::uint8_t fill = 0x40) {
  return {width, height, Bytes(std::size_t{width} * height * 4, fill)};
}

CursorShape colour_shape(CursorBitmap colour) {
  CursorShape shape;
  shape.colour = std::move(colour);
  return shape;
}

CursorShape mono_shape(CursorBitmap mask) {
  CursorShape shape;
  shape.mask = std::move(mask);
  return shape;
}

std::expected<CursorImage, MediaError> read(const std::expected<CursorShape, OsFault>& shape) {
  FakeCursorSource source;
  source.shapes.emplace(7, shape);
  return read_cursor_shape(source, 7);
}

struct RefusalCase {
  const char* name;
  std::expected<CursorShape, OsFault> shape;
  std::string error;  // empty: accepted
};

TEST(ReadCursorShape, RefusesMissingEmptyShortAndOversizedBitmaps) {
  CursorBitmap short_pixels = bitmap(4, 4);
  short_pixels.pixels.pop_back();
  const RefusalCase cases[] = {
      {"shape not described", std::unexpected(OsFault{0x80070578, "Invalid cursor handle."}),
       "GetIconInfo: Invalid cursor handle. (0x80070578)"},
      {"neither colour nor mask", CursorShape{}, "cursor bitmap"},
      {"colour of unknown size", colour_shape(bitmap(0, 0)), "cursor bitmap"},
      {"colour pixels unreadable", colour_shape({4, 4, {}}), "cursor bitmap"},
      {"colour pixels one byte short", colour_shape(short_pixels), "cursor bitmap"},
      {"colour 1025 wide", colour_shape(bitmap(1025, 2)), "cursor bitmap"},
      {"colour 1025 tall", colour_shape(bitmap(2, 1025)), "cursor bitmap"},
      {"colour 1024 a side", colour_shape(bitmap(1024, 1024)), ""},
      {"monochrome mask of one row", mono_shape(bitmap(8, 1)), "cursor bitmap"},
      {"monochrome mask of two rows", mono_shape(bitmap(8, 2)), ""},
      {"monochrome image 1025 tall", mono_shape(bitmap(8, 2050)), "cursor bitmap"},
      {"monochrome image 1024 tall, odd mask", mono_shape(bitmap(8, 2049)), ""},
      {"monochrome mask unreadable", mono_shape({8, 8, {}}), "cursor bitmap"},
  };
  for (const auto& c : cases) {
    const auto image = read(c.shape);
    if (c.error.empty()) {
      EXPECT_TRUE(image.has_value()) << c.name << ": " << image.error();
    } else {
      ASSERT_FALSE(image.has_value()) << c.name;
      EXPECT_EQ(image.error().text(), c.error) << c.name;
    }
  }
}

TEST(ReadCursorShape, MonochromeImageIsHalfTheMaskHigh) {
  const auto image = read(mono_shape(bitmap(8, 5)));
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width, 8);
  EXPECT_EQ(image->height, 2);
  EXPECT_EQ(image->rgba.size(), 8u * 2 * 4);
}

TEST(ReadCursorShape, AnUnreadableMaskLeavesTheColourOpaque) {
  CursorShape shape = colour_shape({2, 1, pixels({{9, 8, 7, 0}, {1, 1, 1, 0}})});
  shape.mask = CursorBitmap{2, 1, {}};
  const auto image = read(shape);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->rgba, pixels({{7, 8, 9, 255}, {1, 1, 1, 255}}));
}

TEST(ReadCursorShape, HotSpotIsClampedToTheImage) {
  CursorShape shape = colour_shape(bitmap(32, 16));
  shape.hotspot_x = 40;
  shape.hotspot_y = 7;
  const auto image = read(shape);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->hotspot_x, 32);
  EXPECT_EQ(image->hotspot_y, 7);
}

TEST(ReadCursorShape, IdFollowsPixelsSizeAndHotSpot) {
  const auto a = read(colour_shape(bitmap(4, 4)));
  const auto b = read(colour_shape(bitmap(4, 4)));
  CursorShape moved = colour_shape(bitmap(4, 4));
  moved.hotspot_x = 1;
  const auto c = read(moved);
  const auto d = read(colour_shape(bitmap(4, 4, 0x41)));
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(a->id, b->id);
  EXPECT_NE(a->id, c->id);
  EXPECT_NE(a->id, d->id);
  for (const auto* image : {&*a, &*c, &*d}) {
    EXPECT_NE(image->id, 0u);
    EXPECT_LT(image->id, std::uint64_t{1} << 53);
  }
}

TEST(CursorImageId, IsFnv1aOfHeaderThenPixels) {
  // FNV-1a of the empty input is the offset basis; of "a" it is 0xaf63dc4c8601ec8c.
  EXPECT_EQ(cursor_image_id({}, {}), 0xcbf29ce484222325ull);
  const std::uint8_t a[] = {'a'};
  EXPECT_EQ(cursor_image_id(a, {}), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(cursor_image_id({}, a), 0xaf63dc4c8601ec8cull);
}

class CursorCacheTest : public ::testing::Test {
 protected:
  CursorCacheTest() {
    source.dpi = &dpi;
    source.shapes.emplace(1, FakeCursorSource::solid(2, 2, 0, 0, 255, 255));
    source.shapes.emplace(2, FakeCursorSource::solid(2, 2, 0, 255, 0, 255));
  }

  CursorSample sample() { return cursor_shape_capture(cache, source, dpi); }
  std::uint64_t id_of(CursorHandle handle) { return cache.images.at(handle).id; }

  FakeDpiAwareness dpi;
  FakeCursorSource source;
  CursorCache cache;
  base::LogCapture log;
};

TEST_F(CursorCacheTest, ReadsEachHandleOnceAndFollowsTheCurrentOne) {
  source.show(1, 10, 20);
  CursorSample got = sample();
  EXPECT_EQ(got, (CursorSample{id_of(1), 10, 20, true}));
  source.show(2, 11, 21);
  got = sample();
  EXPECT_EQ(got, (CursorSample{id_of(2), 11, 21, true}));
  source.show(1, 12, 22);
  got = sample();
  EXPECT_EQ(got, (CursorSample{id_of(1), 12, 22, true}));
  source.show(1, 13, 23);
  EXPECT_EQ(sample().x, 13);
  EXPECT_EQ(source.shape_reads, (std::vector<CursorHandle>{1, 2}));
  EXPECT_EQ(source.aware_at_call, std::vector<bool>(4, true));
  EXPECT_FALSE(dpi.per_monitor_aware()) << "the thread's awareness is restored";
}

TEST_F(CursorCacheTest, AHiddenPointerIsNotVisibleAndIsNotReadAgainWhenShown) {
  source.show(1, 5, 5);
  sample();
  source.info->showing = false;
  source.info->x = 6;
  const CursorSample hidden = sample();
  EXPECT_EQ(hidden, (CursorSample{id_of(1), 6, 5, false}));
  source.info = CursorInfo{0, true, 7, 7};
  EXPECT_FALSE(sample().visible) << "a null handle is not visible";
  source.show(1, 8, 8);
  EXPECT_TRUE(sample().visible);
  EXPECT_EQ(source.shape_reads, (std::vector<CursorHandle>{1}));
}

TEST_F(CursorCacheTest, AFailedQueryKeepsTheLastPositionAndIsNotVisible) {
  source.show(1, 30, 40);
  const std::uint64_t id = sample().current_id;
  source.info.reset();
  EXPECT_EQ(sample(), (CursorSample{id, 30, 40, false}));
}

TEST_F(CursorCacheTest, AnUnreadableShapeKeepsThePreviousOneUntilAnotherHandleShows) {
  source.show(1, 0, 0);
  const std::uint64_t first = sample().current_id;
  source.show(9, 1, 1);  // no shape for 9
  EXPECT_EQ(sample(), (CursorSample{first, 1, 1, true}));
  EXPECT_EQ(sample().current_id, first);
  EXPECT_EQ(source.shape_reads, (std::vector<CursorHandle>{1, 9}));
  source.show(1, 2, 2);
  sample();
  source.show(9, 3, 3);
  sample();
  EXPECT_EQ(source.shape_reads, (std::vector<CursorHandle>{1, 9, 9}));

  const auto records = log.records("media::windows::cursor");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, spdlog::level::debug);
  EXPECT_EQ(records[0].text, "cursor image: GetIconInfo: Invalid cursor handle. (0x80070578)");
}

TEST_F(CursorCacheTest, ASixtyFifthShapeEmptiesTheCache) {
  for (CursorHandle h = 100; h < 165; ++h) {
    source.shapes.emplace(h,
                          FakeCursorSource::solid(1, 1, 0, 0, static_cast<std::uint8_t>(h), 255));
    source.show(h, 0, 0);
    sample();
    EXPECT_EQ(cache.images.size(), h < 164 ? h - 99 : 1u) << h;
  }
  EXPECT_TRUE(cache.images.contains(164));
}

TEST_F(CursorCacheTest, HandlesWithIdenticalShapesShareOneId) {
  source.shapes.emplace(3, FakeCursorSource::solid(2, 2, 0, 0, 255, 255));
  source.show(1, 0, 0);
  const std::uint64_t one = sample().current_id;
  source.show(3, 0, 0);
  EXPECT_EQ(sample().current_id, one);
}

// A frame of w × h pixels of one BGRA value, `padding` bytes after each row.
struct TestFrame {
  TestFrame(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> fill,
            std::size_t padding = 0)
      : width(w), height(h), stride(w * 4 + padding), bytes(stride * h, 0xAB) {
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) std::copy(fill.begin(), fill.end(), at(x, y));
    }
  }
  std::uint8_t* at(std::uint32_t x, std::uint32_t y) { return &bytes[y * stride + x * 4]; }
  std::array<std::uint8_t, 4> pixel(std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = at(x, y);
    return {p[0], p[1], p[2], p[3]};
  }
  void blend(const Bytes& rgba, std::uint32_t iw, std::uint32_t ih, float x, float y,
             float scale = 1.0f) {
    blend_cursor(bytes, stride, width, height, rgba, iw, ih, x, y, scale);
  }

  std::uint32_t width;
  std::uint32_t height;
  std::size_t stride;
  Bytes bytes;
};

TEST(BlendCursor, MixesByAlphaAndMakesTouchedPixelsOpaque) {
  TestFrame frame(3, 1, {255, 255, 255, 7});
  frame.blend(pixels({{10, 20, 30, 128}, {10, 20, 30, 255}, {10, 20, 30, 0}}), 3, 1, 0, 0);
  const auto mix = [](unsigned v) {
    return static_cast<std::uint8_t>((v * 128 + 255 * 127 + 127) / 255);
  };
  EXPECT_EQ(frame.pixel(0, 0), (std::array<std::uint8_t, 4>{mix(30), mix(20), mix(10), 255}));
  EXPECT_EQ(frame.pixel(1, 0), (std::array<std::uint8_t, 4>{30, 20, 10, 255}));
  EXPECT_EQ(frame.pixel(2, 0), (std::array<std::uint8_t, 4>{255, 255, 255, 7}))
      << "alpha 0 leaves the pixel alone";
}

Bytes numbered_image(std::uint32_t w, std::uint32_t h) {
  Bytes out;
  for (std::uint32_t i = 0; i < w * h; ++i) {
    out.insert(out.end(), {static_cast<std::uint8_t>(i + 1), 0, 0, 255});
  }
  return out;
}

// The red byte of each frame pixel (the image's number), row by row.
std::vector<int> reds(TestFrame& frame) {
  std::vector<int> out;
  for (std::uint32_t y = 0; y < frame.height; ++y) {
    for (std::uint32_t x = 0; x < frame.width; ++x) out.push_back(frame.pixel(x, y)[2]);
  }
  return out;
}

struct PlacementCase {
  const char* name;
  float x;
  float y;
  float scale;
  std::vector<int> reds;  // 3 × 3 frame; 0 = untouched
};

TEST(BlendCursor, ClipsAtTheFrameEdgesAndScalesByNearestNeighbour) {
  const PlacementCase cases[] = {
      {"at the origin", 0, 0, 1, {1, 2, 3, 5, 6, 7, 9, 10, 11}},
      {"half outside to the top left", -2, -2, 1, {11, 12, 0, 15, 16, 0, 0, 0, 0}},
      {"bottom-right corner only", 2, 2, 1, {0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"entirely outside", 3, 0, 1, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"far outside", -1e30f, 1e30f, 1, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"half size", 1, 1, 0.5f, {0, 0, 0, 0, 1, 3, 0, 9, 11}},
      {"rounded position", 0.5f, -0.4f, 1, {0, 1, 2, 0, 5, 6, 0, 9, 10}},
      {"not a number", std::nanf(""), 0, 1, {1, 2, 3, 5, 6, 7, 9, 10, 11}},
      {"huge scale draws the first pixel everywhere", 0, 0, 1e30f, {1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"a scale that makes the image 2^63 wide saturates too",
       0,
       0,
       0x1p61f,
       {1, 1, 1, 1, 1, 1, 1, 1, 1}},
  };
  const Bytes image = numbered_image(4, 4);
  for (const auto& c : cases) {
    TestFrame frame(3, 3, {0, 0, 0, 0}, 8);
    frame.blend(image, 4, 4, c.x, c.y, c.scale);
    EXPECT_EQ(reds(frame), c.reds) << c.name;
    for (std::uint32_t y = 0; y < 3; ++y) {
      for (std::size_t k = 12; k < frame.stride; ++k) {
        EXPECT_EQ(frame.bytes[y * frame.stride + k], 0xAB) << c.name << ": padding written";
      }
    }
  }
}

TEST(BlendCursor, DrawsNothingOnAFrameShorterThanItsRows) {
  TestFrame frame(2, 2, {0, 0, 0, 0});
  Bytes short_frame(frame.bytes.begin(), frame.bytes.end() - 1);
  blend_cursor(short_frame, frame.stride, 2, 2, numbered_image(1, 1), 1, 1, 0, 0, 1);
  EXPECT_EQ(short_frame, Bytes(frame.bytes.begin(), frame.bytes.end() - 1));
  Bytes image = numbered_image(2, 2);
  image.pop_back();
  frame.blend(image, 2, 2, 0, 0);
  EXPECT_EQ(reds(frame), (std::vector<int>{0, 0, 0, 0})) << "image shorter than its size";
}

class CursorOverlayTest : public CursorCacheTest {
 protected:
  void overlay(TestFrame& frame, DisplayGeometry display) {
    cursor_overlay(cache, source, dpi, display, frame.bytes, frame.width, frame.height,
                   frame.stride);
  }
};

TEST_F(CursorOverlayTest, PlacesTheHotSpotAtThePointerScaledByFrameOverDisplayWidth) {
  source.shapes.emplace(5, FakeCursorSource::solid(4, 4, 0, 0, 200, 255, 2, 2));
  struct Case {
    const char* name;
    std::int32_t x, y;
    DisplayGeometry display;
    std::uint32_t frame_w, frame_h;
    std::uint32_t first_x, first_y, last_x, last_y;  // the drawn square
  } cases[] = {
      {"hot spot at the display's corner", 2, 2, {0, 0, 8}, 8, 8, 0, 0, 3, 3},
      {"display away from the origin", 102, 52, {100, 50, 8}, 8, 8, 0, 0, 3, 3},
      {"half-size frame: half the offset and size", 6, 6, {0, 0, 8}, 4, 8, 2, 2, 3, 3},
      {"the height scales by the width factor", 6, 2, {0, 0, 8}, 4, 2, 2, 0, 3, 1},
  };
  for (const auto& c : cases) {
    TestFrame frame(c.frame_w, c.frame_h, {0, 0, 0, 0});
    source.show(5, c.x, c.y);
    overlay(frame, c.display);
    for (std::uint32_t y = 0; y < c.frame_h; ++y) {
      for (std::uint32_t x = 0; x < c.frame_w; ++x) {
        const bool inside = x >= c.first_x && x <= c.last_x && y >= c.first_y && y <= c.last_y;
        EXPECT_EQ(frame.pixel(x, y)[2], inside ? 200 : 0) << c.name << " at " << x << "," << y;
      }
    }
  }
}

TEST_F(CursorOverlayTest, DrawsNothingWithoutAVisiblePointerWithAShape) {
  TestFrame frame(4, 4, {1, 2, 3, 4});
  const Bytes before = frame.bytes;
  source.info = CursorInfo{5, false, 0, 0};
  overlay(frame, {0, 0, 4});
  source.show(9, 0, 0);  // no shape for 9 and none before it
  overlay(frame, {0, 0, 4});
  EXPECT_EQ(frame.bytes, before);
}

}  // namespace
}  // namespace pelko::media
