#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::base {

// Base64 with the URL-safe alphabet ("-" and "_" for 62 and 63), without padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);

// Strict parse of unpadded URL-safe base64: only alphabet characters, no "=", a length that is
// not 1 more than a multiple of 4, and zero bits after the last byte; anything else is nullopt.
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

// Base64 with the standard alphabet ("+" and "/"), padded with "=" to a multiple of 4.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Strict parse of padded standard base64: a multiple of 4 characters, only alphabet characters
// before the padding, "=" only as the last one or two, and zero bits after the last byte;
// anything else (white space included) is nullopt.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace pelko::base
