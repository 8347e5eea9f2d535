// The block shelf: an append-only file of fixed-size records, one per distinct 64-token block,
// each written once under the block's 64-bit chained key and read back in parts. An index file
// beside it holds the keys in slot order, so that reopening finds every record again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <unordered_map>
#include <vector>

#include "pelko/engine/file.hpp"

namespace pelko::engine {

// A record starts with its header: 64 token ids (u32) at 0, the summary scales (f32) from 256,
// and the summary rows from here. Then one part per layer.
inline constexpr std::uint64_t kShelfSummaryOffset = 12288;

// Reading tasks of the block memory, and so handles on the record file.
inline constexpr std::size_t kShelfReaders = 4;

// The sizes of a shelf record. Byte 0 … kShelfSummaryOffset + summary_bytes − 1 are the header;
// layer L's part starts at kShelfSummaryOffset + summary_bytes + layer_stride × L.
struct ShelfLayout {
  std::uint64_t seed = 0;           // starting state of the first block's key
  std::uint64_t summary_bytes = 0;  // S: room for 12 rows of w int8 per cache record
  std::uint64_t layer_stride = 0;   // V: room for one block part per key/value head
  std::uint64_t record_size = 0;    // R: header and every layer's part, a multiple of 4096
};

struct Shelf {
  std::vector<PositionedFile> files;  // on the record file: writes through the first, a read by
                                      // task t through files[t % n]
  std::unordered_map<std::uint64_t, std::uint32_t> key_slots;  // block key -> slot
  PositionedFile index_file;  // key of slot k as 8 little-endian bytes at 8k
  std::uint64_t seed = 0;
  std::uint64_t summary_bytes = 0;
  std::uint64_t layer_stride = 0;
  std::uint64_t record_size = 0;
  std::uint32_t next_slot = 0;  // the number of records stored
};

// The file names inside a shelf's folder.
inline constexpr const char* kShelfRecordFile = "shelf.records";
inline constexpr const char* kShelfIndexFile = "shelf.index";

// The smallest layout for `layers` × `heads` cache records of width w: seed 0, S = 12·w·Y·G,
// V = G·(128w + 512), R = 12288 + S + Y·V rounded up to 4096. Throws EngineFault when the
// summary scales of that many records do not fit before byte 12288 (more than 250 records).
ShelfLayout shelf_layout(std::uint64_t layers, std::uint64_t heads, std::uint64_t w);

// Opens the shelf in `folder` (created with its files when missing) with `handles` handles on the
// record file. Keeps only the slots whose key and whole record are both present: both files are
// cut to that many entries, `next_slot` is their number and `key_slots` holds their keys (the
// first slot of a key written twice). Throws EngineFault when a file cannot be opened, read or cut.
Shelf shelf_open(const std::filesystem::path& folder, const ShelfLayout& layout,
                 std::size_t handles);

// Stores `record` (record_size bytes) under `key` and returns its slot; a key already stored
// returns its slot and writes nothing. Throws EngineFault when a write fails, after which
// `next_slot` and `key_slots` are unchanged and the next new record takes the same slot.
std::uint32_t shelf_put(Shelf& shelf, std::uint64_t key, std::span<const std::uint8_t> record);

// Fills `buffer` with the bytes of record `slot` from `offset` within it, through the handle of
// task `task`. Throws EngineFault for a slot not stored, a range beyond the record, a read that
// reaches the end of the file first, or a read error. Several tasks may read at once.
void shelf_get(const Shelf& shelf, std::size_t task, std::uint32_t slot, std::uint64_t offset,
               std::span<std::uint8_t> buffer);

struct Notes;

// Attaches a shelf in `folder` to a cache whose block memory holds no blocks: the smallest layout
// for its shape, kShelfReaders handles, the record image and one read buffer per reading task.
// Throws EngineFault when blocks are already memorised or the shelf cannot be opened.
void notes_attach_shelf(Notes& notes, const std::filesystem::path& folder);

}  // namespace pelko::engine
