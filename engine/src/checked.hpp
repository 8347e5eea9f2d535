#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pelko/engine/fault.hpp"

namespace pelko::engine {

// Unsigned 64-bit arithmetic on sizes read from files: an overflow throws EngineFault with `what`.
// The text is a view, so that a call on a hot path builds no string unless it fails.
inline std::uint64_t checked_add(std::uint64_t a, std::uint64_t b, std::string_view what) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) engine_fail(std::string(what));
  return sum;
}

inline std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b, std::string_view what) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) engine_fail(std::string(what));
  return product;
}

}  // namespace pelko::engine
