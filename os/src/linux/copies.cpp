#include "pelko/os/copies.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "fd.hpp"

namespace pelko::os {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";
// A status file is a few kilobytes; more is not a status file.
constexpr std::size_t kMaxStatusBytes = 64 * 1024;

std::optional<int> process_id(std::string_view name) {
  int pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (error != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

std::optional<unsigned> real_uid_of(const std::string& folder) {
  auto bytes = posix::read_at_most(folder + "/status", kMaxStatusBytes);
  if (!bytes || bytes->size() > kMaxStatusBytes) return std::nullopt;
  return parse_status_real_uid(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

// The file name of the process's program, as it was named when started even if since replaced.
std::optional<std::string> program_file_name(const std::string& folder) {
  std::error_code error;
  std::string program = std::filesystem::read_symlink(folder + "/exe", error).native();
  if (error) return std::nullopt;
  if (program.ends_with(kDeletedSuffix)) program.resize(program.size() - kDeletedSuffix.size());
  return std::filesystem::path(program).filename().native();
}

// Through the system calls: the C library's declarations of these lack C linkage here.
int open_process(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
void kill_process(int handle) { ::syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0); }

class SystemProgramCopies final : public ProgramCopies {
 public:
  void end_others(std::string_view file_name) override {
    const int own = ::getpid();
    const unsigned uid = ::getuid();
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
         it.increment(error)) {
      const std::optional<int> pid = process_id(it->path().filename().native());
      if (!pid || *pid == own) continue;
      // Held from before the checks to the signal: a kill that lands proves the process lived
      // through the checks, so its id was never handed to another one meanwhile.
      posix::UniqueFd handle(open_process(*pid));
      if (!handle.valid()) continue;
      const std::string folder = "/proc/" + std::to_string(*pid);
      if (real_uid_of(folder) != uid) continue;
      if (program_file_name(folder) != file_name) continue;
      kill_process(handle.get());
    }
  }
};

}  // namespace

std::optional<unsigned> parse_status_real_uid(std::string_view status) {
  constexpr std::string_view kLabel = "Uid:";
  std::size_t line = 0;
  while (line < status.size()) {
    const std::size_t line_end = std::min(status.find('\n', line), status.size());
    const std::string_view text = status.substr(line, line_end - line);
    if (text.starts_with(kLabel)) {
      std::string_view rest = text.substr(kLabel.size());
      const std::size_t digits = rest.find_first_not_of(" \t");
      if (digits == std::string_view::npos) return std::nullopt;
      rest = rest.substr(digits);
      std::uint32_t uid = 0;
      const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), uid);
      if (error != std::errc() || end == rest.data()) return std::nullopt;
      if (end != rest.data() + rest.size() && *end != ' ' && *end != '\t') return std::nullopt;
      return uid;
    }
    line = line_end + 1;
  }
  return std::nullopt;
}

ProgramCopies& system_program_copies() {
  static SystemProgramCopies copies;
  return copies;
}

}  // namespace pelko::os
