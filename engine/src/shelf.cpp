/*
 * Keeps fixed-size records on disk, one per slot, with a second file holding each slot's key at
 * the same position. Opening trims both files to the slots they share and rebuilds the key-to-slot
 * map in memory. Putting appends a new record or returns the slot of a known key; getting reads
 * part of a record through one of several handles. next_slot is the boundary between stored and
 * free slots, and a put moves it only after both writes succeed.
 */
#include "pelko/engine/shelf.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "le_bytes.hpp"
#include "pelko/engine/fault.hpp"
#include "pelko/engine/notes.hpp"

namespace pelko::engine {
namespace {

constexpr std::uint64_t kKeyBytes = 8;
constexpr std::uint64_t kPage = 4096;
// Keys read per call while rebuilding the map.
constexpr std::size_t kIndexChunkKeys = 8192;

// Writes every byte at `offset`, as few calls as the system allows.
void write_all(PositionedFile& file, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::size_t put = file.write_at(offset, bytes);
    if (put == 0) engine_fail("failed to write whole buffer");
    offset += put;
    bytes = bytes.subspan(put);
  }
}

// Reads every byte at `offset`; the end of the file before that is a failure, so that bytes left
// over in the buffer never pass for stored ones.
void read_all(const PositionedFile& file, std::uint64_t offset, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t got = file.read_at(offset, out);
    if (got == 0) engine_fail("shelf: read past the end of the file");
    offset += got;
    out = out.subspan(got);
  }
}

// A key's position in the index is its slot number, and emplace keeps the first entry, so a
// repeated key maps to its lowest slot. For 10000 keys the chunks hold 8192 and then 1808.
void rebuild_key_map(Shelf& shelf, std::uint64_t count) {
  std::vector<std::uint8_t> chunk;
  for (std::uint64_t first = 0; first < count; first += kIndexChunkKeys) {
    const std::uint64_t keys = std::min<std::uint64_t>(kIndexChunkKeys, count - first);
    chunk.resize(keys * kKeyBytes);
    read_all(shelf.index_file, first * kKeyBytes, chunk);
    for (std::uint64_t k = 0; k < keys; ++k) {
      shelf.key_slots.emplace(get_le<std::uint64_t>(chunk.data() + k * kKeyBytes),
                              static_cast<std::uint32_t>(first + k));
    }
  }
}

}  // namespace

ShelfLayout shelf_layout(std::uint64_t layers, std::uint64_t heads, std::uint64_t w) {
  constexpr std::uint64_t kMaxRecords = (kShelfSummaryOffset - 256) / 48;
  // Dividing the limit by heads keeps layers * heads from wrapping before it is checked; heads of
  // 0 skips the division.
  if (w > kMaxKeyWidth || (heads != 0 && layers > kMaxRecords / heads)) {
    engine_fail("shelf: the cache has too many records for a shelf record's header");
  }
  const std::uint64_t records = layers * heads;
  ShelfLayout layout;
  layout.seed = 0;
  layout.summary_bytes = 12 * w * records;
  layout.layer_stride = heads * block_part_size(w);
  const std::uint64_t used =
      kShelfSummaryOffset + layout.summary_bytes + layers * layout.layer_stride;
  // Rounds up to whole pages, so that each record starts on a page boundary: 4096 used bytes stay
  // 4096, 4097 become 8192.
  layout.record_size = (used + kPage - 1) / kPage * kPage;
  return layout;
}

Shelf shelf_open(const std::filesystem::path& folder, const ShelfLayout& layout,
                 std::size_t handles) {
  if (handles == 0) engine_fail("shelf: no handles asked for");
  if (layout.record_size == 0) engine_fail("shelf: empty records");
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) engine_fail("could not create " + folder.string() + ": " + error.message());

  Shelf shelf;
  shelf.seed = layout.seed;
  shelf.summary_bytes = layout.summary_bytes;
  shelf.layer_stride = layout.layer_stride;
  shelf.record_size = layout.record_size;

  const std::filesystem::path records = folder / kShelfRecordFile;
  shelf.index_file = PositionedFile::open(folder / kShelfIndexFile, FileAccess::kReadWrite);
  shelf.files.push_back(PositionedFile::open(records, FileAccess::kReadWrite));
  // Only the first handle is opened for writing, and shelf_put uses that one; the others serve
  // reads.
  for (std::size_t i = 1; i < handles; ++i) {
    shelf.files.push_back(PositionedFile::open(records, FileAccess::kRead));
  }

  // A crash may have cut either file short; a slot counts only when its key and its whole record
  // are both there. The slot 0xFFFFFFFF stays free: it means "no slot".
  const std::uint64_t keys = shelf.index_file.size() / kKeyBytes;
  const std::uint64_t whole = shelf.files[0].size() / layout.record_size;
  const std::uint64_t kept = std::min({keys, whole, std::uint64_t{kNoShelfSlot}});
  // With 83 index bytes and 9 whole records, keys is 10 and kept is 9, so the index is cut to 72
  // bytes and both files cover the same slots again.
  if (shelf.index_file.size() != kept * kKeyBytes) shelf.index_file.truncate(kept * kKeyBytes);
  if (shelf.files[0].size() != kept * layout.record_size) {
    shelf.files[0].truncate(kept * layout.record_size);
  }
  rebuild_key_map(shelf, kept);
  shelf.next_slot = static_cast<std::uint32_t>(kept);
  return shelf;
}

std::uint32_t shelf_put(Shelf& shelf, std::uint64_t key, std::span<const std::uint8_t> record) {
  // A known key returns its slot at once: the record passed in is neither compared nor written,
  // nor is its size checked.
  if (const auto found = shelf.key_slots.find(key); found != shelf.key_slots.end()) {
    return found->second;
  }
  if (shelf.files.empty()) engine_fail("shelf: no record file");
  if (record.size() != shelf.record_size) engine_fail("shelf: record of the wrong size");
  if (shelf.next_slot == kNoShelfSlot) engine_fail("shelf: full");

  const std::uint32_t slot = shelf.next_slot;
  // The record goes first and the key second, with next_slot and the map last. If either write
  // throws, the slot stays free and the next new key overwrites it.
  write_all(shelf.files[0], std::uint64_t{slot} * shelf.record_size, record);
  // Each key has its own place, so a write that failed halfway cannot shift the keys after it.
  std::array<std::uint8_t, kKeyBytes> bytes;
  put_le(bytes.data(), key);
  write_all(shelf.index_file, std::uint64_t{slot} * kKeyBytes, bytes);

  shelf.next_slot = slot + 1;
  shelf.key_slots.emplace(key, slot);
  return slot;
}

void shelf_get(const Shelf& shelf, std::size_t task, std::uint32_t slot, std::uint64_t offset,
               std::span<std::uint8_t> buffer) {
  if (shelf.files.empty()) engine_fail("shelf: no record file");
  if (slot >= shelf.next_slot) engine_fail("shelf: no record in that slot");
  // Subtracting after the first test avoids the overflow that offset + size could have. A record
  // of 8192 bytes read from 4096 allows a buffer of up to 4096.
  if (offset > shelf.record_size || buffer.size() > shelf.record_size - offset) {
    engine_fail("shelf: read beyond the record");
  }
  read_all(shelf.files[task % shelf.files.size()], std::uint64_t{slot} * shelf.record_size + offset,
           buffer);
}

void notes_attach_shelf(Notes& notes, const std::filesystem::path& folder) {
  if (!notes.blocks.empty()) engine_fail("shelf: attached after blocks were memorised");
  const ShelfLayout layout = shelf_layout(notes.layers, notes.heads, notes.key_width);
  Shelf shelf = shelf_open(folder, layout, kShelfReaders);

  // Large enough for either one layer's stride or the front of a record through the end of its
  // summaries.
  const std::uint64_t read_size =
      std::max(layout.layer_stride, kShelfSummaryOffset + layout.summary_bytes);
  notes.image.assign(layout.record_size, 0);
  notes.read_buffers.assign(kShelfReaders, PageBuffer(read_size, 0));
  // The shelf moves in last, so a failure before this leaves notes.shelf as it was.
  notes.shelf = std::move(shelf);
}

}  // namespace pelko::engine
