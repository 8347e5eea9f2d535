#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

// Plain TCP on the loopback interface (127.0.0.1), for talking to local helper servers. Errors are
// the system's texts.
namespace pelko::os {

// A port that was free a moment ago: 127.0.0.1:0 is bound, its port read and the socket closed.
std::expected<std::uint16_t, std::string> free_loopback_port();

struct ReadError {
  enum class Kind {
    timed_out,  // nothing arrived within the receive time-out
    too_large,  // the peer sent more than the limit
    failed,     // any other failure
  };
  Kind kind;
  std::string text;
};

// One connection to 127.0.0.1. Owned by one thread at a time; closed when dropped.
class LoopbackConnection {
 public:
  LoopbackConnection() = default;
  ~LoopbackConnection();
  LoopbackConnection(LoopbackConnection&& other) noexcept;
  LoopbackConnection& operator=(LoopbackConnection&& other) noexcept;

  // Sends every byte. A peer that has closed is an error, never a signal that ends the program.
  std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes);
  std::expected<void, std::string> write_all(std::string_view bytes);
  // Everything the peer sends until it closes, at most `limit` bytes. Each receive waits at most
  // the connection's receive time-out.
  std::expected<std::string, ReadError> read_to_close(std::size_t limit);

 private:
  friend std::expected<LoopbackConnection, std::string> connect_loopback(
      std::uint16_t port, std::chrono::milliseconds receive_timeout);
  explicit LoopbackConnection(int fd) : fd_(fd) {}

  int fd_ = -1;
};

// Connects to 127.0.0.1:`port` (no time-out of its own: the loopback answers at once). Each
// later receive waits at most `receive_timeout`, which counts as at least 1 ms.
std::expected<LoopbackConnection, std::string> connect_loopback(
    std::uint16_t port, std::chrono::milliseconds receive_timeout);

}  // namespace pelko::os
