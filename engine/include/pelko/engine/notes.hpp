// The engine's key/value cache of past tokens: one record per layer and key/value head, each
// holding every cached token's key and value rows as 8-bit codes with one f32 scale per row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "pelko/engine/aligned.hpp"
#include "pelko/engine/level.hpp"
#include "pelko/engine/shelf.hpp"

namespace pelko::engine {

// The widest key row a record can hold; appends and attention use fixed rows of this size.
inline constexpr std::size_t kMaxKeyWidth = 256;

// Per-channel sums of raw key values, gathered while calibrating.
struct KeyStats {
  std::vector<double> sums;
  double row_count = 0.0;
  std::vector<double> squares;
};

// The cached rows of one layer and one key/value head. Row r of a plane with width w:
//   key byte   at 16w * (r / 16) + 64 * (c / 4) + 4 * (r % 16) + c % 4  (16-row tiles of
//              4-channel groups), holding code + 128;
//   value byte at w * (r - r % 2) + 2c + r % 2  (row pairs, channels interleaved), the code.
// Dequantised: key = (byte - 128) * key_scales[r] in normalised units, value = code *
// value_scales[r]. Storage is allocated once and never grows.
struct CacheRecord {
  LineVector<std::uint8_t> keys;
  LineVector<std::int8_t> values;
  std::vector<float> key_scales;
  std::vector<float> value_scales;
  std::vector<float> channel_offset;  // subtracted from each raw key channel
  std::vector<float> channel_scale;   // then divides it
  std::optional<KeyStats> stats;      // present only while statistics are gathered
  std::uint64_t width = 0;

  std::size_t rows() const noexcept { return key_scales.size(); }
};

// Byte offsets of row r, channel c in the two planes of a record of width w.
constexpr std::size_t key_index(std::size_t r, std::size_t c, std::size_t w) noexcept {
  return 16 * w * (r / 16) + 64 * (c / 4) + 4 * (r % 16) + c % 4;
}
constexpr std::size_t value_index(std::size_t r, std::size_t c, std::size_t w) noexcept {
  return w * (r - r % 2) + 2 * c + r % 2;
}

inline constexpr std::uint32_t kNoShelfSlot = 0xFFFFFFFF;

// One complete 64-token block of the history.
struct BlockRecord {
  std::vector<std::uint32_t> ids;
  std::vector<std::int8_t> summary;   // 12 rows of w per record, record order
  std::vector<float> summary_scales;  // one per summary row
  std::uint64_t key = 0;              // chained block key; 0 without a shelf
  std::uint32_t slot = kNoShelfSlot;  // shelf slot; none without a shelf
};

// The key/value cache: records[L * G + c] belongs to layer L and key/value head c. Every record
// has 64 * capacity + 128 rows: the block slots first, then the tokens not yet memorised as a
// block. The remaining fields are the block memory's bookkeeping over those rows.
struct Notes {
  std::vector<CacheRecord> records;

  std::vector<std::uint32_t> history;  // token ids whose rows the cache holds, by position
  std::uint64_t position = 0;          // equals history.size() after every operation
  std::vector<BlockRecord> blocks;     // entry k covers tokens 64k ... 64k + 63
  std::vector<std::vector<std::uint32_t>> slot_lists;  // per layer: block number of each slot
  std::uint64_t resident = 0;                          // block slots in use
  std::uint64_t capacity = 0;                          // block slots per record
  std::uint64_t layers = 0;
  std::uint64_t heads = 0;
  std::uint64_t key_width = 0;
  PageBuffer image;                      // shelf record under construction; empty without a shelf
  std::vector<PageBuffer> read_buffers;  // one per shelf-reading task; empty without a shelf
  std::optional<Shelf> shelf;            // absent unless attached (notes_attach_shelf)
};

// A record of width w (a multiple of 16, at most 256) and n rows rounded up to a multiple of 16:
// planes and row scales zero, offsets 0, scales 1, no statistics.
CacheRecord cache_record_new(std::size_t w, std::size_t n);

// layers x heads records of width w with 64 * blocks + 128 rows each, and an empty block memory.
Notes cache_new(std::size_t layers, std::size_t heads, std::size_t w, std::size_t blocks);

// Quantises x to codes -127 ... 127 with one scale (the largest magnitude / 127, values that are
// not finite counting as 0) and writes the first min(x.size(), codes.size()) codes. Every level
// gives the same scale and codes.
float quantize_row(KernelLevel level, std::span<const float> x, std::span<std::int8_t> codes);

// Stores one token's key row (normalised with the record's channel vectors first) and value row
// at row r. Both spans hold at least w values. Gathers statistics of the raw key when enabled.
void cache_append(CacheRecord& record, std::size_t r, std::span<const float> key,
                  std::span<const float> value, KernelLevel level);

// Begins gathering statistics afresh.
void cache_stats_start(CacheRecord& record);

// Ends gathering and sets each channel's offset to the mean of its raw keys and its scale to their
// standard deviation (never below 0.001). Does nothing without statistics; with statistics but no
// rows, only ends gathering.
void cache_calibrate(CacheRecord& record);

// For each whole group of 3w floats in out, group n covering rows a + 16n ... a + 16n + 15: the
// per-channel maximum, minimum and mean of the dequantised keys. a is a multiple of 16.
void block_summary(const CacheRecord& record, std::size_t a, std::span<float> out);

// Copies rows a ... a + 63 with their scales onto rows b ... b + 63 (multiples of 64; the ranges
// may overlap).
void block_move(CacheRecord& record, std::size_t from, std::size_t to);

// Bytes of one record's block part: key plane, value plane, key scales, value scales.
constexpr std::size_t block_part_size(std::size_t w) noexcept { return 128 * w + 512; }

// Writes rows a ... a + 63 as one block part (scales little-endian) into the first
// block_part_size(w) bytes of out.
void block_export(const CacheRecord& record, std::size_t a, std::span<std::uint8_t> out);

// The reverse of block_export: overwrites rows a ... a + 63 and their scales from part.
void block_import(CacheRecord& record, std::size_t a, std::span<const std::uint8_t> part);

}  // namespace pelko::engine
