#include "pelko/engine/testkit/half.hpp"

#include <bit>

namespace pelko::engine::testkit {

std::uint16_t float_to_half(float value) {
  const std::uint32_t x = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t sign = (x >> 16) & 0x8000;
  const std::uint32_t abs = x & 0x7FFFFFFF;
  if (abs > 0x7F800000) return static_cast<std::uint16_t>(sign | 0x7E00 | ((abs >> 13) & 0x3FF));
  // 65520 and above round to infinity (65504 is the largest finite half).
  if (abs >= 0x477FF000) return static_cast<std::uint16_t>(sign | 0x7C00);
  if (abs >= 0x38800000) {  // a normal half: rebias the exponent, round the 13 dropped bits
    std::uint32_t h = (abs - 0x38000000) >> 13;
    const std::uint32_t rest = abs & 0x1FFF;
    if (rest > 0x1000 || (rest == 0x1000 && (h & 1) != 0)) ++h;
    return static_cast<std::uint16_t>(sign | h);
  }
  // A subnormal half counts units of 2^-24; the float is m * 2^(e - 150).
  const std::uint32_t e = abs >> 23;
  const std::uint32_t shift = 126 - e;
  if (e == 0 || shift >= 25) return static_cast<std::uint16_t>(sign);
  const std::uint32_t m = (abs & 0x7FFFFF) | 0x800000;
  std::uint32_t h = m >> shift;
  const std::uint32_t rest = m & ((1U << shift) - 1);
  const std::uint32_t halfway = 1U << (shift - 1);
  if (rest > halfway || (rest == halfway && (h & 1) != 0)) ++h;
  return static_cast<std::uint16_t>(sign | h);
}

float half_to_float(std::uint16_t bits) {
  const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000) << 16;
  const std::uint32_t exponent = (bits >> 10) & 0x1F;
  std::uint32_t mantissa = bits & 0x3FF;
  if (exponent == 0x1F) return std::bit_cast<float>(sign | 0x7F800000 | (mantissa << 13));
  if (exponent != 0) {
    return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
  }
  if (mantissa == 0) return std::bit_cast<float>(sign);
  // Subnormal: normalise the mantissa into a float exponent.
  std::uint32_t e = 113;
  while ((mantissa & 0x400) == 0) {
    mantissa <<= 1;
    --e;
  }
  return std::bit_cast<float>(sign | (e << 23) | ((mantissa & 0x3FF) << 13));
}

}  // namespace pelko::engine::testkit
