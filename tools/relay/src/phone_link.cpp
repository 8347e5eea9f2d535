#include "pelko/relay/phone_link.hpp"

#include "pelko/base/base64.hpp"
#include "pelko/base/hex.hpp"
#include "pelko/relay/relay.hpp"

namespace pelko::relay {

std::string phone_link_address(std::string_view base, const phone::Id& pc, const phone::Id& phone) {
  std::string address(base);
  if (const auto at = address.find("http"); at != std::string::npos) address.replace(at, 4, "ws");
  return address + "/api/phone/link?pc=" + base::hex_encode(pc) +
         "&phone=" + base::hex_encode(phone);
}

std::optional<phone::Id> pairing_link_pc(std::string_view link) {
  // A phone that cannot read the link gets none; the simulator checks the rest of the code.
  const auto hash = link.find("/remote#");
  if (hash == std::string_view::npos) return std::nullopt;
  const auto code = base::base64url_decode(link.substr(hash + 8));
  if (!code || code->size() != 48) return std::nullopt;
  phone::Id pc;
  std::copy_n(code->begin(), 8, pc.begin());
  return pc;
}

RelayPhoneLink::RelayPhoneLink(std::string base, std::string token, const phone::Id& pc,
                               core::RelayOptions options)
    : base_(std::move(base)), token_(std::move(token)), pc_(pc), options_(std::move(options)) {}

void RelayPhoneLink::send(std::span<const std::uint8_t> message) {
  if (!conn_) {
    if (message.size() < 8) return;
    phone::Id id;
    std::copy_n(message.begin(), 8, id.begin());
    auto opened = core::relay_open(phone_link_address(base_, pc_, id), token_, options_);
    if (!opened) {
      connect_error_ = opened.error();
      return;
    }
    connect_error_.reset();
    closed_with_.reset();
    conn_.emplace(std::move(*opened));
  }
  core::link_send_frame(conn_, std::vector<std::uint8_t>(message.begin(), message.end()));
}

std::optional<phone::Bytes> RelayPhoneLink::receive(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (conn_) {
    auto message = core::relay_read(*conn_);
    if (auto* binary = std::get_if<core::RelayBinary>(&message)) return std::move(binary->bytes);
    if (const auto* close = std::get_if<core::RelayClose>(&message)) {
      closed_with_ = close->code;
      conn_.reset();
    } else if (std::holds_alternative<core::RelayFailed>(message)) {
      conn_.reset();
    } else if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace pelko::relay
