/*
 * Assembles the AppContext that the page and access functions read. context_build checks the base
 * origin first, fills in identity, version and icon, then walks kCommands to create permissions
 * and grants, and adds the grant for listening last. The base becomes the remote origin in the
 * hosted application's grants, which check_access later compares with a page's origin. A bad
 * origin or version throws, while a bad icon costs only the icon.
 */
#include "pelko/app/context.hpp"

#include <algorithm>
#include <stdexcept>

#include "origin.hpp"
#include "pelko/base/log.hpp"
#include "pelko/core/names.hpp"

namespace pelko::app {
namespace {

constexpr std::string_view kBarWindow = "bar";
constexpr std::string_view kPhoneWindow = "phone";
constexpr std::string_view kMainWindow = "main";

// The commands that the application's own pages (windows "bar" and "phone") may call; every
// other command is for the hosted web application in window "main".
constexpr std::array<std::string_view, 8> kLocalCommands = {
    "cancel_model", "find_mode",    "get_model", "hide_code",
    "phone_state",  "remove_phone", "show_code", "stop_phones"};

std::string dashed(std::string_view command) {
  std::string name(command);
  std::ranges::replace(name, '_', '-');
  return name;
}

SemanticVersion parse_version(std::string_view text) {
  SemanticVersion version;
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  std::size_t part = 0;
  bool digits = false;
  for (char c : text) {
    if (c == '.' && digits && part < 2) {
      ++part;
      digits = false;
    } else if (c >= '0' && c <= '9') {
      *parts[part] = *parts[part] * 10 + static_cast<std::uint64_t>(c - '0');
      digits = true;
    } else {
      throw std::logic_error("the version is not major.minor.patch");
    }
  }
  // Catches text that ends too early, such as 1.2 or "1.2.", and empty text.
  if (part != 2 || !digits) throw std::logic_error("the version is not major.minor.patch");
  return version;
}

// The caller must pass at least four bytes; there is no check here. Bytes 0, 0, 1, 0 give 256.
// Widening before the shift keeps a first byte of 0x80 or more out of the sign bit of int.
std::uint32_t big_endian_u32(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
         static_cast<std::uint32_t>(bytes[2]) << 8 | static_cast<std::uint32_t>(bytes[3]);
}

// The icon's size from its PNG header (signature, then the IHDR chunk), or nothing.
std::optional<AppIcon> read_icon(std::span<const std::uint8_t> png) {
  static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  static constexpr std::uint8_t kHeader[] = {0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  // The 24 bytes are the signature (8), the chunk's length and type (8), the width (4) and the
  // height (4). The size test must stay first, or the slices could reach past the data.
  if (png.size() < 24 || !std::ranges::equal(png.first(8), kSignature) ||
      !std::ranges::equal(png.subspan(8, 8), kHeader)) {
    return std::nullopt;
  }
  const std::uint32_t width = big_endian_u32(png.subspan(16, 4));
  const std::uint32_t height = big_endian_u32(png.subspan(20, 4));
  if (width == 0 || height == 0) return std::nullopt;
  // Holds a view of the bytes, not a copy, so they must outlive the icon and every context that
  // carries it.
  return AppIcon{.png = png, .width = width, .height = height};
}

}  // namespace

AppContext context_build(const EmbeddedAssets& assets, std::string_view base,
                         std::span<const std::uint8_t> icon_png) {
  const auto remote = parse_https_origin(base);
  if (!remote) throw std::invalid_argument("the web application's origin is not https://host");

  // Copying `assets` copies the paths and hashes, but the compressed bytes stay where the spans
  // point.
  AppContext context{
      .product_name = "Pelko",
      .version = std::string(core::names::kVersion),
      .semantic_version = parse_version(core::names::kVersion),
      .identifier = std::string(core::names::kIdentifier),
      .package_name = "pelko-desktop",
      .authors = "",
      .description = "",
      .policy = std::string(kPolicy),
      .page_source_folder = "app/pages",
      .icon_files = {"icons/icon.png"},
      .default_window_icon = read_icon(icon_png),
      .assets = assets,
      .permissions = {},
      .grants = {},
      .denied = {},
  };
  if (!context.default_window_icon) {
    base::logger("app::context")->warn("the program's icon is not a PNG; windows get no icon");
  }

  for (std::string_view command : kCommands) {
    const std::string name(command);
    context.permissions.push_back(
        {.identifier = "allow-" + dashed(command), .allow = {name}, .deny = {}});
    // The deny permissions are only listed: no grant names them and `denied` stays empty.
    context.permissions.push_back(
        {.identifier = "deny-" + dashed(command), .allow = {}, .deny = {name}});
    const bool local = std::ranges::find(kLocalCommands, command) != kLocalCommands.end();
    CommandGrant grant{.permission = "allow-" + dashed(command),
                       .origin = LocalOrigin{},
                       .windows = {std::string(kBarWindow), std::string(kPhoneWindow)},
                       .webviews = {}};
    // The grant starts out for the application's own pages and is turned over to the base origin
    // and the main window here. A command added to kCommands alone therefore goes to the hosted
    // application.
    if (!local) {
      grant.origin = *remote;
      grant.windows = {std::string(kMainWindow)};
    }
    context.grants[name].push_back(std::move(grant));
  }
  // Not part of kCommands, so this command has a grant but no entry in `permissions`.
  context.grants[std::string(kListenCommand)].push_back(
      {.permission = std::string(kListenPermission),
       .origin = LocalOrigin{},
       .windows = {std::string(kBarWindow), std::string(kPhoneWindow)},
       .webviews = {}});
  return context;
}

}  // namespace pelko::app
