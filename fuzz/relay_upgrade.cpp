// What a WebSocket upgrade to the stand-in relay names, and its listening address: the input is
// tried as a request target, as a protocol header and as a "HOST:PORT" setting.
// Beyond not crashing: an accepted target is exactly one of the two link forms rebuilt from the
// ids read, which are 16 lower-case hex digits; an accepted token is non-empty, holds no comma
// or blank, and the header is "bearer," then blanks then the token; an accepted address has a
// host and reads back the same when written again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "pelko/relay/relay.hpp"
#include "upgrade.hpp"

namespace {

bool lower_hex_id(std::string_view text) {
  return text.size() == 16 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelko::relay;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto target = parse_link_target(text)) {
    PELKO_FUZZ_CHECK(lower_hex_id(target->pc));
    if (target->desktop) {
      PELKO_FUZZ_CHECK(target->phone.empty());
      PELKO_FUZZ_CHECK(text == "/api/desktop/link?role=desktop&id=" + target->pc);
    } else {
      PELKO_FUZZ_CHECK(lower_hex_id(target->phone));
      PELKO_FUZZ_CHECK(text == "/api/phone/link?pc=" + target->pc + "&phone=" + target->phone);
    }
  }

  if (const auto token = bearer_token(text)) {
    PELKO_FUZZ_CHECK(!token->empty() && token->find_first_of(", \t") == std::string_view::npos);
    PELKO_FUZZ_CHECK(text.starts_with("bearer,") && text.ends_with(*token));
    const std::string_view blanks = text.substr(7, text.size() - 7 - token->size());
    PELKO_FUZZ_CHECK(blanks.find_first_not_of(" \t") == std::string_view::npos);
  }

  if (const auto listen = parse_listen(text)) {
    const auto& [host, port] = *listen;
    PELKO_FUZZ_CHECK(!host.empty());
    const bool bracket = host.find(':') != std::string::npos || host.starts_with('[');
    const std::string again = (bracket ? "[" + host + "]" : host) + ":" + std::to_string(port);
    PELKO_FUZZ_CHECK(parse_listen(again) == listen);
  }
  return 0;
}
