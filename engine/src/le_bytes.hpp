#pragma once

// Little-endian byte images of integers and floats, as every file the engine reads or writes
// stores them.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace pelko::engine {

template <typename T>
requires std::is_unsigned_v<T>
void put_le(std::uint8_t* out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

template <typename T>
requires std::is_unsigned_v<T> T get_le(const std::uint8_t* in) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(T{in[i]} << (8 * i));
  return value;
}

inline void put_f32_le(std::uint8_t* out, float value) {
  put_le(out, std::bit_cast<std::uint32_t>(value));
}

inline float get_f32_le(const std::uint8_t* in) {
  return std::bit_cast<float>(get_le<std::uint32_t>(in));
}

}  // namespace pelko::engine
