/*
 * Tests the engine's on-disk record store: the size of a record, the bytes that reach the two
 * files, and what remains after a file is cut short or a write fails. The shelf tests put numbered
 * records in a temporary folder, then compare the open shelf's state with the raw files. Under the
 * small layout slot n owns 64 bytes from n × 64 in the record file and 8 bytes from n × 8 in the
 * index. A slot counts as stored once both its record and its key are written, and next_slot
 * follows that count. The last tests attach a shelf to a Notes cache.
 */
#include "pelko/engine/shelf.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pelko/engine/fault.hpp"
#include "pelko/engine/notes.hpp"
#include "pelko/engine/testkit/temp_dir.hpp"

namespace pelko::engine {
namespace {

using testkit::TempDir;

// Records of 64 bytes keep the cut-at-every-byte loops short.
constexpr ShelfLayout kSmall{.seed = 0, .summary_bytes = 0, .layer_stride = 0, .record_size = 64};

// A file that cannot be opened gives an empty vector, the same as an empty file, so tests that
// care whether a file exists have to ask the filesystem.
std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Byte i holds fill + i, so a wrong offset shows up as a wrong value. The sum wraps at 256:
// record_of(200) runs from 200 to 255 and ends with 0 to 7.
std::vector<std::uint8_t> record_of(std::uint8_t fill, std::size_t size = 64) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(fill + i);
  return bytes;
}

// Low byte first, the form in which the index file stores a key: 1234 = 0x04D2 becomes D2 04
// followed by six zeros.
std::vector<std::uint8_t> key_bytes(std::uint64_t key) {
  std::vector<std::uint8_t> bytes(8);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(key >> (8 * i));
  return bytes;
}

// The buffer starts as 0xEE rather than zero, so bytes that a read leaves untouched do not pass
// for the zeros that a record may contain.
std::vector<std::uint8_t> read_back(const Shelf& shelf, std::uint32_t slot, std::uint64_t offset,
                                    std::size_t length, std::size_t task = 0) {
  std::vector<std::uint8_t> out(length, 0xEE);
  shelf_get(shelf, task, slot, offset, out);
  return out;
}

// The position of a key here is also the slot it gets in fill_three. The second key uses the top
// bit and the third is nearly all zero bytes, so a key that is shortened or sign-extended would
// not compare equal.
const std::uint64_t kKeys[] = {0x1111222233334444ULL, 0xfedcba9876543210ULL, 7};

// Three records with keys kKeys under the small layout.
void fill_three(const std::filesystem::path& folder) {
  // The shelf is local and is destroyed on return, so callers copy or reopen the files with no
  // other shelf open on them.
  Shelf shelf = shelf_open(folder, kSmall, 4);
  // The fills are 0, 10 and 20, so the first byte already tells which record was read.
  for (std::uint8_t k = 0; k < 3; ++k) shelf_put(shelf, kKeys[k], record_of(10 * k));
}

// The rows agree with summary = 12 × layers × heads × w and stride = heads × (128 × w + 512). For
// 2 layers, 2 heads and w = 64 that is 12 × 256 = 3072 and 2 × 8704 = 17408.
TEST(ShelfLayout, IsTheSmallestThatHoldsTheHeaderAndEveryLayer) {
  struct Case {
    std::uint64_t layers, heads, w, summary, stride, record;
  };
  const Case cases[] = {
      // 12288 + 3072 + 2 × 17408 = 50176, rounded up to 13 pages.
      {2, 2, 64, 3072, 17408, 53248},
      // The full-size model: exactly 1011 pages.
      {28, 8, 128, 344064, 135168, 4141056},
      {1, 1, 16, 192, 2560, 16384},
      // 250 records is the most whose scales fit before byte 12288.
      {250, 1, 16, 48000, 2560, 700416},
  };
  for (const Case& c : cases) {
    const ShelfLayout layout = shelf_layout(c.layers, c.heads, c.w);
    EXPECT_EQ(layout.seed, 0u);
    EXPECT_EQ(layout.summary_bytes, c.summary) << c.layers << "x" << c.heads;
    EXPECT_EQ(layout.layer_stride, c.stride) << c.layers << "x" << c.heads;
    EXPECT_EQ(layout.record_size, c.record) << c.layers << "x" << c.heads;
    EXPECT_GE(layout.record_size,
              kShelfSummaryOffset + layout.summary_bytes + c.layers * layout.layer_stride);
    // Whole pages keep the start of each slot on a multiple of 4096, since a slot starts at its
    // number times the record size.
    EXPECT_EQ(layout.record_size % 4096, 0u);
  }
  EXPECT_NO_THROW(shelf_layout(1, 1, 256));  // the widest key
  EXPECT_THROW(shelf_layout(1, 1, 272), EngineFault);
  EXPECT_THROW(shelf_layout(251, 1, 16), EngineFault);
  // The limit is on layers times heads: 126 × 2 = 252 is over 250, though neither factor is large
  // by itself.
  EXPECT_THROW(shelf_layout(126, 2, 16), EngineFault);
  // The product is 2^80, which wraps to 0 in 64 bits. A limit checked on the wrapped product would
  // let this through.
  EXPECT_THROW(shelf_layout(1ULL << 40, 1ULL << 40, 16), EngineFault);
}

TEST(Shelf, StoresRecordsOnceAndReadsPartsBack) {
  TempDir dir;
  Shelf shelf = shelf_open(dir.path(), kSmall, 4);
  EXPECT_EQ(shelf.next_slot, 0u);
  EXPECT_TRUE(shelf.key_slots.empty());

  // The first record goes to offset 0 and its key to index offset 0.
  EXPECT_EQ(shelf_put(shelf, kKeys[0], record_of(1)), 0u);
  // Comparing the whole file also shows that nothing is written before or after the record.
  EXPECT_EQ(file_bytes(dir.file(kShelfRecordFile)), record_of(1));
  EXPECT_EQ(file_bytes(dir.file(kShelfIndexFile)), key_bytes(kKeys[0]));

  EXPECT_EQ(shelf_put(shelf, kKeys[1], record_of(100)), 1u);
  EXPECT_EQ(shelf.next_slot, 2u);

  // A key already stored returns its slot and leaves both files as they are.
  const auto records = file_bytes(dir.file(kShelfRecordFile));
  const auto index = file_bytes(dir.file(kShelfIndexFile));
  // The bytes offered differ from the stored ones on purpose: the key alone decides, and the first
  // record stays.
  EXPECT_EQ(shelf_put(shelf, kKeys[0], record_of(50)), 0u);
  EXPECT_EQ(shelf.next_slot, 2u);
  EXPECT_EQ(file_bytes(dir.file(kShelfRecordFile)), records);
  EXPECT_EQ(file_bytes(dir.file(kShelfIndexFile)), index);

  const auto whole = record_of(100);
  EXPECT_EQ(read_back(shelf, 1, 0, 64), whole);
  EXPECT_EQ(read_back(shelf, 1, 60, 4), std::vector<std::uint8_t>(whole.begin() + 60, whole.end()));
  // Record 0 was filled from 1, so offset 8 holds 9. The last argument is the task number, which
  // picks handle 3 of 4.
  EXPECT_EQ(read_back(shelf, 0, 8, 3, 3), (std::vector<std::uint8_t>{9, 10, 11}));
  // An empty read at offset 64, exactly the end of the record, is allowed. Offset 65 is refused
  // even for zero bytes, as a later test shows.
  EXPECT_TRUE(read_back(shelf, 0, 64, 0).empty());
}

TEST(Shelf, ReopeningFindsEveryStoredRecord) {
  TempDir dir;
  fill_three(dir.path());
  // The folder was filled through 4 handles and is opened with 2: the number of handles belongs to
  // the open shelf and not to the files.
  Shelf shelf = shelf_open(dir.path(), kSmall, 2);
  EXPECT_EQ(shelf.files.size(), 2u);
  EXPECT_EQ(shelf.next_slot, 3u);
  ASSERT_EQ(shelf.key_slots.size(), 3u);
  for (std::uint32_t k = 0; k < 3; ++k) {
    EXPECT_EQ(shelf.key_slots.at(kKeys[k]), k);
    // Passing k as the task spreads the reads over both handles; task 2 wraps round to handle 0.
    EXPECT_EQ(read_back(shelf, k, 0, 64, k), record_of(static_cast<std::uint8_t>(10 * k)));
  }
  EXPECT_EQ(shelf_put(shelf, 99, record_of(200)), 3u);
}

TEST(Shelf, ATaskReadsThroughTheHandleOfItsNumberModuloTheHandles) {
  TempDir dir;
  Shelf shelf = shelf_open(dir.path(), kSmall, 4);
  shelf_put(shelf, 1, record_of(0));
  // Point handle 1 at a file of other bytes to see which handle a read goes through.
  testkit::write_bytes(dir.file("other"), std::string(64, 'x'));
  // Handle 0 still points at the record file, so the two reads below differ in nothing but the
  // handle: 5 mod 4 = 1 gives the x bytes and 4 mod 4 = 0 gives the record.
  shelf.files[1] = PositionedFile::open(dir.file("other"), FileAccess::kRead);
  EXPECT_EQ(read_back(shelf, 0, 0, 2, 5), (std::vector<std::uint8_t>{'x', 'x'}));
  EXPECT_EQ(read_back(shelf, 0, 0, 2, 4), (std::vector<std::uint8_t>{0, 1}));
}

TEST(Shelf, ReopensAfterTheRecordFileIsCutAtAnyByte) {
  TempDir source;
  fill_three(source.path());
  const auto records = file_bytes(source.file(kShelfRecordFile));
  const auto index = file_bytes(source.file(kShelfIndexFile));
  ASSERT_EQ(records.size(), 3u * 64);

  // The bounds include both ends, so the loop covers an empty record file and an untouched one as
  // well as cuts inside a record.
  for (std::size_t cut = 0; cut <= records.size(); ++cut) {
    TempDir dir;
    testkit::write_bytes(dir.file(kShelfRecordFile),
                         std::string(records.begin(), records.begin() + cut));
    testkit::write_bytes(dir.file(kShelfIndexFile), std::string(index.begin(), index.end()));
    Shelf shelf = shelf_open(dir.path(), kSmall, 4);
    // Whole records survive and a partial one is dropped. A cut at byte 130 keeps 130 / 64 = 2
    // records, so opening has to shrink the record file to 128 bytes and the index from 24 to 16.
    const std::uint32_t kept = static_cast<std::uint32_t>(cut / 64);
    ASSERT_EQ(shelf.next_slot, kept) << "cut at " << cut;
    // Neither file keeps a key without its record, nor a record without its key.
    EXPECT_EQ(file_bytes(dir.file(kShelfRecordFile)).size(), kept * 64u) << cut;
    EXPECT_EQ(file_bytes(dir.file(kShelfIndexFile)).size(), kept * 8u) << cut;
    EXPECT_EQ(shelf.key_slots.size(), kept) << cut;
    for (std::uint32_t k = 0; k < 3; ++k) EXPECT_EQ(shelf.key_slots.contains(kKeys[k]), k < kept);
    if (kept > 0) {
      EXPECT_EQ(read_back(shelf, kept - 1, 0, 64),
                record_of(static_cast<std::uint8_t>(10 * (kept - 1))));
    }
    EXPECT_THROW(read_back(shelf, kept, 0, 1), EngineFault) << cut;

    // The next record takes the first free slot and its key lands right after the kept ones.
    EXPECT_EQ(shelf_put(shelf, 1234, record_of(77)), kept) << cut;
    EXPECT_EQ(read_back(shelf, kept, 0, 64), record_of(77)) << cut;
    const auto new_index = file_bytes(dir.file(kShelfIndexFile));
    ASSERT_EQ(new_index.size(), (kept + 1) * 8u) << cut;
    // If opening left the stale keys in place, an appended key would follow them and be paired
    // with the wrong slot on the next open.
    EXPECT_EQ(std::vector<std::uint8_t>(new_index.end() - 8, new_index.end()), key_bytes(1234));
  }
}

TEST(Shelf, ReopensAfterTheIndexFileIsCutAtAnyByte) {
  TempDir source;
  fill_three(source.path());
  const auto records = file_bytes(source.file(kShelfRecordFile));
  const auto index = file_bytes(source.file(kShelfIndexFile));
  ASSERT_EQ(index.size(), 24u);

  for (std::size_t cut = 0; cut <= index.size(); ++cut) {
    TempDir dir;
    testkit::write_bytes(dir.file(kShelfRecordFile), std::string(records.begin(), records.end()));
    testkit::write_bytes(dir.file(kShelfIndexFile),
                         std::string(index.begin(), index.begin() + cut));
    Shelf shelf = shelf_open(dir.path(), kSmall, 4);
    // A cut at byte 17 keeps 17 / 8 = 2 keys and drops the odd byte. The last put then stores the
    // third key in slot 2. With nothing cut, kept is 3 and the same put finds that key already in
    // slot 2, hence the minimum of kept and 2.
    const std::uint32_t kept = static_cast<std::uint32_t>(cut / 8);
    ASSERT_EQ(shelf.next_slot, kept) << "cut at " << cut;
    EXPECT_EQ(file_bytes(dir.file(kShelfRecordFile)).size(), kept * 64u) << cut;
    EXPECT_EQ(file_bytes(dir.file(kShelfIndexFile)).size(), kept * 8u) << cut;
    for (std::uint32_t k = 0; k < 3; ++k) EXPECT_EQ(shelf.key_slots.contains(kKeys[k]), k < kept);
    // A record whose key was lost is gone: reading its slot is a failure, not its old bytes.
    EXPECT_THROW(read_back(shelf, kept, 0, 64), EngineFault) << cut;
    // A key whose entry was cut off is stored again, in the first free slot.
    EXPECT_EQ(shelf_put(shelf, kKeys[2], record_of(9)), std::min(kept, 2u)) << cut;
  }
}

TEST(Shelf, AReadPastTheEndOfTheRecordFileFails) {
  TempDir dir;
  Shelf shelf = shelf_open(dir.path(), kSmall, 4);
  shelf_put(shelf, 1, record_of(0));
  shelf_put(shelf, 2, record_of(64));
  // The file shrinks behind the back of the open shelf, which still counts 2 slots. Slot 1 starts
  // at byte 64, so 100 − 64 = 36 of its bytes remain, and a longer read has to fail on the missing
  // bytes, not on the slot number.
  std::filesystem::resize_file(dir.file(kShelfRecordFile), 100);

  const auto second = record_of(64);
  EXPECT_EQ(read_back(shelf, 1, 0, 36),
            std::vector<std::uint8_t>(second.begin(), second.begin() + 36));
  std::vector<std::uint8_t> buffer(64, 0xEE);
  EXPECT_THROW(shelf_get(shelf, 0, 1, 0, buffer), EngineFault);
  // A slot never stored and a range beyond the record fail without reading.
  EXPECT_THROW(read_back(shelf, 2, 0, 1), EngineFault);
  // 60 + 5 = 65 is one byte past the record. Without this check the read would run into the first
  // byte of slot 1.
  EXPECT_THROW(read_back(shelf, 0, 60, 5), EngineFault);
  EXPECT_THROW(read_back(shelf, 0, 65, 0), EngineFault);
}

TEST(Shelf, AFailedWriteLeavesTheNextSlotForTheNextRecord) {
  TempDir dir;
  Shelf shelf = shelf_open(dir.path(), kSmall, 4);
  shelf_put(shelf, 1, record_of(0));

  // A read-only handle makes the record write fail.
  PositionedFile writer = std::move(shelf.files[0]);
  // Records are written through handle 0, so swapping that one handle is enough to make the put
  // fail.
  shelf.files[0] = PositionedFile::open(dir.file(kShelfRecordFile), FileAccess::kRead);
  EXPECT_THROW(shelf_put(shelf, 2, record_of(5)), EngineFault);
  // The slot number and the key map move on after both writes have succeeded, so a failed put
  // leaves the shelf as it was and can be repeated.
  EXPECT_EQ(shelf.next_slot, 1u);
  EXPECT_FALSE(shelf.key_slots.contains(2));
  shelf.files[0] = std::move(writer);

  // Here the record is written but its key is not.
  PositionedFile index = std::move(shelf.index_file);
  shelf.index_file = PositionedFile::open(dir.file(kShelfIndexFile), FileAccess::kRead);
  EXPECT_THROW(shelf_put(shelf, 2, record_of(5)), EngineFault);
  EXPECT_EQ(shelf.next_slot, 1u);
  EXPECT_FALSE(shelf.key_slots.contains(2));
  EXPECT_THROW(read_back(shelf, 1, 0, 64), EngineFault) << "its bytes are there, its slot is not";
  shelf.index_file = std::move(index);

  // The new record overwrites the bytes that the failed put left in slot 1, and its key becomes
  // index entry 1, so the reopened shelf knows key 3 and has no trace of key 2.
  EXPECT_EQ(shelf_put(shelf, 3, record_of(20)), 1u);
  EXPECT_EQ(read_back(shelf, 1, 0, 64), record_of(20));
  Shelf reopened = shelf_open(dir.path(), kSmall, 1);
  EXPECT_EQ(reopened.next_slot, 2u);
  EXPECT_EQ(reopened.key_slots.at(3), 1u);
  EXPECT_FALSE(reopened.key_slots.contains(2));
}

TEST(Shelf, RefusesRecordsOfTheWrongSizeAndAShelfWithoutHandles) {
  TempDir dir;
  Shelf shelf = shelf_open(dir.path(), kSmall, 1);
  EXPECT_THROW(shelf_put(shelf, 1, record_of(0, 63)), EngineFault);
  EXPECT_EQ(shelf.next_slot, 0u);
  EXPECT_THROW(shelf_open(dir.path(), kSmall, 0), EngineFault);

  Shelf closed;
  // The size is set to match so that the record itself is acceptable. What is wrong is the empty
  // list of handles, which leaves nothing to take a task number modulo.
  closed.record_size = 64;
  EXPECT_THROW(shelf_put(closed, 1, record_of(0)), EngineFault);
  std::vector<std::uint8_t> buffer(4);
  EXPECT_THROW(shelf_get(closed, 0, 0, 0, buffer), EngineFault);
}

TEST(Shelf, AFolderThatCannotBeCreatedFailsTheOpen) {
  TempDir dir;
  testkit::write_bytes(dir.file("plain"), "not a folder");
  // The parent of the folder is a plain file. The failure has to arrive as an EngineFault, not as
  // the filesystem library's own exception.
  EXPECT_THROW(shelf_open(dir.file("plain") / "shelf", kSmall, 1), EngineFault);
}

TEST(NotesAttachShelf, SizesTheImageAndReadBuffersForTheCache) {
  TempDir dir;
  Notes notes = cache_new(2, 2, 64, 4);
  // The folder does not exist yet, so attaching has to create it. The sizes expected below are
  // those of the first layout case, with 2 layers, 2 heads and w = 64.
  notes_attach_shelf(notes, dir.path() / "shelf");
  ASSERT_TRUE(notes.shelf.has_value());
  const Shelf& shelf = *notes.shelf;
  EXPECT_EQ(shelf.seed, 0u);
  EXPECT_EQ(shelf.summary_bytes, 3072u);
  EXPECT_EQ(shelf.layer_stride, 17408u);
  EXPECT_EQ(shelf.record_size, 53248u);
  EXPECT_EQ(shelf.files.size(), kShelfReaders);
  EXPECT_EQ(notes.image.size(), 53248u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(notes.image.data()) % 4096, 0u);
  // There is one buffer for each read handle. Each must hold either a layer of 17408 bytes or the
  // header with its summary, here 12288 + 3072 = 15360, so the layer decides.
  ASSERT_EQ(notes.read_buffers.size(), kShelfReaders);
  for (const PageBuffer& buffer : notes.read_buffers) {
    EXPECT_EQ(buffer.size(), 17408u);  // the larger of V and the header's 12288 + S
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % 4096, 0u);
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "shelf" / kShelfRecordFile));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "shelf" / kShelfIndexFile));
}

TEST(NotesAttachShelf, RefusesACacheThatHasMemorisedBlocks) {
  TempDir dir;
  Notes notes = cache_new(1, 1, 16, 4);
  // One block, even a default one, is enough to be refused. The dimensions are a valid layout, so
  // the block is the reason for the failure, and the cache must be left without a shelf.
  notes.blocks.emplace_back();
  EXPECT_THROW(notes_attach_shelf(notes, dir.path()), EngineFault);
  EXPECT_FALSE(notes.shelf.has_value());
}

}  // namespace
}  // namespace pelko::engine
