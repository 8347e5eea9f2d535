// Cache records filled with random rows, for the cache and attention tests.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "pelko/engine/notes.hpp"

namespace pelko::engine::test {

// Gaussian values of the given spread.
inline std::vector<float> gaussian_row(std::mt19937& rng, std::size_t n, float spread = 1.0F) {
  std::normal_distribution<float> normal(0.0F, spread);
  std::vector<float> row(n);
  for (float& v : row) v = normal(rng);
  return row;
}

// Dequantised key (normalised units) and value of row r, channel c.
inline double key_at(const CacheRecord& record, std::size_t r, std::size_t c) {
  const int code = int{record.keys[key_index(r, c, record.width)]} - 128;
  return code * double{record.key_scales[r]};
}
inline double value_at(const CacheRecord& record, std::size_t r, std::size_t c) {
  return record.values[value_index(r, c, record.width)] * double{record.value_scales[r]};
}

// A record of width w with `filled` rows appended from Gaussian keys and values; with `shaped`,
// channel offsets and scales other than the identity are set first.
inline CacheRecord random_record(std::mt19937& rng, std::size_t w, std::size_t rows,
                                 std::size_t filled, bool shaped = false) {
  CacheRecord record = cache_record_new(w, rows);
  if (shaped) {
    std::uniform_real_distribution<float> scale(0.25F, 4.0F);
    std::uniform_real_distribution<float> offset(-1.0F, 1.0F);
    for (std::size_t c = 0; c < w; ++c) {
      record.channel_scale[c] = scale(rng);
      record.channel_offset[c] = offset(rng);
    }
  }
  for (std::size_t r = 0; r < filled; ++r) {
    cache_append(record, r, gaussian_row(rng, w, 2.0F), gaussian_row(rng, w), kLevelPlain);
  }
  return record;
}

}  // namespace pelko::engine::test
