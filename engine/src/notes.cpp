/*
 * Stores attention keys and values as 8-bit codes with one float scale per row. cache_append
 * normalises a key row, quantises it and its value row through quantize_row, and scatters the
 * codes into the interleaved layouts of a CacheRecord. The block functions then summarise, move,
 * export or import rows without decoding them back to the original floats. For calibration, call
 * cache_stats_start, append rows, then call cache_calibrate; the new offsets and scales apply to
 * later appends, and rows already stored are not recoded.
 */
#include "pelko/engine/notes.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "le_bytes.hpp"
#include "notes_kernels.hpp"
#include "pelko/engine/fault.hpp"

namespace pelko::engine {
namespace {

// A block is four 16-row tiles. The fixed 256-byte step between the two scale lists in
// block_export and block_import is 64 floats of 4 bytes, so it depends on this value.
constexpr std::size_t kBlockRows = 64;

void check_width(std::size_t w) {
  if (w == 0 || w % 16 != 0 || w > kMaxKeyWidth) engine_fail("cache: unsupported key width");
}

void check_block(const CacheRecord& record, std::size_t a) {
  // The second test keeps the subtraction from wrapping. In a record of 192 rows, 0, 64 and 128
  // pass, while 192 leaves no rows and fails.
  if (a % kBlockRows != 0 || a > record.rows() || record.rows() - a < kBlockRows) {
    engine_fail("cache: block rows outside the record");
  }
}

}  // namespace

float quantize_multiplier(float m) {
  // Zero and NaN both end here. A multiplier of 0 turns every code into 0.
  if (!(m > 0.0F)) return 0.0F;
  const float f = 127.0F / m;
  // A maximum so small that 127 / m overflows leaves nothing worth coding.
  return std::isfinite(f) ? f : 0.0F;
}

// Takes the maximum over all n values even when count asks for fewer codes. For 0.5, -2 and 1, m
// is 2 and f is 63.5, so the products 31.75, -127 and 63.5 become codes 32, -127 and 64.
// Multiplying a code by the returned scale, 2 / 127, gives back the approximate value.
float quantize_row_plain(const float* x, std::size_t n, std::int8_t* codes, std::size_t count) {
  float m = 0.0F;
  for (std::size_t i = 0; i < n; ++i) {
    const float a = std::fabs(x[i]);
    // False for infinities and NaN alike, so neither can become the maximum.
    if (a < std::numeric_limits<float>::infinity()) m = std::max(m, a);
  }
  const float scale = m / 127.0F;
  const float f = quantize_multiplier(m);
  const std::size_t end = std::min(n, count);
  for (std::size_t i = 0; i < end; ++i) {
    const float v = std::isfinite(x[i]) ? x[i] : 0.0F;
    const float t = v * f;
    // Adding half with the sign of t before truncating rounds halves away from zero. As the
    // magnitude of t is at most about 127, codes stay within -127 to 127 and the cast is in range.
    codes[i] = static_cast<std::int8_t>(std::trunc(t + std::copysign(0.5F, t)));
  }
  return scale;
}

float quantize_row(KernelLevel level, std::span<const float> x, std::span<std::int8_t> codes) {
  switch (level) {
    case kLevelAvx512:
      return quantize_row_avx512(x.data(), x.size(), codes.data(), codes.size());
    case kLevelAvx2:
      return quantize_row_avx2(x.data(), x.size(), codes.data(), codes.size());
    default:
      return quantize_row_plain(x.data(), x.size(), codes.data(), codes.size());
  }
}

CacheRecord cache_record_new(std::size_t w, std::size_t n) {
  check_width(w);
  // This bound leaves room both for rounding n up to a tile and for multiplying the rows by the
  // widest accepted key.
  if (n > std::numeric_limits<std::size_t>::max() / (2 * kMaxKeyWidth)) {
    engine_fail("cache: too many rows");
  }
  // Rows are allocated in whole tiles of 16, so 100 becomes 112.
  const std::size_t rows = (n + 15) / 16 * 16;
  CacheRecord record;
  record.keys.assign(rows * w, 0);
  record.values.assign(rows * w, 0);
  // With scale 0 an unwritten row decodes to 0 in block_summary, although key byte 0 stands for
  // code -128.
  record.key_scales.assign(rows, 0.0F);
  record.value_scales.assign(rows, 0.0F);
  // Offset 0 and scale 1 leave keys unchanged until cache_calibrate sets others.
  record.channel_offset.assign(w, 0.0F);
  record.channel_scale.assign(w, 1.0F);
  record.width = w;
  return record;
}

Notes cache_new(std::size_t layers, std::size_t heads, std::size_t w, std::size_t blocks) {
  if (blocks > std::numeric_limits<std::uint32_t>::max() / kBlockRows) {
    engine_fail("cache: too many block slots");
  }
  Notes notes;
  notes.records.reserve(layers * heads);
  for (std::size_t i = 0; i < layers * heads; ++i) {
    // Each layer and head pair gets its own record, with two blocks of rows beyond the slots: 4
    // slots give 256 + 128 = 384 rows.
    notes.records.push_back(cache_record_new(w, kBlockRows * blocks + 128));
  }
  notes.slot_lists.resize(layers);
  notes.capacity = blocks;
  notes.layers = layers;
  notes.heads = heads;
  notes.key_width = w;
  return notes;
}

void cache_append(CacheRecord& record, std::size_t r, std::span<const float> key,
                  std::span<const float> value, KernelLevel level) {
  const std::size_t w = record.width;
  if (w > kMaxKeyWidth) engine_fail("cache: key width above 256");
  if (r >= record.rows()) engine_fail("cache: row outside the record");
  if (key.size() < w || value.size() < w) engine_fail("cache: short key or value row");

  // Statistics are taken from the raw key, before normalisation, because the offset and scale
  // derived from them are applied to raw keys. The checks above run first, so a refused row is not
  // counted.
  if (record.stats) {
    KeyStats& stats = *record.stats;
    stats.row_count += 1.0;
    for (std::size_t c = 0; c < w; ++c) {
      const double k = key[c];
      stats.sums[c] += k;
      stats.squares[c] += k * k;
    }
  }

  std::array<float, kMaxKeyWidth> normalised;
  for (std::size_t c = 0; c < w; ++c) {
    normalised[c] = (key[c] - record.channel_offset[c]) / record.channel_scale[c];
  }
  std::array<std::int8_t, kMaxKeyWidth> codes;
  record.key_scales[r] =
      quantize_row(level, std::span(normalised).first(w), std::span(codes).first(w));
  // The key codes must be scattered before the value row is quantised, which reuses the codes
  // buffer.
  std::uint8_t* tile_row = record.keys.data() + key_index(r, 0, w);
  for (std::size_t c = 0; c < w; ++c) {
    // Four neighbouring channels sit together and the next four lie 64 bytes on, after the same
    // group for all 16 rows of the tile; channel 5 lands at offset 65. Adding 128 maps -127..127
    // to the unsigned range 1..255.
    tile_row[64 * (c / 4) + c % 4] = static_cast<std::uint8_t>(codes[c] + 128);
  }

  record.value_scales[r] = quantize_row(level, value.first(w), std::span(codes).first(w));
  std::int8_t* pair_row = record.values.data() + value_index(r, 0, w);
  // Values are not normalised and keep their sign. They fill every second byte, and the bytes
  // between are left untouched.
  for (std::size_t c = 0; c < w; ++c) pair_row[2 * c] = codes[c];
}

void cache_stats_start(CacheRecord& record) {
  const std::size_t w = record.width;
  record.stats = KeyStats{.sums = std::vector<double>(w, 0.0),
                          .row_count = 0.0,
                          .squares = std::vector<double>(w, 0.0)};
}

void cache_calibrate(CacheRecord& record) {
  if (!record.stats) return;
  const KeyStats stats = std::move(*record.stats);
  // Collection ends here even if no row was seen, in which case the old offsets and scales stay.
  record.stats.reset();
  if (stats.row_count == 0.0) return;
  for (std::size_t c = 0; c < record.width; ++c) {
    const double mean = stats.sums[c] / stats.row_count;
    // Mean of squares minus squared mean: keys 1 and 3 give 5 - 4 = 1. Rounding can push a
    // constant channel slightly below 0; the floor keeps the scale at about 0.001 or more, so
    // cache_append never divides by 0.
    const double variance = stats.squares[c] / stats.row_count - mean * mean;
    // A variance that is not a number counts as below the floor.
    const double floored = variance >= 1e-6 ? variance : 1e-6;
    record.channel_offset[c] = static_cast<float>(mean);
    record.channel_scale[c] = static_cast<float>(std::sqrt(floored));
  }
}

// The size of out decides how many 16-row groups are summarised. Each group takes 3 * w floats:
// the highs of all channels, then the lows, then the means. With w = 32, 384 floats cover 4
// groups, or 64 rows.
void block_summary(const CacheRecord& record, std::size_t a, std::span<float> out) {
  const std::size_t w = record.width;
  const std::size_t groups = out.size() / (3 * w);
  if (a % 16 != 0 || a > record.rows() || (record.rows() - a) / 16 < groups) {
    engine_fail("cache: summary rows outside the record");
  }
  for (std::size_t n = 0; n < groups; ++n) {
    const std::size_t first = a + 16 * n;
    float* group = out.data() + 3 * w * n;
    for (std::size_t c = 0; c < w; ++c) {
      float high = -std::numeric_limits<float>::max();
      float low = std::numeric_limits<float>::max();
      float sum = 0.0F;
      for (std::size_t j = 0; j < 16; ++j) {
        const std::size_t r = first + j;
        // Removes the bias of 128 and applies the row scale. The channel offset and scale are not
        // undone, so summaries are in normalised units.
        const float x =
            static_cast<float>(int{record.keys[key_index(r, c, w)]} - 128) * record.key_scales[r];
        high = std::max(high, x);
        low = std::min(low, x);
        sum += x;
      }
      group[c] = high;
      group[w + c] = low;
      group[2 * w + c] = sum * 0.0625F;
    }
  }
}

void block_move(CacheRecord& record, std::size_t from, std::size_t to) {
  check_block(record, from);
  check_block(record, to);
  const std::size_t w = record.width;
  // Each row accounts for w bytes in both code arrays, and a block is whole tiles, so the
  // interleaved bytes can be copied as one run from row * w.
  const std::size_t bytes = kBlockRows * w;
  std::memmove(record.keys.data() + to * w, record.keys.data() + from * w, bytes);
  std::memmove(record.values.data() + to * w, record.values.data() + from * w, bytes);
  std::memmove(record.key_scales.data() + to, record.key_scales.data() + from,
               kBlockRows * sizeof(float));
  std::memmove(record.value_scales.data() + to, record.value_scales.data() + from,
               kBlockRows * sizeof(float));
}

// Writes key codes, value codes, 64 key scales and 64 value scales in that order; for w = 32 that
// is 2048 + 2048 + 256 + 256 bytes. Scales are written little-endian, so the part does not depend
// on the host's byte order.
void block_export(const CacheRecord& record, std::size_t a, std::span<std::uint8_t> out) {
  check_block(record, a);
  const std::size_t w = record.width;
  if (out.size() < block_part_size(w)) engine_fail("cache: block part buffer too small");
  const std::size_t bytes = kBlockRows * w;
  std::memcpy(out.data(), record.keys.data() + a * w, bytes);
  std::memcpy(out.data() + bytes, record.values.data() + a * w, bytes);
  std::uint8_t* scales = out.data() + 2 * bytes;
  for (std::size_t j = 0; j < kBlockRows; ++j) {
    put_f32_le(scales + 4 * j, record.key_scales[a + j]);
    put_f32_le(scales + 256 + 4 * j, record.value_scales[a + j]);
  }
}

// Reads the layout block_export writes. Both checks precede the first copy, so a refused part
// leaves the record unchanged.
void block_import(CacheRecord& record, std::size_t a, std::span<const std::uint8_t> part) {
  check_block(record, a);
  const std::size_t w = record.width;
  if (part.size() < block_part_size(w)) engine_fail("cache: block part too short");
  const std::size_t bytes = kBlockRows * w;
  std::memcpy(record.keys.data() + a * w, part.data(), bytes);
  std::memcpy(record.values.data() + a * w, part.data() + bytes, bytes);
  const std::uint8_t* scales = part.data() + 2 * bytes;
  for (std::size_t j = 0; j < kBlockRows; ++j) {
    record.key_scales[a + j] = get_f32_le(scales + 4 * j);
    record.value_scales[a + j] = get_f32_le(scales + 256 + 4 * j);
  }
}

}  // namespace pelko::engine
