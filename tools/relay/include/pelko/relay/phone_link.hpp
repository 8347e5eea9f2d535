#pragma once

// The phone's path through the relay: a PhoneTransport over the relay client, opened on the first
// message the phone sends (its first 8 bytes name the phone).

#include <optional>
#include <string>
#include <string_view>

#include "pelko/core/relay.hpp"
#include "pelko/phone/simulator.hpp"

namespace pelko::relay {

// "ws(s)://host:port/api/phone/link?pc=<16 hex>&phone=<16 hex>" for the web address `base`.
std::string phone_link_address(std::string_view base, const phone::Id& pc, const phone::Id& phone);

// The PC id of a pairing link ("…/remote#" and its 64-character code); none for another text.
std::optional<phone::Id> pairing_link_pc(std::string_view link);

class RelayPhoneLink final : public phone::PhoneTransport {
 public:
  // `options.message_cap` bounds what the phone accepts; the relay passes up to kMessageCap.
  RelayPhoneLink(std::string base, std::string token, const phone::Id& pc,
                 core::RelayOptions options);

  // Connects when not connected (learning the phone id from the message), then sends. A message
  // shorter than an id, or a connect that fails, is dropped.
  void send(std::span<const std::uint8_t> message) override;
  // The next binary message; text and control messages are skipped. Nothing after `wait`, or
  // when the connection has ended.
  std::optional<phone::Bytes> receive(std::chrono::milliseconds wait) override;

  bool connected() const { return conn_.has_value(); }
  // The close code the relay sent, once it closed the connection.
  std::optional<std::uint16_t> closed_with() const { return closed_with_; }
  // The failure of the last connect, when it failed.
  std::optional<core::ConnectError> connect_error() const { return connect_error_; }

 private:
  std::string base_;
  std::string token_;
  phone::Id pc_;
  core::RelayOptions options_;
  std::optional<core::RelayConnection> conn_;
  std::optional<std::uint16_t> closed_with_;
  std::optional<core::ConnectError> connect_error_;
};

}  // namespace pelko::relay
