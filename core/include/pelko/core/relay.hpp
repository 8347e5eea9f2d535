#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The PC's end of the relay: a WebSocket (plain or over TLS) that carries the phones' frames.
// Everything here runs on the calling thread; a connection is used by one thread at a time.
namespace pelko::core {

// A ws or wss address split into what a connection needs.
struct RelayAddress {
  bool secure = false;                // wss
  std::string host;                   // a name, an IPv4 literal or an IPv6 literal without brackets
  std::optional<std::uint16_t> port;  // as written; none means 80 (ws) or 443 (wss)
  std::string target;                 // path and query, "/" when the address has none

  bool operator==(const RelayAddress&) const = default;
};

// Parses "ws://host[:port][/path][?query]" or the wss form. Userinfo, an empty or malformed
// host, a port outside 1..65535, a fragment, or any byte outside printable ASCII gives none.
std::optional<RelayAddress> parse_relay_address(std::string_view text);

// The relay address of a PC: `base` with its first "http" turned into "ws", then
// "/api/desktop/link?role=desktop&id=" and `id` (the PC id as 16 lower-case hex digits).
std::string relay_address(std::string_view base, std::string_view id);

// A failed connect. `unauthorised` is true when the relay answered 401 or the token cannot be
// carried in a header; false for every other failure.
struct ConnectError {
  bool unauthorised = false;
};

struct RelayOptions {
  // A PEM file of certificate authorities trusted besides the system's (tests, local relays).
  std::optional<std::filesystem::path> extra_ca_file;
  // Bound on each of: resolve and TCP connect, TLS handshake, WebSocket handshake, one send.
  std::chrono::milliseconds step_limit{10'000};
  // Largest incoming message; a larger one fails the connection.
  std::size_t message_cap = 1'048'576;
};

// One open WebSocket to the relay. Move-only; dropping it closes the socket at once, without a
// closing handshake, also while a read is pending.
class RelayConnection {
 public:
  struct Impl;
  explicit RelayConnection(std::unique_ptr<Impl> impl);
  RelayConnection(RelayConnection&&) noexcept;
  RelayConnection& operator=(RelayConnection&&) noexcept;
  ~RelayConnection();

 private:
  friend struct RelayAccess;
  std::unique_ptr<Impl> impl_;
};

// Opens the relay connection of PC `id`: relay_open(relay_address(base, id), token, options).
std::expected<RelayConnection, ConnectError> relay_connect(std::string_view base,
                                                           std::string_view token,
                                                           std::string_view id,
                                                           const RelayOptions& options = {});

// Opens a WebSocket to `address` with the header Sec-WebSocket-Protocol "bearer, <token>",
// following up to 3 redirects to absolute ws/wss addresses (never from wss to ws). TLS checks
// the certificate chain and the host name. Blocks until open or failed.
std::expected<RelayConnection, ConnectError> relay_open(std::string_view address,
                                                        std::string_view token,
                                                        const RelayOptions& options = {});

// What one read gives.
struct RelayText {
  std::string text;
};
struct RelayBinary {
  std::vector<std::uint8_t> bytes;
};
struct RelayPing {};  // already answered
struct RelayPong {};
struct RelayClose {
  std::optional<std::uint16_t> code;
};
struct RelayTimedOut {};  // nothing arrived within the poll; the connection stays usable
struct RelayFailed {};    // the connection is broken; drop it
using RelayMessage = std::variant<RelayText, RelayBinary, RelayPing, RelayPong, RelayClose,
                                  RelayTimedOut, RelayFailed>;

// How long relay_read waits for data before it gives RelayTimedOut.
inline constexpr std::chrono::milliseconds kRelayReadWait{30};

// Waits up to kRelayReadWait for the next message. A message that arrives over several polls is
// kept and given whole. After RelayClose or RelayFailed every further read fails.
RelayMessage relay_read(RelayConnection& conn);

// Sends `frame` as one binary message. Without a connection the frame is dropped. A failed send,
// or one not done within the step limit, closes the connection (it becomes none).
void link_send_frame(std::optional<RelayConnection>& conn, std::vector<std::uint8_t> frame);

}  // namespace pelko::core
