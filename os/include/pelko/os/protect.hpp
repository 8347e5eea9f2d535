#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pelko::os {

// Seals bytes so that only the current user of this machine can open them again, for secrets
// kept on disk. Implementations hold no per-call state: both calls are safe from any thread.
class DataProtector {
 public:
  virtual ~DataProtector() = default;

  // The protected blob of `plain`, or the system's text saying why it could not be made. May
  // create what the protection needs (a key) on first use.
  virtual std::expected<std::vector<std::uint8_t>, std::string> protect(
      std::span<const std::uint8_t> plain) const = 0;

  // The bytes `protect` sealed into `blob` for this user, or nothing for any other blob
  // (damaged, foreign, made under another user or a lost key). Never creates anything.
  virtual std::optional<std::vector<std::uint8_t>> unprotect(
      std::span<const std::uint8_t> blob) const = 0;
};

// The system's protector for the current user, keeping what it needs in `data_folder` (the
// program's per-user data folder, which uninstall removes).
std::unique_ptr<DataProtector> user_data_protector(const std::filesystem::path& data_folder);

}  // namespace pelko::os
