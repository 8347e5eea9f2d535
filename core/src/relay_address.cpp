#include <boost/asio/ip/address_v6.hpp>
#include <cctype>
#include <charconv>

#include "pelko/core/relay.hpp"

namespace pelko::core {

namespace {

bool printable(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F) return false;
  }
  return true;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

bool host_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "host", "host:port", "[v6]" or "[v6]:port" into `out`.
bool parse_authority(std::string_view authority, RelayAddress& out) {
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view rest;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    const std::string literal(authority.substr(1, close - 1));
    boost::system::error_code error;
    boost::asio::ip::make_address_v6(literal, error);
    if (error) return false;
    out.host = literal;
    rest = authority.substr(close + 1);
  } else {
    const auto colon = authority.find(':');
    const auto name = authority.substr(0, colon);
    if (name.empty()) return false;
    for (const char c : name) {
      if (!host_name_char(c)) return false;
    }
    out.host = std::string(name);
    rest = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
  }
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  out.port = parse_port(rest.substr(1));
  return out.port.has_value();
}

}  // namespace

std::optional<RelayAddress> parse_relay_address(std::string_view text) {
  if (!printable(text) || text.find('#') != std::string_view::npos) return std::nullopt;
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  RelayAddress out;
  const auto scheme = text.substr(0, scheme_end);
  if (equal_ignoring_case(scheme, "wss")) {
    out.secure = true;
  } else if (!equal_ignoring_case(scheme, "ws")) {
    return std::nullopt;
  }
  const auto after = text.substr(scheme_end + 3);
  const auto authority_end = after.find_first_of("/?");
  if (!parse_authority(after.substr(0, authority_end), out)) return std::nullopt;
  if (authority_end == std::string_view::npos) {
    out.target = "/";
  } else {
    const auto target = after.substr(authority_end);
    out.target = target.front() == '?' ? "/" + std::string(target) : std::string(target);
  }
  return out;
}

std::string relay_address(std::string_view base, std::string_view id) {
  std::string address(base);
  if (const auto at = address.find("http"); at != std::string::npos) address.replace(at, 4, "ws");
  address += "/api/desktop/link?role=desktop&id=";
  address += id;
  return address;
}

}  // namespace pelko::core
