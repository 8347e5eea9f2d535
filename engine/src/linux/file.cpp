// Linux backend of the positioned file layer: open, pread, pwrite, fstat and ftruncate.
#include "pelko/engine/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "pelko/engine/fault.hpp"

namespace pelko::engine {
namespace {

[[noreturn]] void fail_with_errno(const std::string& what) {
  engine_fail(what + ": " + std::generic_category().message(errno));
}

// Handles start at 0, so negative means closed or moved from: both move operations leave −1
// behind. Every read, write, size query and truncation passes through here first.
int descriptor(std::intptr_t handle) {
  if (handle < 0) engine_fail("file: not open");
  return static_cast<int>(handle);
}

off_t file_offset(std::uint64_t offset, std::size_t length) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  // The sum offset + length is never formed, so it cannot wrap, and the first test keeps the
  // subtraction from going below zero. An offset of kMax passes with length 0 and fails with
  // length 1.
  if (offset > kMax || length > kMax - offset) engine_fail("file: offset out of range");
  return static_cast<off_t>(offset);
}

}  // namespace

PositionedFile::PositionedFile(PositionedFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)) {}

PositionedFile& PositionedFile::operator=(PositionedFile&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far would leak if it were merely overwritten. Without the
    // self-assignment test, this would close the very descriptor the object is meant to keep.
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

PositionedFile::~PositionedFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

PositionedFile PositionedFile::open(const std::filesystem::path& path, FileAccess access) {
  // Write access also allows reading, creates a missing file and keeps the contents of an existing
  // one, since O_TRUNC is not set.
  const int flags = access == FileAccess::kRead ? O_RDONLY : O_RDWR | O_CREAT;
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail_with_errno("could not open " + path.string());
  return PositionedFile(fd);
}

std::size_t PositionedFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  const int fd = descriptor(handle_);
  const off_t at = file_offset(offset, out.size());
  for (;;) {
    const ssize_t got = ::pread(fd, out.data(), out.size(), at);
    // May be fewer bytes than asked for, and 0 at the end of the file; the caller has to continue
    // from there.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) fail_with_errno("file read");
  }
}

std::size_t PositionedFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  const int fd = descriptor(handle_);
  const off_t at = file_offset(offset, bytes.size());
  for (;;) {
    const ssize_t put = ::pwrite(fd, bytes.data(), bytes.size(), at);
    // A short write is returned as it is, not retried.
    if (put >= 0) return static_cast<std::size_t>(put);
    if (errno != EINTR) fail_with_errno("file write");
  }
}

std::uint64_t PositionedFile::size() const {
  struct stat info {};
  if (::fstat(descriptor(handle_), &info) != 0) fail_with_errno("file size");
  return static_cast<std::uint64_t>(info.st_size);
}

void PositionedFile::truncate(std::uint64_t size) {
  const int fd = descriptor(handle_);
  // Length 0 reduces the check to whether size itself fits off_t.
  const off_t length = file_offset(size, 0);
  int result = 0;
  do {
    result = ::ftruncate(fd, length);
  } while (result != 0 && errno == EINTR);
  if (result != 0) fail_with_errno("file truncate");
}

}  // namespace pelko::engine
