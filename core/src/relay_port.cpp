#include "pelko/core/relay_port.hpp"

#include <optional>
#include <utility>

namespace pelko::core {
namespace {

class SystemRelayLine final : public RelayLine {
 public:
  explicit SystemRelayLine(RelayConnection connection) : connection_(std::move(connection)) {}

  RelayMessage read() override {
    if (!connection_) return RelayFailed{};
    return relay_read(*connection_);
  }

  bool send(std::vector<std::uint8_t> frame) override {
    link_send_frame(connection_, std::move(frame));
    return connection_.has_value();
  }

 private:
  std::optional<RelayConnection> connection_;
};

class SystemRelayPort final : public RelayPort {
 public:
  explicit SystemRelayPort(RelayOptions options) : options_(std::move(options)) {}

  std::expected<std::unique_ptr<RelayLine>, ConnectError> connect(std::string_view base,
                                                                  std::string_view token,
                                                                  std::string_view id) override {
    auto connection = relay_connect(base, token, id, options_);
    if (!connection) return std::unexpected(connection.error());
    return std::make_unique<SystemRelayLine>(std::move(*connection));
  }

 private:
  RelayOptions options_;
};

}  // namespace

std::unique_ptr<RelayPort> system_relay_port(RelayOptions options) {
  return std::make_unique<SystemRelayPort>(std::move(options));
}

}  // namespace pelko::core
