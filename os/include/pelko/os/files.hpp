#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Files only their owner may read, written so that a crash never leaves a half-written file in
// place. Errors are the system's texts.
namespace pelko::os {

// Creates `folder` and each missing parent; the folders made here are owner-only (0700).
// Existing folders are left as they are.
std::expected<void, std::string> make_private_folders(const std::filesystem::path& folder);

// Makes `bytes` the whole content of `path`, created or truncated, owner-only (0600, also set
// on an existing file), and on the disk before it returns. The folder must exist.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                    std::span<const std::uint8_t> bytes);

// Renames `from` over `to`, replacing an existing file, and then flushes the folder of `to` so
// that the rename survives a crash. Both must be in the same folder.
std::expected<void, std::string> replace_file(const std::filesystem::path& from,
                                              const std::filesystem::path& to);

// The whole content of `path`; nothing when it is missing, cannot be read or holds more than
// `max_bytes`.
std::optional<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path,
                                                   std::size_t max_bytes);

}  // namespace pelko::os
