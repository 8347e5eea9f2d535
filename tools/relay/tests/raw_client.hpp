#pragma once

// A client of the relay's own for tests: HTTP requests and WebSocket upgrades written by hand,
// plain or TLS, with a receive time-out so a broken relay fails a test instead of hanging it.

#include <sys/socket.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace pelko::relay::test_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

struct HttpAnswer {
  unsigned status = 0;
  std::string body;
  http::fields fields;
};

// Shuts a socket down once `limit` has passed, which ends any read blocked on it (Asio retries a
// read that a socket receive time-out ended, so that option would not do). Stopped when dropped.
class Watchdog {
 public:
  Watchdog(int fd, std::chrono::seconds limit)
      : thread_([this, fd, limit] {
          std::unique_lock lock(mutex_);
          if (!done_.wait_for(lock, limit, [this] { return finished_; })) ::shutdown(fd, SHUT_RDWR);
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    done_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread thread_;  // last: it starts once the members it uses exist
};

// One socket to the relay, plain or TLS, with a watchdog so a broken relay fails the test instead
// of hanging it. The watchdog is a member, so a handshake that throws still stops it.
class RawClient {
 public:
  RawClient(std::uint16_t port, const std::filesystem::path* ca)
      : tls_ctx_(ssl::context::tls_client) {
    tcp::socket socket(io_);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    watchdog_.emplace(socket.native_handle(), std::chrono::seconds(10));
    if (ca) {
      tls_ctx_.load_verify_file(ca->string());
      tls_.emplace(std::move(socket), tls_ctx_);
      tls_->set_verify_mode(ssl::verify_peer);
      tls_->handshake(ssl::stream_base::client);
    } else {
      plain_.emplace(std::move(socket));
    }
  }

  template <class F>
  decltype(auto) with(F&& f) {
    if (tls_) return f(*tls_);
    return f(*plain_);
  }

  HttpAnswer call(http::request<http::string_body> request) {
    request.set(http::field::host, "127.0.0.1");
    request.prepare_payload();
    return with([&](auto& stream) {
      http::write(stream, request);
      beast::flat_buffer buffer;
      http::response_parser<http::string_body> parser;
      beast::error_code error;
      http::read(stream, buffer, parser, error);
      const auto& answer = parser.get();
      return HttpAnswer{answer.result_int(), answer.body(), answer.base()};
    });
  }

  // Upgrades, announces one binary message of `size` bytes but sends only its first 8, and gives
  // the code of the first close frame the relay sends back.
  std::optional<std::uint16_t> oversize(http::request<http::string_body> request,
                                        std::uint64_t size) {
    request.set(http::field::host, "127.0.0.1");
    return with([&](auto& stream) -> std::optional<std::uint16_t> {
      http::write(stream, request);
      beast::flat_buffer buffer;
      http::response_parser<http::empty_body> parser;
      beast::error_code error;
      http::read_header(stream, buffer, parser, error);
      if (error || parser.get().result_int() != 101) return std::nullopt;
      Bytes frame = {0x82, 0x80 | 127};  // masked, 64-bit length
      for (int shift = 56; shift >= 0; shift -= 8)
        frame.push_back(static_cast<std::uint8_t>(size >> shift));
      frame.insert(frame.end(), 4 + 8, 0);  // a zero mask and 8 payload bytes
      asio::write(stream, asio::buffer(frame), error);
      std::string got(static_cast<const char*>(buffer.cdata().data()), buffer.size());
      for (std::size_t at = 0;;) {
        // Server frames are unmasked: opcode, length (7, 16 or 64 bits), payload.
        auto need = [&](std::size_t n) {
          std::array<char, 4096> chunk;
          while (got.size() < at + n) {
            const std::size_t read = stream.read_some(asio::buffer(chunk), error);
            if (error) return false;
            got.append(chunk.data(), read);
          }
          return true;
        };
        if (!need(2)) return std::nullopt;
        const auto opcode = static_cast<std::uint8_t>(got[at]) & 0x0f;
        std::uint64_t length = static_cast<std::uint8_t>(got[at + 1]) & 0x7f;
        std::size_t head = 2;
        if (length >= 126) {
          const std::size_t extra = length == 126 ? 2 : 8;
          if (!need(2 + extra)) return std::nullopt;
          length = 0;
          for (std::size_t i = 0; i < extra; ++i)
            length = length << 8 | static_cast<std::uint8_t>(got[at + 2 + i]);
          head += extra;
        }
        if (length > 125 * 1024 || !need(head + length)) return std::nullopt;
        if (opcode == 8) {
          if (length < 2) return std::nullopt;
          return static_cast<std::uint16_t>(static_cast<std::uint8_t>(got[at + head]) << 8 |
                                            static_cast<std::uint8_t>(got[at + head + 1]));
        }
        at += head + length;
      }
    });
  }

  // Writes `bytes`, ends the sending side and reads whatever comes until the relay closes.
  std::string exchange(std::span<const std::uint8_t> bytes) {
    auto& socket = plain_.value();
    beast::error_code error;
    asio::write(socket, asio::buffer(bytes.data(), bytes.size()), error);
    socket.shutdown(tcp::socket::shutdown_send, error);
    std::string got;
    std::array<char, 4096> chunk;
    for (;;) {
      const std::size_t n = socket.read_some(asio::buffer(chunk), error);
      got.append(chunk.data(), n);
      if (error) return got;
    }
  }

 private:
  asio::io_context io_;
  ssl::context tls_ctx_;
  std::optional<tcp::socket> plain_;
  std::optional<ssl::stream<tcp::socket>> tls_;
  std::optional<Watchdog> watchdog_;  // last: stopped before the socket closes
};

inline http::request<http::string_body> upgrade_request(std::string_view target,
                                                        std::optional<std::string> protocol) {
  http::request<http::string_body> request{http::verb::get, target, 11};
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::connection, "Upgrade");
  request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  request.set(http::field::sec_websocket_version, "13");
  if (protocol) request.set(http::field::sec_websocket_protocol, *protocol);
  return request;
}

// A new sign-in token from the relay on `port`; empty when it gave none.
inline std::string sign_in(std::uint16_t port, const std::filesystem::path* ca) {
  const auto answer = RawClient(port, ca).call(
      http::request<http::string_body>{http::verb::post, "/api/sign-in", 11});
  const auto json = nlohmann::json::parse(answer.body, nullptr, false);
  if (!json.is_object() || !json.contains("token") || !json["token"].is_string()) return {};
  return json["token"].get<std::string>();
}

}  // namespace pelko::relay::test_client
