#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

// Single file operations whose failures a caller may retry. Errors are the system's texts.
namespace pelko::os {

struct FileError {
  std::string text;
  // The path, or a folder on the way to it, does not exist.
  bool missing = false;

  bool operator==(const FileError&) const = default;
};

class FileSteps {
 public:
  virtual ~FileSteps() = default;
  // The whole file; more than `max_bytes` is an error.
  virtual std::expected<std::vector<std::uint8_t>, FileError> read(
      const std::filesystem::path& path, std::size_t max_bytes) = 0;
  // Creates `folder` and each missing parent (new ones owner-only); existing ones stay as they are.
  virtual std::expected<void, FileError> create_folders(const std::filesystem::path& folder) = 0;
  // Makes `bytes` the whole content of `path` (created or truncated) with the permission bits
  // `mode`, on the disk before it returns.
  virtual std::expected<void, FileError> write(const std::filesystem::path& path,
                                               std::span<const std::uint8_t> bytes,
                                               unsigned mode) = 0;
  // Renames `from` over `to`, replacing a file there, in a way that survives a crash.
  virtual std::expected<void, FileError> rename(const std::filesystem::path& from,
                                                const std::filesystem::path& to) = 0;
  // Removes one file (or empty folder).
  virtual std::expected<void, FileError> remove(const std::filesystem::path& path) = 0;
  // Removes a folder with everything in it; a path that does not exist is `missing`.
  virtual std::expected<void, FileError> remove_all(const std::filesystem::path& path) = 0;
  // Whether anything exists at `path`.
  virtual bool exists(const std::filesystem::path& path) = 0;
};

// The real file system. Safe from any thread.
FileSteps& system_file_steps();

}  // namespace pelko::os
