/*
 * Decides whether a page may run a command, from the command's name, the labels of its window and
 * web view, and the text of its origin. check_access looks the command up in the context's denied
 * and granted tables and compares origins through origin_matches, which reads remote ones with the
 * same parse_https_origin that context_build applies to its base. No state is changed, and
 * whatever does not parse or is not listed ends in a refusal.
 */
#include <algorithm>
#include <string>

#include "origin.hpp"
#include "pelko/app/context.hpp"

namespace pelko::app {
namespace {

constexpr std::string_view kHttpsPrefix = "https://";

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-';
}

// Folds ASCII letters only, so the result does not depend on the locale.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequal(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::optional<std::uint16_t> parse_port(std::string_view digits) {
  // Five digits at most keep the value within 99999, far from overflow. Refusing a leading zero
  // rules out port 0 and second spellings such as 0443; 65536 gets through the loop and fails the
  // range check.
  if (digits.empty() || digits.size() > 5 || digits.front() == '0') return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool origin_matches(const std::variant<LocalOrigin, RemoteOrigin>& pattern,
                    std::string_view origin) {
  if (const auto* remote = std::get_if<RemoteOrigin>(&pattern)) {
    return remote_origin_matches(*remote, origin);
  }
  return origin == kPageOrigin;
}

bool lists(const std::vector<std::string>& labels, std::string_view label) {
  return std::ranges::find(labels, label) != labels.end();
}

std::string refusal(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace

std::optional<RemoteOrigin> parse_https_origin(std::string_view text) {
  if (!text.starts_with(kHttpsPrefix)) return std::nullopt;
  std::string_view host = text.substr(kHttpsPrefix.size());
  std::uint16_t port = 443;
  if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    const auto parsed = parse_port(host.substr(colon + 1));
    if (!parsed) return std::nullopt;
    port = *parsed;
    host = host.substr(0, colon);
  }
  // This test also keeps out paths, user names and spaces, since none of /, @ and the blank is a
  // host character.
  if (host.empty() || !std::ranges::all_of(host, host_char)) return std::nullopt;
  return RemoteOrigin{.host = std::string(host), .port = port};
}

bool remote_origin_matches(const RemoteOrigin& pattern, std::string_view origin) {
  const auto parsed = parse_https_origin(origin);
  return parsed && parsed->port == pattern.port && ascii_iequal(parsed->host, pattern.host);
}

std::expected<std::vector<CommandGrant>, std::string> check_access(const AppContext& context,
                                                                   std::string_view command,
                                                                   std::string_view window,
                                                                   std::string_view webview,
                                                                   std::string_view origin) {
  // Denials come first and look at the origin alone, so one would hold in every window, whatever
  // the grants say.
  if (const auto denied = context.denied.find(command); denied != context.denied.end()) {
    const bool any = std::ranges::any_of(denied->second, [&](const CommandGrant& grant) {
      return origin_matches(grant.origin, origin);
    });
    if (any) return std::unexpected(refusal(command));
  }
  const auto granted = context.grants.find(command);
  if (granted == context.grants.end()) return std::unexpected(refusal(command));
  std::vector<CommandGrant> matching;
  for (const CommandGrant& grant : granted->second) {
    // The origin must fit, and then either label is enough.
    if (origin_matches(grant.origin, origin) &&
        (lists(grant.windows, window) || lists(grant.webviews, webview))) {
      matching.push_back(grant);
    }
  }
  if (matching.empty()) return std::unexpected(refusal(command));
  return matching;
}

}  // namespace pelko::app
