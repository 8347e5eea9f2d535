#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "pelko/base/random.hpp"
#include "pelko/os/protect.hpp"

namespace pelko::os {

// Protection under a 32-byte random key in a file only the user can read: AES-256-GCM with a
// random nonce for every blob. The key is read for every call, so a key that another process
// made or replaced is used at once.
class KeyFileProtector final : public DataProtector {
 public:
  // Bytes that open every blob, also its additional data: they name the format.
  static constexpr std::string_view kBlobTag = "PKF1";
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;
  static constexpr std::size_t kKeySize = 32;

  // `random` gives the key and the nonces; it must outlive the protector.
  explicit KeyFileProtector(std::filesystem::path key_path,
                            base::Random& random = base::system_random());

  // Makes the key when it is absent or not exactly 32 bytes: the folders owner-only, the key
  // owner-only and on the disk before it is put in place. An absent key is put in place only
  // if it is still absent, so when two makers race both use the one that got there first.
  std::expected<std::vector<std::uint8_t>, std::string> protect(
      std::span<const std::uint8_t> plain) const override;

  // Nothing when the key is absent, unreadable or not 32 bytes.
  std::optional<std::vector<std::uint8_t>> unprotect(
      std::span<const std::uint8_t> blob) const override;

 private:
  std::filesystem::path key_path_;
  base::Random& random_;
};

}  // namespace pelko::os
