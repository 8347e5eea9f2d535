// A plain streaming read, the yardstick for the memory-bound kernels: it only loads and folds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelko::bench {

// Reads count bytes in order with 32-byte loads (AVX2) and returns their XOR fold.
std::uint64_t read_bytes(const std::uint8_t* bytes, std::size_t count);

}  // namespace pelko::bench
