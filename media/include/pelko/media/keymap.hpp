#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace pelko::media {

// A PC/AT set-1 make code; values 0x2000 and above carry the E0 prefix (0xE0xx).
struct ScanCode {
  std::uint16_t s;
  bool operator==(const ScanCode&) const = default;
};

// A virtual-key code with its scan code, for the keys that must be sent that way.
struct VirtualKey {
  std::uint16_t v;
  std::uint16_t s;
  bool operator==(const VirtualKey&) const = default;
};

using KeyValue = std::variant<ScanCode, VirtualKey>;

struct KeyNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept {
    return std::hash<std::string_view>{}(name);
  }
};

using KeyMap = std::unordered_map<std::string, KeyValue, KeyNameHash, std::equal_to<>>;

// The map from W3C key `code` names (exact, case-sensitive) to key values: 147 names and 5 older
// aliases. Built once on first use from any thread; read-only afterwards.
const KeyMap& key_map();

// The value for a key name, or nullopt when the name is not known.
std::optional<KeyValue> key_code_lookup(std::string_view name);

}  // namespace pelko::media
