#pragma once

#include <array>
#include <cstdint>

namespace pelko::core {

// A paired phone's identifier, as the pairing offer draws it.
using PhoneId = std::array<std::uint8_t, 8>;
// The AES-256-GCM key a paired phone and this PC share.
using PhoneKey = std::array<std::uint8_t, 32>;
// This PC's own identifier: the first bytes of every pairing code, and the relay's name for it.
using PcId = std::array<std::uint8_t, 8>;

}  // namespace pelko::core
