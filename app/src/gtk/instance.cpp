#include "instance.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pelko/base/log.hpp"
#include "pelko/core/names.hpp"
#include "requests.hpp"

namespace pelko::app::gtk {
namespace {

constexpr int kAnswerSeconds = 5;

void set_timeout(int fd, int seconds) {
  const timeval limit{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads until the peer ends its side; nothing past `cap` bytes or on an error.
std::optional<std::string> read_all(int fd, std::size_t cap) {
  std::string bytes;
  char chunk[4096];
  for (;;) {
    const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return bytes;
    bytes.append(chunk, static_cast<std::size_t>(got));
    if (bytes.size() > cap) return std::nullopt;
  }
}

std::optional<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

std::string errno_text() { return std::strerror(errno); }

}  // namespace

std::expected<std::string, std::string> instance_folder(const std::string& runtime_dir) {
  if (!runtime_dir.empty()) return runtime_dir;
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0') {
    return std::string(xdg);
  }
  const std::string folder = "/tmp/" + std::string(core::names::kIdentifier) + "-" +
                             std::to_string(static_cast<unsigned long>(getuid()));
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected("cannot make " + folder + ": " + errno_text());
  }
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0) return std::unexpected("cannot read " + folder);
  if (!S_ISDIR(info.st_mode) || info.st_uid != getuid() || (info.st_mode & 077) != 0) {
    return std::unexpected(folder + " is not a private folder of this user");
  }
  return folder;
}

SocketInstance::SocketInstance(MainQueue& queue, std::string runtime_dir)
    : queue_(queue), runtime_dir_(std::move(runtime_dir)) {}

SocketInstance::~SocketInstance() {
  if (listener_ >= 0) {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    close(listener_);
    unlink(path_.c_str());
  }
}

std::expected<InstanceClaim, std::string> SocketInstance::claim(
    const std::vector<std::string>& args, std::string_view cwd, SecondStartHandler handler) {
  if (listener_ >= 0) return std::unexpected("the instance is already claimed");
  const auto folder = instance_folder(runtime_dir_);
  if (!folder) return std::unexpected(folder.error());
  const std::string path = *folder + "/" + std::string(core::names::kIdentifier) + ".sock";
  const std::optional<sockaddr_un> address = socket_address(path);
  if (!address) return std::unexpected("the instance socket's path is too long");
  const auto* raw = reinterpret_cast<const sockaddr*>(&*address);

  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected("no socket: " + errno_text());
    if (connect(fd, raw, sizeof *address) == 0) {
      // Another instance listens: hand it this start and wait for its word.
      set_timeout(fd, kAnswerSeconds);
      const bool sent = send_all(fd, write_instance_message({args, std::string(cwd)})) &&
                        shutdown(fd, SHUT_WR) == 0;
      const std::optional<std::string> ack = sent ? read_all(fd, 16) : std::nullopt;
      close(fd);
      if (ack == "ok") return InstanceClaim::handed_over;
      return std::unexpected("the running instance did not answer");
    }
    const int failure = errno;
    if (failure == ECONNREFUSED) unlink(path.c_str());  // left by an instance that ended
    if (bind(fd, raw, sizeof *address) == 0 && listen(fd, 8) == 0) {
      chmod(path.c_str(), 0600);
      listener_ = fd;
      path_ = path;
      acceptor_ = std::thread(
          [this, handler = std::move(handler)]() mutable { serve(std::move(handler)); });
      return InstanceClaim::first;
    }
    close(fd);
  }
  return std::unexpected("cannot take the instance socket " + path + ": " + errno_text());
}

void SocketInstance::serve(SecondStartHandler handler) {
  const auto log = base::logger("app::instance");
  while (!stopping_) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != getuid()) {
      log->warn("a start of another user was refused");
      close(fd);
      continue;
    }
    set_timeout(fd, kAnswerSeconds);
    const std::optional<std::string> bytes = read_all(fd, kInstanceMessageCap);
    std::optional<SecondStart> start =
        bytes ? read_instance_message(*bytes) : std::optional<SecondStart>{};
    if (!start) {
      log->warn("an unreadable message on the instance socket was ignored");
      close(fd);
      continue;
    }
    const bool queued = queue_.post([handler, start = std::move(*start)]() mutable {
      handler(std::move(start.args), std::move(start.cwd));
    });
    if (queued) send_all(fd, "ok");
    close(fd);
  }
}

}  // namespace pelko::app::gtk
