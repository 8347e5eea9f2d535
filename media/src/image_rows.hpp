#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace pelko::media {

// Bytes that `rows` rows of `row_bytes` bytes, `stride` apart, span from the first one:
// stride × (rows − 1) + row_bytes (0 for no rows); nothing when that does not fit in a size.
inline std::optional<std::size_t> rows_length(std::size_t stride, std::uint32_t rows,
                                              std::size_t row_bytes) {
  if (rows == 0) return 0;
  std::size_t product = 0;
  std::size_t total = 0;
  if (__builtin_mul_overflow(stride, std::size_t{rows - 1}, &product) ||
      __builtin_add_overflow(product, row_bytes, &total)) {
    return std::nullopt;
  }
  return total;
}

// Whether an image of width × rows pixels (4 bytes each), rows `stride` apart, lies inside
// `available` bytes, each row wholly inside its stride.
inline bool image_fits(std::size_t stride, std::uint32_t width, std::uint32_t rows,
                       std::size_t available) {
  const std::size_t row_bytes = std::size_t{width} * 4;
  if (rows > 1 && stride < row_bytes) return false;
  const auto length = rows_length(stride, rows, row_bytes);
  return length && *length <= available;
}

}  // namespace pelko::media
