#pragma once

#include <string_view>

// What the manifest's check and the rest of the update share.
namespace pelko::core {

// The one sentence for every manifest that fails its checks.
inline constexpr std::string_view kUpdateUnsigned =
    "The update isn't signed by Pelko, so it wasn't used.";

}  // namespace pelko::core
