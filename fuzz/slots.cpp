// The calibration ("slots") file beside a model: 2 layers of 1 head of width 16.
// Beyond not crashing: a file is taken only when it has exactly the expected size and every value
// is finite with every scale above 0, and then the cache holds exactly its values; a refused file
// leaves the cache as it was.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "calibration.hpp"
#include "check.hpp"
#include "pelko/engine/model.hpp"
#include "pelko/engine/notes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelko::engine;
  constexpr std::size_t kWidth = 16;
  Model model;
  model.key_length = kWidth;
  Notes notes = cache_new(2, 1, kWidth, 1);
  const auto path = pelko::fuzz::scratch_file("model.slots", {data, size});
  const bool taken = slots_load(model, notes, path);
  PELKO_FUZZ_CHECK(!taken || size == notes.records.size() * kWidth * 8);
  for (std::size_t r = 0; r < notes.records.size(); ++r) {
    const CacheRecord& record = notes.records[r];
    for (std::size_t c = 0; c < kWidth; ++c) {
      float offset = 0.0f;
      float scale = 1.0f;
      if (taken) {
        std::memcpy(&offset, data + 4 * (2 * kWidth * r + c), 4);
        std::memcpy(&scale, data + 4 * (2 * kWidth * r + kWidth + c), 4);
        PELKO_FUZZ_CHECK(std::isfinite(offset) && std::isfinite(scale) && scale > 0.0f);
      }
      PELKO_FUZZ_CHECK(std::memcmp(&record.channel_offset[c], &offset, 4) == 0);
      PELKO_FUZZ_CHECK(std::memcmp(&record.channel_scale[c], &scale, 4) == 0);
    }
  }
  return 0;
}
