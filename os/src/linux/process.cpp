#include "pelko/os/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "fd.hpp"

extern char** environ;

namespace pelko::os {

namespace {

using posix::error_text;
using posix::UniqueFd;

// Everything the child needs, made before fork: between fork and exec the child may call only
// async-signal-safe functions, so it must not allocate.
struct Prepared {
  std::string program;
  std::string folder;
  std::vector<std::string> argument_texts;
  std::vector<std::string> environment_texts;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string_view variable_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

std::expected<Prepared, std::string> prepare(const ChildSpec& spec) {
  const std::string& program = spec.program.native();
  const std::string& folder = spec.working_folder.native();
  bool nul = has_nul(program) || has_nul(folder);
  for (const std::string& argument : spec.arguments) nul = nul || has_nul(argument);
  for (const auto& [name, value] : spec.environment) {
    if (name.empty() || name.find('=') != std::string::npos) {
      return std::unexpected("A variable name must not be empty or hold \"=\": \"" + name + "\".");
    }
    nul = nul || has_nul(name) || has_nul(value);
  }
  if (nul) return std::unexpected(std::string("A NUL character cannot be passed to a program."));
  if (program.empty()) return std::unexpected(error_text(ENOENT));

  Prepared prepared;
  // Made absolute now, since the child changes its folder before exec.
  std::error_code error;
  prepared.program = std::filesystem::absolute(spec.program, error).native();
  if (error) return std::unexpected(error.message());
  prepared.folder = folder;

  prepared.argument_texts.push_back(prepared.program);
  prepared.argument_texts.insert(prepared.argument_texts.end(), spec.arguments.begin(),
                                 spec.arguments.end());

  // Overrides replace inherited variables of the same name; a name given twice takes its last
  // value.
  auto overridden = [&spec](std::string_view name, std::size_t from) {
    for (std::size_t i = from; i < spec.environment.size(); ++i) {
      if (spec.environment[i].first == name) return true;
    }
    return false;
  };
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!overridden(variable_name(text), 0)) prepared.environment_texts.emplace_back(text);
  }
  for (std::size_t i = 0; i < spec.environment.size(); ++i) {
    const auto& [name, value] = spec.environment[i];
    if (!overridden(name, i + 1)) prepared.environment_texts.push_back(name + "=" + value);
  }

  prepared.argv = pointers_to(prepared.argument_texts);
  prepared.envp = pointers_to(prepared.environment_texts);
  return prepared;
}

// A close-on-exec descriptor numbered 3 or above, so that putting /dev/null on 0-2 in the child
// never overwrites it even when the caller runs with a standard stream closed.
std::expected<UniqueFd, std::string> above_standard_streams(UniqueFd fd) {
  if (!fd.valid()) return std::unexpected(error_text(errno));
  if (fd.get() > 2) return fd;
  UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!moved.valid()) return std::unexpected(error_text(errno));
  return moved;
}

// What a start needs beside the prepared texts: /dev/null and the pipe on which the child
// reports a failure before exec. The pipe closes on exec, so an empty read means the exec worked.
struct Channels {
  UniqueFd null_device;
  UniqueFd report_read;
  UniqueFd report_write;
};

std::expected<Channels, std::string> open_channels() {
  auto null_device = above_standard_streams(UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  if (!null_device) return std::unexpected(null_device.error());
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(error_text(errno));
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  auto report_read = above_standard_streams(std::move(read_end));
  if (!report_read) return std::unexpected(report_read.error());
  auto report_write = above_standard_streams(std::move(write_end));
  if (!report_write) return std::unexpected(report_write.error());
  return Channels{std::move(*null_device), std::move(*report_read), std::move(*report_write)};
}

[[noreturn]] void report_and_exit(int report_fd, int error) {
  [[maybe_unused]] const ssize_t wrote = ::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

// Runs in the new process until exec: async-signal-safe calls only.
[[noreturn]] void exec_prepared(const Prepared& prepared, int null_fd, int report_fd) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  // Signals that cannot be changed (SIGKILL, SIGSTOP, the C library's own) refuse quietly.
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    ::sigaction(signal_number, &default_action, nullptr);
  }
  for (int stream = 0; stream <= 2; ++stream) {
    if (::dup2(null_fd, stream) < 0) report_and_exit(report_fd, errno);
  }
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) report_and_exit(report_fd, errno);
  if (!prepared.folder.empty() && ::chdir(prepared.folder.c_str()) != 0) {
    report_and_exit(report_fd, errno);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(prepared.program.c_str(), prepared.argv.data(), prepared.envp.data());
  report_and_exit(report_fd, errno);
}

// The error the child reported before exec, or 0 once exec closed the pipe.
int read_report(const UniqueFd& report_read) {
  int error = 0;
  for (;;) {
    const ssize_t got = ::read(report_read.get(), &error, sizeof error);
    if (got < 0 && errno == EINTR) continue;
    return got == static_cast<ssize_t>(sizeof error) ? error : 0;
  }
}

int reap(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Forks with every signal blocked, so that no handler of ours runs in the child before it has
// reset them; the caller's mask is back when this returns in the parent.
int fork_quietly() {
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const int pid = ::fork();
  if (pid == 0) return 0;
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = fork_error;
  return pid;
}

}  // namespace

Child::~Child() {
  if (pid_ != 0 && !status_) {
    (void)kill();
    (void)wait();
  }
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child dropped(std::move(*this));
    pid_ = std::exchange(other.pid_, 0);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

void Child::record(int raw_status) {
  if (WIFSIGNALED(raw_status)) {
    status_ = ExitStatus{.code = std::nullopt, .signal = WTERMSIG(raw_status)};
  } else {
    status_ = ExitStatus{.code = WEXITSTATUS(raw_status), .signal = std::nullopt};
  }
}

std::expected<std::optional<ExitStatus>, std::string> Child::try_wait() {
  if (status_ || pid_ == 0) return status_;
  int raw_status = 0;
  const int got = ::waitpid(pid_, &raw_status, WNOHANG);
  if (got < 0) return std::unexpected(error_text(errno));
  if (got == 0) return std::nullopt;
  record(raw_status);
  return status_;
}

std::expected<ExitStatus, std::string> Child::wait() {
  if (pid_ == 0) return std::unexpected(error_text(ECHILD));
  if (status_) return *status_;
  const int raw_status = reap(pid_);
  if (raw_status < 0) return std::unexpected(error_text(errno));
  record(raw_status);
  return *status_;
}

std::expected<void, std::string> Child::kill() {
  if (pid_ == 0 || status_) return {};
  // The group goes too, so helpers the child started do not stay behind. An unreaped child keeps
  // its id, and with it the group's, from being reused.
  if (::kill(-pid_, SIGKILL) == 0) return {};
  if (errno == ESRCH && ::kill(pid_, SIGKILL) == 0) return {};
  return std::unexpected(error_text(errno));
}

std::expected<Child, std::string> spawn(const ChildSpec& spec) {
  auto prepared = prepare(spec);
  if (!prepared) return std::unexpected(prepared.error());
  auto channels = open_channels();
  if (!channels) return std::unexpected(channels.error());
  const int parent = ::getpid();

  const int pid = fork_quietly();
  if (pid == 0) {
    const int report_fd = channels->report_write.get();
    if (spec.tied) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(report_fd, errno);
      // The spawner may have died before the line above took effect.
      if (::getppid() != parent) ::_exit(127);
    }
    if (::setpgid(0, 0) != 0) report_and_exit(report_fd, errno);
    exec_prepared(*prepared, channels->null_device.get(), report_fd);
  }
  if (pid < 0) return std::unexpected(error_text(errno));
  channels->report_write.close();
  if (const int error = read_report(channels->report_read); error != 0) {
    reap(pid);
    return std::unexpected(error_text(error));
  }
  return Child(pid);
}

std::expected<void, std::string> start_detached(const ChildSpec& spec) {
  auto prepared = prepare(spec);
  if (!prepared) return std::unexpected(prepared.error());
  auto channels = open_channels();
  if (!channels) return std::unexpected(channels.error());

  // A new session for the first child, and the program runs in its own child, which the system
  // adopts as soon as the first one exits.
  const int pid = fork_quietly();
  if (pid == 0) {
    const int report_fd = channels->report_write.get();
    if (::setsid() < 0) report_and_exit(report_fd, errno);
    const int grandchild = ::_Fork();
    if (grandchild < 0) report_and_exit(report_fd, errno);
    if (grandchild > 0) ::_exit(0);
    exec_prepared(*prepared, channels->null_device.get(), report_fd);
  }
  if (pid < 0) return std::unexpected(error_text(errno));
  channels->report_write.close();
  const int error = read_report(channels->report_read);
  reap(pid);
  if (error != 0) return std::unexpected(error_text(error));
  return {};
}

Launcher& system_launcher() {
  class SystemLauncher final : public Launcher {
   public:
    std::expected<void, std::string> start_detached(const ChildSpec& spec) override {
      return os::start_detached(spec);
    }
  };
  static SystemLauncher launcher;
  return launcher;
}

}  // namespace pelko::os
