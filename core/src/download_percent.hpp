#pragma once

#include <cstdint>

namespace pelko::core {

// a + b, or the largest value when that does not fit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// The share of a table's `total` bytes that the finished files (`done`) and the current ".part"
// hold, as a whole percent rounded down: 0 for an empty table, never above 100.
std::uint8_t download_percent(std::uint64_t part_size, std::uint64_t done, std::uint64_t total);

}  // namespace pelko::core
