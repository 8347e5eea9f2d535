#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "pelko/os/fakes/call_log.hpp"
#include "pelko/os/file_steps.hpp"
#include "pelko/os/folders.hpp"

namespace pelko::os::fakes {

// Files and folders in memory. Each step is logged as "<step> <path> [<path or mode>]" (read,
// create_folders, write with the mode in octal, rename, remove, remove_all) and fails when its
// plan says so, before it changes anything. Safe from any thread.
class FakeFileSteps final : public FileSteps {
 public:
  struct File {
    std::vector<std::uint8_t> bytes;
    unsigned mode = 0644;
  };

  explicit FakeFileSteps(CallLog* log = nullptr) : log_(log) {}

  FailurePlan<FileError>& failures() { return failures_; }
  // Puts a file (and its folders) in place without logging.
  void put(const std::filesystem::path& path, std::vector<std::uint8_t> bytes,
           unsigned mode = 0644);
  void put_folder(const std::filesystem::path& folder);
  std::optional<File> file(const std::filesystem::path& path) const;
  bool has_folder(const std::filesystem::path& folder) const;

  std::expected<std::vector<std::uint8_t>, FileError> read(const std::filesystem::path& path,
                                                           std::size_t max_bytes) override;
  std::expected<void, FileError> create_folders(const std::filesystem::path& folder) override;
  std::expected<void, FileError> write(const std::filesystem::path& path,
                                       std::span<const std::uint8_t> bytes, unsigned mode) override;
  std::expected<void, FileError> rename(const std::filesystem::path& from,
                                        const std::filesystem::path& to) override;
  std::expected<void, FileError> remove(const std::filesystem::path& path) override;
  std::expected<void, FileError> remove_all(const std::filesystem::path& path) override;
  bool exists(const std::filesystem::path& path) override;

 private:
  std::optional<FileError> step(std::string call, std::string_view operation);
  bool exists_locked(const std::filesystem::path& path) const;

  CallLog* log_;
  FailurePlan<FileError> failures_;
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, File> files_;
  std::set<std::filesystem::path> folders_;
};

// Folders of fixed values. canonical() follows `links` (a path, or a folder it starts with, to
// what it stands for), normalises, and fails for a path that `files` does not hold as a file.
struct FakeFolders final : public Folders {
  std::optional<std::filesystem::path> local;
  std::optional<std::filesystem::path> roaming;
  std::filesystem::path temporary = "/tmp";
  std::expected<std::filesystem::path, std::string> running = std::filesystem::path("/run/prog");
  std::map<std::filesystem::path, std::filesystem::path> links;
  FakeFileSteps* files = nullptr;

  std::optional<std::filesystem::path> local_folder() const override { return local; }
  std::optional<std::filesystem::path> roaming_folder() const override { return roaming; }
  std::filesystem::path temporary_folder() const override { return temporary; }
  std::expected<std::filesystem::path, std::string> running_program() const override {
    return running;
  }
  std::expected<std::filesystem::path, std::string> canonical(
      const std::filesystem::path& path) const override;
};

}  // namespace pelko::os::fakes
