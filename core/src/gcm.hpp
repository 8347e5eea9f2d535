#pragma once

// AES-256-GCM with 96-bit nonces and 128-bit tags, on OpenSSL. Every call sets up a fresh
// context and key schedule; nothing is cached.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pelko::core {

inline constexpr std::size_t kGcmKeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// Appends the ciphertext of `plaintext` and then its tag to `out`. Throws std::runtime_error
// only when OpenSSL itself fails (out of memory).
void gcm_seal(std::span<const std::uint8_t, kGcmKeySize> key,
              std::span<const std::uint8_t, kGcmNonceSize> nonce,
              std::span<const std::uint8_t> additional, std::span<const std::uint8_t> plaintext,
              std::vector<std::uint8_t>& out);

// The plaintext of `sealed` (ciphertext followed by the tag); nullopt when it is shorter than
// a tag or the tag does not match.
std::optional<std::vector<std::uint8_t>> gcm_open(
    std::span<const std::uint8_t, kGcmKeySize> key,
    std::span<const std::uint8_t, kGcmNonceSize> nonce, std::span<const std::uint8_t> additional,
    std::span<const std::uint8_t> sealed);

}  // namespace pelko::core
