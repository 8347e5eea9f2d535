#include "upgrade.hpp"

#include <cstddef>

namespace pelko::relay {
namespace {

// Exactly `size` lower-case hex digits.
bool lower_hex(std::string_view text, std::size_t size) {
  if (text.size() != size) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::optional<LinkTarget> parse_link_target(std::string_view target) {
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  const std::string_view path = target.substr(0, mark);
  const std::string_view query = target.substr(mark + 1);
  if (path == "/api/desktop/link") {
    constexpr std::string_view kPrefix = "role=desktop&id=";
    if (!query.starts_with(kPrefix) || !lower_hex(query.substr(kPrefix.size()), 16)) {
      return std::nullopt;
    }
    return LinkTarget{true, std::string(query.substr(kPrefix.size())), {}};
  }
  if (path == "/api/phone/link") {
    // "pc=" 16 hex "&phone=" 16 hex
    if (query.size() != 3 + 16 + 7 + 16 || !query.starts_with("pc=") ||
        query.substr(19, 7) != "&phone=" || !lower_hex(query.substr(3, 16), 16) ||
        !lower_hex(query.substr(26), 16)) {
      return std::nullopt;
    }
    return LinkTarget{false, std::string(query.substr(3, 16)), std::string(query.substr(26))};
  }
  return std::nullopt;
}

std::optional<std::string_view> bearer_token(std::string_view protocols) {
  constexpr std::string_view kBearer = "bearer,";
  if (!protocols.starts_with(kBearer)) return std::nullopt;
  std::string_view token = protocols.substr(kBearer.size());
  while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
  if (token.empty() || token.find_first_of(", \t") != std::string_view::npos) return std::nullopt;
  return token;
}

}  // namespace pelko::relay
