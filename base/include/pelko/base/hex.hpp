#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::base {

// Lower-case hex text of bytes, two digits per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// Strict parse of hex text: an even number of digits, either case; anything else is nullopt.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace pelko::base
