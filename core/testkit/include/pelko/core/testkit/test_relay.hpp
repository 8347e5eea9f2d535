#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pelko/core/testkit/test_certs.hpp"

// An in-process WebSocket relay for tests: it listens on 127.0.0.1 (a free port), plain or TLS,
// and serves each connection, one at a time on its own thread, by a script the test gives.
namespace pelko::core::testkit {

// What a connection's upgrade request asked for.
struct UpgradeRequest {
  std::string target;
  std::string host;      // the Host header
  std::string protocol;  // the Sec-WebSocket-Protocol header
  std::string key;       // the Sec-WebSocket-Key header
};

// A message a client sent, unmasked and reassembled from its fragments.
struct ClientMessage {
  bool text = false;
  std::vector<std::uint8_t> payload;
};

enum class Opcode : std::uint8_t {
  continuation = 0,
  text = 1,
  binary = 2,
  close = 8,
  ping = 9,
  pong = 10,
};

// One unmasked frame as a server writes it.
std::vector<std::uint8_t> server_frame(Opcode opcode, std::span<const std::uint8_t> payload,
                                       bool fin = true);
std::vector<std::uint8_t> bytes_of(std::string_view text);

// A connection served live: the relay's thread writes what the test pushes and hands over what
// the client sends, as they come. Every call is safe from any thread.
class LiveLink {
 public:
  LiveLink();
  ~LiveLink();
  LiveLink(const LiveLink&) = delete;
  LiveLink& operator=(const LiveLink&) = delete;

  void push_binary(std::span<const std::uint8_t> payload);
  void push_text(std::string_view text);
  // Bytes written as they are (a hand-made or broken frame).
  void push_raw(std::vector<std::uint8_t> bytes);
  // A close frame (with the code when given); the relay then ends the connection once the client
  // has gone, or after 2 s.
  void close(std::optional<std::uint16_t> code);

  // The next message the client sent, waiting at most `wait`; nothing when none came in time or
  // the connection has ended and every message was taken.
  std::optional<ClientMessage> next(std::chrono::milliseconds wait);
  // True once the connection has ended, waiting at most `wait`.
  bool wait_ended(std::chrono::milliseconds wait);
  bool ended() const;

  struct State;

 private:
  friend class RelayPeer;
  std::unique_ptr<State> state_;
};

// One accepted connection whose upgrade request has been read. Scripts run on the relay's
// thread; every call returns early (doing nothing more) once the relay stops or the client goes.
class RelayPeer {
 public:
  struct Link;
  struct Shared;
  RelayPeer(Link& link, Shared& shared, UpgradeRequest request, std::vector<std::uint8_t> rest);

  const UpgradeRequest& request() const { return request_; }

  // 101 with the right Sec-WebSocket-Accept and "Sec-WebSocket-Protocol: bearer".
  void accept();
  // Any other status, with an empty body and a Location header when given.
  void answer(unsigned status, std::optional<std::string> location = std::nullopt);
  void write(std::span<const std::uint8_t> bytes);
  // One byte at a time with `pause` after each.
  void write_slowly(std::span<const std::uint8_t> bytes, std::chrono::milliseconds pause);
  void send(Opcode opcode, std::span<const std::uint8_t> payload, bool fin = true);
  // A close frame, with the code when given (no code gives an empty payload).
  void close(std::optional<std::uint16_t> code);
  void pause(std::chrono::milliseconds duration);
  // Ends the connection with a TCP reset (SO_LINGER 0).
  void reset();
  // Reads the client's frames until it closes or goes, recording messages and pongs. An
  // unmasked frame is refused: it is recorded and ends the connection.
  void read_until_closed();
  // Reads nothing more until the relay stops.
  void hold();
  // Serves the connection through `live` until the client goes, the test closes it, the client
  // breaks the framing or the relay stops; `live` ends then.
  void serve_live(LiveLink& live);

 private:
  bool read_exact(std::span<std::uint8_t> out);

  Link& link_;
  Shared& shared_;
  UpgradeRequest request_;
  std::vector<std::uint8_t> rest_;  // bytes read past the upgrade request
};

class TestRelay {
 public:
  // Called once per connection, with its number counted from 0.
  using Script = std::function<void(RelayPeer& peer, std::size_t index)>;

  // A plain (ws) relay.
  explicit TestRelay(Script script);
  // A TLS (wss) relay serving `leaf` of `certs`.
  TestRelay(Script script, const TestCerts& certs, TestLeaf leaf = TestLeaf::localhost);
  // Stops the relay: ends what a script waits for, closes the connection and joins the thread.
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  struct State;  // the listener and the records; defined with the relay's code

  std::uint16_t port() const { return port_; }
  // "ws://<host>:<port><target>", or wss for a TLS relay.
  std::string address(std::string_view target = "/", std::string_view host = "127.0.0.1") const;

  std::size_t connections() const;  // TCP connections accepted so far
  std::vector<UpgradeRequest> requests() const;
  std::vector<ClientMessage> messages() const;
  std::size_t pongs() const;
  bool saw_unmasked_frame() const;
  // Blocks until `count` connections have been served and closed; throws std::runtime_error
  // after 30 s, so a broken test fails instead of hanging.
  void wait_finished(std::size_t count) const;

 private:
  void start(Script script, const TestCerts* certs, TestLeaf leaf);

  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
  std::thread thread_;
};

// A relay that accepts every connection (unless told to answer some with a status) and serves
// each live. Connections are numbered from 0 in the order they come.
class LiveRelay {
 public:
  LiveRelay();
  // Over TLS with `certs`' localhost certificate.
  explicit LiveRelay(const TestCerts& certs);
  ~LiveRelay();
  LiveRelay(const LiveRelay&) = delete;
  LiveRelay& operator=(const LiveRelay&) = delete;

  // The next connections not yet come are answered with these HTTP statuses, in order.
  void refuse_next(std::vector<unsigned> statuses);
  // Connection `index` once accepted, waiting at most `wait`; null when it did not come.
  std::shared_ptr<LiveLink> link(std::size_t index, std::chrono::milliseconds wait);
  // The web address whose relay address is this relay ("http://127.0.0.1:<port>", https for TLS).
  std::string base() const;
  const TestRelay& relay() const { return *relay_; }

  struct Links;

 private:
  std::shared_ptr<Links> links_;
  std::unique_ptr<TestRelay> relay_;
  bool tls_ = false;
};

}  // namespace pelko::core::testkit
