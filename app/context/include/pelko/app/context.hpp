#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pelko/app/base.hpp"
#include "pelko/app/embedded.hpp"
#include "pelko/base/random.hpp"

// The fixed description of the application that the window shell gets at start-up: identity,
// the pages' content security policy, the embedded pages and which page may call which command.
// Built once by context_build and read-only afterwards, so it may be shared between threads.
namespace pelko::app {

// The 20 commands of the application's pages.
inline constexpr std::array<std::string_view, 20> kCommands = {
    "app_version",  "cancel_model", "engine_prepare", "engine_state", "engine_stop",
    "engine_write", "find_mode",    "get_model",      "hide_code",    "phone_state",
    "phone_window", "quill_job",    "quill_replied",  "quill_step",   "remove_phone",
    "show_code",    "signed_in",    "stop_phones",    "update_start", "update_state"};
// The shell's own command that subscribes a page to an event, and its permission.
inline constexpr std::string_view kListenCommand = "listen";
inline constexpr std::string_view kListenPermission = "event:allow-listen";

// Embedded pages are served at kPageOrigin + path; page scripts call commands at
// kCommandAddress + name.
inline constexpr std::string_view kPageScheme = "pelko";
inline constexpr std::string_view kPageOrigin = "pelko://app";
inline constexpr std::string_view kCommandScheme = "ipc";
inline constexpr std::string_view kCommandAddress = "ipc://localhost/";

// The policy of every embedded page, before serving adds its nonce and script hashes.
inline constexpr std::string_view kPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "connect-src ipc: http://ipc.localhost";
// What the style elements of the page files carry as their nonce; each serve replaces it.
inline constexpr std::string_view kStyleNoncePlaceholder = "__PELKO_STYLE_NONCE__";

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// A permission of the application's manifest: allows or denies the commands it lists.
struct Permission {
  std::string identifier;  // "allow-app-version", "deny-app-version", ...
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// A page the application serves itself from the embedded pages (origin kPageOrigin).
struct LocalOrigin {
  friend bool operator==(const LocalOrigin&, const LocalOrigin&) = default;
};
// A page whose address matches https://host:port/* (host without ASCII case).
struct RemoteOrigin {
  std::string host;
  std::uint16_t port = 443;
  friend bool operator==(const RemoteOrigin&, const RemoteOrigin&) = default;
};

// Reads "https://host" or "https://host:port" exactly as a browser writes a frame's origin:
// lower-case scheme, a host of letters, digits, dots and dashes, a port in plain decimal
// (1-65535) or none (443), and nothing after. Anything else is nothing.
std::optional<RemoteOrigin> parse_https_origin(std::string_view text);

// Allows one command to pages of `origin` in the windows (or web views) it lists by exact label.
// Grants carry no scope.
struct CommandGrant {
  std::string permission;
  std::variant<LocalOrigin, RemoteOrigin> origin;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
};

struct AppIcon {
  std::span<const std::uint8_t> png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct AppContext {
  std::string product_name;
  std::string version;
  SemanticVersion semantic_version;
  std::string identifier;
  std::string package_name;
  std::string authors;
  std::string description;
  std::string policy;
  std::string page_source_folder;
  std::vector<std::string> icon_files;
  std::optional<AppIcon> default_window_icon;
  EmbeddedAssets assets;
  std::vector<Permission> permissions;
  // By command name; every command has exactly one grant, and the denied table is empty.
  std::map<std::string, std::vector<CommandGrant>, std::less<>> grants;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
};

// Builds the context over the page table, the hosted application's origin `base`
// ("https://host" or "https://host:port") and the icon's PNG bytes. An icon that does not read as
// a PNG is logged as a warning and leaves the context without a default window icon. Throws
// std::invalid_argument when `base` is not such an origin (the build refuses such a setting).
AppContext context_build(const EmbeddedAssets& assets, std::string_view base = kBase,
                         std::span<const std::uint8_t> icon_png = embedded_icon());

// The page's bytes, decompressed; nothing when `path` is not exactly one of the embedded paths.
std::optional<std::string> page_lookup(const AppContext& context, std::string_view path);

// The script hashes for the page: the global ones, then the page's own. Nothing for an unknown
// path.
std::optional<std::vector<std::string>> page_hashes(const AppContext& context,
                                                    std::string_view path);

struct ServedPage {
  std::string body;
  std::string policy;  // the Content-Security-Policy to answer with
};

// The page with a fresh style nonce (16 bytes of `random`) in place of every placeholder, and
// the policy that admits that nonce and the page's script hashes. Nothing for an unknown path.
std::optional<ServedPage> serve_page(const AppContext& context, std::string_view path,
                                     base::Random& random);

// Whether the command may run for a page in window `window` (web view `webview`) whose frame has
// the origin `origin` (the Origin header the page's request carried). Gives the grants that
// admit the call, or the refusal text "Command <name> not allowed by ACL".
std::expected<std::vector<CommandGrant>, std::string> check_access(const AppContext& context,
                                                                   std::string_view command,
                                                                   std::string_view window,
                                                                   std::string_view webview,
                                                                   std::string_view origin);

}  // namespace pelko::app
