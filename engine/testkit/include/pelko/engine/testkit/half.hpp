#pragma once

#include <cstdint>

namespace pelko::engine::testkit {

// IEEE half precision, converted in software: round to nearest even, with subnormals, infinities
// and NaN (a NaN stays a quiet NaN of the same sign).
std::uint16_t float_to_half(float value);
float half_to_float(std::uint16_t bits);

}  // namespace pelko::engine::testkit
