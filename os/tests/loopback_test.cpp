#include "pelko/os/loopback.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

namespace pelko::os {
namespace {

using namespace std::chrono_literals;

// A peer on 127.0.0.1 that accepts one connection and runs `serve` on it, then closes it.
class Peer {
 public:
  explicit Peer(std::function<void(int)> serve) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "the test peer cannot listen";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, serve = std::move(serve)] {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      serve(fd);
      ::close(fd);
    });
  }
  ~Peer() {
    join();
    ::close(listener_);
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

void send_text(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Reads until the other side closes; what arrived.
std::string drain(int fd) {
  std::string got;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, n);
  return got;
}

TEST(Loopback, FreePortIsAUsableLoopbackPort) {
  auto port = free_loopback_port();
  ASSERT_TRUE(port.has_value()) << port.error();
  EXPECT_NE(*port, 0);
}

TEST(Loopback, RoundTrip) {
  std::string request;
  Peer peer([&](int fd) {
    char buffer[5];
    std::size_t got = 0;
    while (got < sizeof buffer) {
      const ssize_t n = ::recv(fd, buffer + got, sizeof buffer - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    request.assign(buffer, got);
    send_text(fd, "world!");
  });
  auto connection = connect_loopback(peer.port(), 3s);
  ASSERT_TRUE(connection.has_value()) << connection.error();
  ASSERT_TRUE(connection->write_all(std::string_view("hello")).has_value());
  auto reply = connection->read_to_close(100);
  ASSERT_TRUE(reply.has_value()) << reply.error().text;
  EXPECT_EQ(*reply, "world!");
  peer.join();
  EXPECT_EQ(request, "hello");
}

TEST(Loopback, ReadsUpToTheLimitAndNoMore) {
  struct Case {
    std::size_t sent;
    std::size_t limit;
    bool fits;
  };
  const Case cases[] = {
      {0, 10, true},          {10, 10, true},          {11, 10, false},
      {200000, 200000, true}, {200001, 200000, false}, {5, 0, false},
  };
  for (const Case& c : cases) {
    const std::string bytes(c.sent, 'x');
    Peer peer([&](int fd) { send_text(fd, bytes); });
    auto connection = connect_loopback(peer.port(), 3s);
    ASSERT_TRUE(connection.has_value()) << connection.error();
    auto got = connection->read_to_close(c.limit);
    if (c.fits) {
      ASSERT_TRUE(got.has_value()) << c.sent << " " << got.error().text;
      EXPECT_EQ(*got, bytes);
    } else {
      ASSERT_FALSE(got.has_value()) << c.sent;
      EXPECT_EQ(got.error().kind, ReadError::Kind::too_large) << c.sent;
    }
  }
}

TEST(Loopback, SilentPeerTimesOut) {
  Peer peer([](int fd) { drain(fd); });
  auto connection = connect_loopback(peer.port(), 50ms);
  ASSERT_TRUE(connection.has_value()) << connection.error();
  auto got = connection->read_to_close(100);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ReadError::Kind::timed_out);
  EXPECT_EQ(got.error().text, "Resource temporarily unavailable");
}

TEST(Loopback, ResetByThePeerIsAFailure) {
  Peer peer([](int fd) {
    const linger abort{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  });
  auto connection = connect_loopback(peer.port(), 3s);
  ASSERT_TRUE(connection.has_value()) << connection.error();
  peer.join();
  auto got = connection->read_to_close(100);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ReadError::Kind::failed);
  EXPECT_EQ(got.error().text, "Connection reset by peer");
}

TEST(Loopback, WritingToAClosedPeerIsAnErrorNotASignal) {
  Peer peer([](int) {});
  auto connection = connect_loopback(peer.port(), 3s);
  ASSERT_TRUE(connection.has_value()) << connection.error();
  peer.join();
  const std::string block(64 * 1024, 'x');
  std::expected<void, std::string> wrote;
  // The first writes may still land in the socket's buffer before the peer's reset arrives.
  for (int i = 0; i < 1000 && wrote.has_value(); ++i) wrote = connection->write_all(block);
  ASSERT_FALSE(wrote.has_value());
  EXPECT_TRUE(wrote.error() == "Broken pipe" || wrote.error() == "Connection reset by peer")
      << wrote.error();
}

TEST(Loopback, ClosedPortIsRefused) {
  auto port = free_loopback_port();
  ASSERT_TRUE(port.has_value()) << port.error();
  auto connection = connect_loopback(*port, 3s);
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error(), "Connection refused");
}

TEST(Loopback, AnEmptyConnectionRefusesToWork) {
  LoopbackConnection empty;
  EXPECT_FALSE(empty.write_all(std::string_view("x")).has_value());
  EXPECT_EQ(empty.read_to_close(10).error().kind, ReadError::Kind::failed);
}

}  // namespace
}  // namespace pelko::os
