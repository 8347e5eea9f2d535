#pragma once

// POSIX pieces shared by the os backends. Failures are errno values; callers turn them into the
// system's text with error_text.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace pelko::os::posix {

// The system's text for an errno value, e.g. "No such file or directory".
std::string error_text(int code);

// A file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept;
  UniqueFd& operator=(UniqueFd&& other) noexcept;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes now: 0, or errno when close reports a failure (a write that did not reach the file).
  int close();

 private:
  int fd_ = -1;
};

// Writes all of `bytes`, across partial writes and interruptions: 0 or errno.
int write_all(int fd, std::span<const std::uint8_t> bytes);

// Creates `folder` and each missing parent, new ones with mode 0700: 0 or errno (ENOTDIR when a
// part of the path is not a folder).
int make_folders(const std::filesystem::path& folder);

// Flushes a folder's entries (after a rename or link in it) to the disk: 0 or errno. An empty
// path is the current folder.
int sync_folder(const std::filesystem::path& folder);

// At most `limit` + 1 bytes of the file at `path`, so a caller sees that a file is longer than
// it may be without reading all of it; or errno.
std::expected<std::vector<std::uint8_t>, int> read_at_most(const std::filesystem::path& path,
                                                           std::size_t limit);

}  // namespace pelko::os::posix
