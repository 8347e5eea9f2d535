#include "pelko/os/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "fd.hpp"

namespace pelko::os {

namespace {

using posix::error_text;
using posix::UniqueFd;

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// SO_RCVTIMEO takes 0 as "wait for ever", so the shortest wait is 1 ms.
timeval receive_wait(std::chrono::milliseconds timeout) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  const auto capped = std::clamp(
      timeout, std::chrono::milliseconds(1),
      duration_cast<std::chrono::milliseconds>(seconds(std::numeric_limits<std::int32_t>::max())));
  const auto whole = duration_cast<seconds>(capped);
  timeval wait{};
  wait.tv_sec = static_cast<time_t>(whole.count());
  wait.tv_usec = static_cast<suseconds_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(capped - whole).count());
  return wait;
}

// A connect interrupted by a signal goes on in the background; this waits for its outcome.
int finish_interrupted_connect(int fd) {
  pollfd waiting{.fd = fd, .events = POLLOUT, .revents = 0};
  while (::poll(&waiting, 1, -1) < 0) {
    if (errno != EINTR) return errno;
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

}  // namespace

std::expected<std::uint16_t, std::string> free_loopback_port() {
  const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(error_text(errno));
  sockaddr_in address = loopback_address(0);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(error_text(errno));
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(error_text(errno));
  }
  return ntohs(address.sin_port);
}

std::expected<LoopbackConnection, std::string> connect_loopback(
    std::uint16_t port, std::chrono::milliseconds receive_timeout) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(error_text(errno));
  const timeval wait = receive_wait(receive_timeout);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
    return std::unexpected(error_text(errno));
  }
  const sockaddr_in address = loopback_address(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno == EINTR ? finish_interrupted_connect(fd.get()) : errno;
    if (error != 0) return std::unexpected(error_text(error));
  }
  return LoopbackConnection(fd.release());
}

LoopbackConnection::~LoopbackConnection() { UniqueFd closing(fd_); }

LoopbackConnection::LoopbackConnection(LoopbackConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

LoopbackConnection& LoopbackConnection::operator=(LoopbackConnection&& other) noexcept {
  if (this != &other) {
    UniqueFd closing(std::exchange(fd_, std::exchange(other.fd_, -1)));
  }
  return *this;
}

std::expected<void, std::string> LoopbackConnection::write_all(
    std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return std::unexpected(error_text(EBADF));
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a closed peer is EPIPE here rather than a SIGPIPE that ends the program.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error_text(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(sent));
  }
  return {};
}

std::expected<void, std::string> LoopbackConnection::write_all(std::string_view bytes) {
  return write_all(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::string, ReadError> LoopbackConnection::read_to_close(std::size_t limit) {
  if (fd_ < 0) return std::unexpected(ReadError{ReadError::Kind::failed, error_text(EBADF)});
  constexpr std::size_t kChunk = 64 * 1024;
  std::string bytes;
  for (;;) {
    // One byte past the limit is asked for, so a peer that sends exactly `limit` bytes and then
    // closes is told apart from one that sends more.
    const std::size_t left = limit - std::min(limit, bytes.size());
    const std::size_t room = left == std::numeric_limits<std::size_t>::max() ? left : left + 1;
    const std::size_t used = bytes.size();
    bytes.resize(used + std::min(kChunk, room));
    const ssize_t got = ::recv(fd_, bytes.data() + used, bytes.size() - used, 0);
    if (got < 0) {
      const int error = errno;
      bytes.resize(used);
      if (error == EINTR) continue;
      const bool timed_out = error == EAGAIN || error == EWOULDBLOCK;
      return std::unexpected(ReadError{
          timed_out ? ReadError::Kind::timed_out : ReadError::Kind::failed, error_text(error)});
    }
    bytes.resize(used + static_cast<std::size_t>(got));
    if (got == 0) return bytes;
    if (bytes.size() > limit) {
      return std::unexpected(ReadError{ReadError::Kind::too_large,
                                       "More than " + std::to_string(limit) + " bytes arrived."});
    }
  }
}

}  // namespace pelko::os
