#pragma once

#include <cstdint>
#include <string>

#include "pelko/engine/fault.hpp"

namespace pelko::engine {

// Unsigned 64-bit arithmetic on sizes read from files: an overflow throws EngineFault with `what`.
inline std::uint64_t checked_add(std::uint64_t a, std::uint64_t b, const std::string& what) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) engine_fail(what);
  return sum;
}

inline std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b, const std::string& what) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) engine_fail(what);
  return product;
}

}  // namespace pelko::engine
