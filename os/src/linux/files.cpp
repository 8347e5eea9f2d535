#include "pelko/os/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "fd.hpp"

namespace pelko::os {
namespace {

std::expected<void, std::string> done_or(int error) {
  if (error == 0) return {};
  return std::unexpected(posix::error_text(error));
}

}  // namespace

std::expected<void, std::string> make_private_folders(const std::filesystem::path& folder) {
  return done_or(posix::make_folders(folder));
}

std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                    std::span<const std::uint8_t> bytes) {
  posix::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return done_or(errno);
  // An existing file keeps its mode through O_CREAT; set it as a new one would have it.
  if (::fchmod(fd.get(), 0600) != 0) return done_or(errno);
  if (const int error = posix::write_all(fd.get(), bytes); error != 0) return done_or(error);
  if (::fsync(fd.get()) != 0) return done_or(errno);
  return done_or(fd.close());
}

std::expected<void, std::string> replace_file(const std::filesystem::path& from,
                                              const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return done_or(errno);
  return done_or(posix::sync_folder(to.parent_path()));
}

std::optional<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path,
                                                   std::size_t max_bytes) {
  auto bytes = posix::read_at_most(path, max_bytes);
  if (!bytes || bytes->size() > max_bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace pelko::os
