#include "process_parts.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>

namespace pelko::app {
namespace {

constexpr const char* kThreadLimit = "OMP_THREAD_LIMIT";
constexpr const char* kRestartMark = "PELKO_THREAD_LIMIT_RESTART";

int stop_pipe_write = -1;

void on_signal(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!write(stop_pipe_write, &byte, 1);
  errno = saved;
}

}  // namespace

Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

std::optional<std::string> host_name() {
  std::array<char, 256> name{};
  if (gethostname(name.data(), name.size() - 1) != 0) return std::nullopt;
  return std::string(name.data());
}

void watch_stop_signals(std::function<void()> on_stop) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return;
  stop_pipe_write = ends[1];
  std::thread([read_end = ends[0], on_stop = std::move(on_stop)] {
    char byte = 0;
    for (;;) {
      const ssize_t got = read(read_end, &byte, 1);
      if (got == 1) {
        on_stop();
      } else if (got < 0 && errno == EINTR) {
        continue;
      } else {
        return;
      }
    }
  }).detach();
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void restart_with_thread_limit(char** argv) {
  // The limit is for this process only: the programs it starts (the screen-model server) keep
  // the environment they would have had.
  if (std::getenv(kRestartMark)) {
    unsetenv(kRestartMark);
    unsetenv(kThreadLimit);
    return;
  }
  if (std::getenv(kThreadLimit)) return;
  if (setenv(kThreadLimit, "1", 1) == 0 && setenv(kRestartMark, "1", 1) == 0) {
    // By its real path rather than /proc/self/exe, so that the process keeps its name.
    std::array<char, 4096> program{};
    const ssize_t length = readlink("/proc/self/exe", program.data(), program.size() - 1);
    execv(length > 0 ? program.data() : "/proc/self/exe", argv);
  }
  unsetenv(kRestartMark);
  unsetenv(kThreadLimit);
}

}  // namespace pelko::app
