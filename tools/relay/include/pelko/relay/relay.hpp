#pragma once

// A stand-in for the web application's relay and sign-in, for one user ("demo"): desktops and
// phones connect over WebSocket (plain or TLS) with a sign-in token and the relay passes binary
// messages between a PC and its phones without opening them. It also serves a small sign-in page.
// Everything runs on one thread of its own; the public calls are safe from any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pelko/base/random.hpp"

namespace pelko::relay {

// Largest message either side may send; a larger one closes its connection with 1009.
inline constexpr std::size_t kMessageCap = 4 * 1024 * 1024;

struct RelayConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0 picks a free port
  // Both given: TLS with this certificate chain and key (PEM files); neither: plain.
  std::optional<std::filesystem::path> tls_cert;
  std::optional<std::filesystem::path> tls_key;
  // The sign-in page signs in at load and opens the pairing window once.
  bool auto_pair = false;
  // Gets the text posted to /api/pad, as a JSON string. Called on the relay's thread.
  std::function<void(std::string_view json_text)> on_pad;
  // Tokens come from here.
  base::Random* random = nullptr;  // null: the system's
};

class Relay {
 public:
  // Listens and starts serving; an error text when the address or the TLS files cannot be used.
  static std::expected<std::unique_ptr<Relay>, std::string> start(RelayConfig config);
  // Stops serving, closes every connection and joins the thread.
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::uint16_t port() const;
  bool tls() const;
  // "http://host:port" or "https://host:port".
  std::string base() const;

  struct Impl;

 private:
  explicit Relay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "HOST:PORT" (an IPv6 host in brackets) split into host and port; none when malformed.
std::optional<std::pair<std::string, std::uint16_t>> parse_listen(std::string_view text);

}  // namespace pelko::relay
