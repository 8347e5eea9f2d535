#include "pelko/os/file_steps.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "fd.hpp"

namespace pelko::os {
namespace {

FileError error_of(int code) {
  return FileError{.text = posix::error_text(code), .missing = code == ENOENT};
}

std::expected<void, FileError> done_or(int code) {
  if (code == 0) return {};
  return std::unexpected(error_of(code));
}

class SystemFileSteps final : public FileSteps {
 public:
  std::expected<std::vector<std::uint8_t>, FileError> read(const std::filesystem::path& path,
                                                           std::size_t max_bytes) override {
    auto bytes = posix::read_at_most(path, max_bytes);
    if (!bytes) return std::unexpected(error_of(bytes.error()));
    if (bytes->size() > max_bytes) return std::unexpected(error_of(EFBIG));
    return std::move(*bytes);
  }

  std::expected<void, FileError> create_folders(const std::filesystem::path& folder) override {
    return done_or(posix::make_folders(folder));
  }

  std::expected<void, FileError> write(const std::filesystem::path& path,
                                       std::span<const std::uint8_t> bytes,
                                       unsigned mode) override {
    posix::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid()) return done_or(errno);
    // Set on the open file, so an existing file gets the mode too and the umask plays no part.
    if (::fchmod(fd.get(), static_cast<mode_t>(mode & 07777)) != 0) return done_or(errno);
    if (const int error = posix::write_all(fd.get(), bytes); error != 0) return done_or(error);
    if (::fsync(fd.get()) != 0) return done_or(errno);
    return done_or(fd.close());
  }

  std::expected<void, FileError> rename(const std::filesystem::path& from,
                                        const std::filesystem::path& to) override {
    if (std::rename(from.c_str(), to.c_str()) != 0) return done_or(errno);
    return done_or(posix::sync_folder(to.parent_path()));
  }

  std::expected<void, FileError> remove(const std::filesystem::path& path) override {
    return done_or(::remove(path.c_str()) == 0 ? 0 : errno);
  }

  std::expected<void, FileError> remove_all(const std::filesystem::path& path) override {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return done_or(errno);
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (!error) return {};
    return std::unexpected(FileError{.text = error.message(),
                                     .missing = error == std::errc::no_such_file_or_directory});
  }

  bool exists(const std::filesystem::path& path) override {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
  }
};

}  // namespace

FileSteps& system_file_steps() {
  static SystemFileSteps steps;
  return steps;
}

}  // namespace pelko::os
