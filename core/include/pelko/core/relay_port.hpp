#pragma once

// The relay as the phone service uses it: connect, read one message, send one frame. The
// system's port runs on the relay connection; tests put a scripted one in its place.

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "pelko/core/relay.hpp"

namespace pelko::core {

// One open relay connection. Used by one thread at a time (the phone service's); dropping it
// closes the connection at once, without a closing handshake.
class RelayLine {
 public:
  virtual ~RelayLine() = default;
  // Waits up to about kRelayReadWait for the next message; RelayTimedOut when none came.
  virtual RelayMessage read() = 0;
  // Sends one frame as a binary message. False when the send broke the connection: the caller
  // drops the line. A send that only could not be done now keeps it and gives true.
  virtual bool send(std::vector<std::uint8_t> frame) = 0;
};

class RelayPort {
 public:
  virtual ~RelayPort() = default;
  // Opens the connection of the PC `id` (16 lower-case hex digits) with the sign-in `token`.
  // Blocks the calling thread until it is open or has failed.
  virtual std::expected<std::unique_ptr<RelayLine>, ConnectError> connect(std::string_view base,
                                                                          std::string_view token,
                                                                          std::string_view id) = 0;
};

// The port over relay_connect, relay_read and link_send_frame with these options.
std::unique_ptr<RelayPort> system_relay_port(RelayOptions options = {});

}  // namespace pelko::core
