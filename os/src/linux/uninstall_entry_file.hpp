#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace pelko::os::linux_entry {

// The largest entry file read back; a larger one counts as damaged.
inline constexpr std::size_t kMaxEntryBytes = 1 << 20;

// The values of an entry file: a JSON object, members in file order. Nothing for anything else
// (damaged text, another kind of value, nesting past the JSON depth cap).
std::optional<nlohmann::ordered_json> parse_entry_object(std::string_view text);

}  // namespace pelko::os::linux_entry
