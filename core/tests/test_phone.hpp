#pragma once

// The phone's side of the sealed frames as tests play it, on OpenSSL's EVP calls of its own so
// that the PC's sealing is checked against an independent one.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "pelko/core/ids.hpp"

namespace pelko::core::testphone {

using Nonce = std::array<std::uint8_t, 12>;

// id | nonce | AES-256-GCM of kind and payload | tag, with `direction` and the id as
// additional data ("P" is what a real phone uses).
std::vector<std::uint8_t> phone_seal(const PhoneKey& key, const PhoneId& id, std::uint8_t kind,
                                     std::span<const std::uint8_t> payload, const Nonce& nonce,
                                     std::uint8_t direction = 'P');
std::vector<std::uint8_t> phone_seal_text(const PhoneKey& key, const PhoneId& id,
                                          std::string_view text, const Nonce& nonce = {});

// Opens a frame the PC sealed for the phone ("D" and the frame's id): kind byte and payload.
std::optional<std::vector<std::uint8_t>> phone_open(const PhoneKey& key,
                                                    std::span<const std::uint8_t> frame);

}  // namespace pelko::core::testphone
