// What a phone and the relay hand the service, read by the strict readers: a phone's request
// (Ask), a saved phone, the saved-phones record and a relay address.
// Beyond not crashing: a phone or record that is accepted is written and read back to the same
// value; a relay address that is accepted reads back the same from its own parts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "pelko/base/json.hpp"
#include "pelko/core/ask.hpp"
#include "pelko/core/kept.hpp"
#include "pelko/core/phone.hpp"
#include "pelko/core/relay.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelko;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto value = base::json_parse(text)) (void)core::ask_read(*value);
  if (const auto phone = core::phone_read(text)) {
    std::string written;
    core::phone_write(written, *phone);
    PELKO_FUZZ_CHECK(core::phone_read(written) == phone);
  }
  if (const auto kept = core::kept_read(text)) {
    PELKO_FUZZ_CHECK(core::kept_read(core::kept_write(*kept)) == kept);
  }
  if (const auto address = core::parse_relay_address(text)) {
    std::string again =
        std::string(address->secure ? "wss://" : "ws://") +
        (address->host.find(':') != std::string::npos ? "[" + address->host + "]" : address->host);
    if (address->port) again += ":" + std::to_string(*address->port);
    again += address->target;
    PELKO_FUZZ_CHECK(core::parse_relay_address(again) == address);
  }
  return 0;
}
