#pragma once

#include <optional>
#include <string_view>

#include "pelko/app/context.hpp"

namespace pelko::app {

// True when `origin` is a page of the pattern's host (without ASCII case) and port.
bool remote_origin_matches(const RemoteOrigin& pattern, std::string_view origin);

}  // namespace pelko::app
