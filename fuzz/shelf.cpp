// Reopening a block shelf whose two files hold the input: the index file the first bytes (as
// many as the input's first byte, times 8), the record file the rest; records are 64 bytes.
// Beyond not crashing: a slot counts only where both its key and its whole record are there,
// both files are cut to the slots that count, every key names a counted slot, and each counted
// record reads back as it was written.
#include "pelko/engine/shelf.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

#include "check.hpp"
#include "pelko/engine/fault.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelko::engine;
  if (size == 0) return 0;
  constexpr std::uint64_t kRecord = 64;
  const std::size_t index_size = std::min<std::size_t>(std::size_t{data[0]} * 8, size - 1);
  const std::uint8_t* index = data + 1;
  const std::uint8_t* records = index + index_size;
  const std::size_t records_size = size - 1 - index_size;
  const std::filesystem::path folder = pelko::fuzz::scratch_folder() / "shelf";
  std::filesystem::create_directories(folder);
  pelko::fuzz::scratch_file("shelf/" + std::string(kShelfIndexFile), {index, index_size});
  pelko::fuzz::scratch_file("shelf/" + std::string(kShelfRecordFile), {records, records_size});

  const ShelfLayout layout{
      .seed = 0, .summary_bytes = 0, .layer_stride = 0, .record_size = kRecord};
  Shelf shelf = shelf_open(folder, layout, 2);
  const std::uint64_t kept = std::min<std::uint64_t>(index_size / 8, records_size / kRecord);
  PELKO_FUZZ_CHECK(shelf.next_slot == kept);
  PELKO_FUZZ_CHECK(std::filesystem::file_size(folder / kShelfIndexFile) == kept * 8);
  PELKO_FUZZ_CHECK(std::filesystem::file_size(folder / kShelfRecordFile) == kept * kRecord);
  for (const auto& [key, slot] : shelf.key_slots) {
    PELKO_FUZZ_CHECK(slot < kept);
    std::uint64_t stored = 0;
    for (int b = 7; b >= 0; --b) stored = stored << 8 | index[8 * slot + b];
    PELKO_FUZZ_CHECK(stored == key);
  }
  std::vector<std::uint8_t> buffer(kRecord);
  for (std::uint32_t slot = 0; slot < kept; ++slot) {
    shelf_get(shelf, slot, slot, 0, buffer);
    PELKO_FUZZ_CHECK(std::memcmp(buffer.data(), records + slot * kRecord, kRecord) == 0);
  }
  bool refused = false;
  try {
    shelf_get(shelf, 0, static_cast<std::uint32_t>(kept), 0, buffer);
  } catch (const EngineFault&) {
    refused = true;
  }
  PELKO_FUZZ_CHECK(refused);
  return 0;
}
