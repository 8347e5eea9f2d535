#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "memory_read.hpp"

namespace pelko::bench {

std::uint64_t read_bytes(const std::uint8_t* bytes, std::size_t count) {
  // Four independent streams of 32-byte loads, so that the loop waits on memory and not on one
  // chain of additions.
  __m256i acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                    _mm256_setzero_si256()};
  std::size_t i = 0;
  for (; i + 128 <= count; i += 128) {
    for (int k = 0; k < 4; ++k) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i + 32 * k));
      acc[k] = _mm256_xor_si256(acc[k], v);
    }
  }
  const __m256i all =
      _mm256_xor_si256(_mm256_xor_si256(acc[0], acc[1]), _mm256_xor_si256(acc[2], acc[3]));
  std::uint64_t folded = static_cast<std::uint64_t>(_mm256_extract_epi64(all, 0)) ^
                         static_cast<std::uint64_t>(_mm256_extract_epi64(all, 1)) ^
                         static_cast<std::uint64_t>(_mm256_extract_epi64(all, 2)) ^
                         static_cast<std::uint64_t>(_mm256_extract_epi64(all, 3));
  for (; i < count; ++i) folded ^= bytes[i];
  return folded;
}

}  // namespace pelko::bench
