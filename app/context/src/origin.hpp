#pragma once

#include <optional>
#include <string_view>

#include "pelko/app/context.hpp"

namespace pelko::app {

// Reads "https://host" or "https://host:port" exactly as a browser writes a frame's origin:
// lower-case scheme, a host of letters, digits, dots and dashes, a port in plain decimal
// (1-65535) or none (443), and nothing after. Anything else is nothing.
std::optional<RemoteOrigin> parse_https_origin(std::string_view text);

// True when `origin` is a page of the pattern's host (without ASCII case) and port.
bool remote_origin_matches(const RemoteOrigin& pattern, std::string_view origin);

}  // namespace pelko::app
