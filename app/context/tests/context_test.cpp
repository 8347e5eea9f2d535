/*
 * Builds an AppContext from the embedded assets and holds its contents against literal expected
 * values: identity, content policy, permissions, grants and window icon. The first three tests
 * only read a built context, while the last two hand context_build a damaged icon or a malformed
 * base. A damaged icon still gives a context, with a warning in the log, but a malformed base
 * throws. Each test builds its own context, so no state passes between them.
 */
#include "pelko/app/context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "pelko/base/log.hpp"

namespace pelko::app {
namespace {

TEST(AppContext, CarriesTheApplicationsIdentityAndPolicy) {
  const AppContext context = context_build(embedded_assets());
  EXPECT_EQ(context.product_name, "Pelko");
  EXPECT_EQ(context.version, "0.3.7");
  EXPECT_EQ(context.semantic_version, (SemanticVersion{0, 3, 7}));
  EXPECT_EQ(context.identifier, "cc.pelko.desktop");
  EXPECT_EQ(context.package_name, "pelko-desktop");
  EXPECT_EQ(context.authors, "");
  EXPECT_EQ(context.description, "");
  EXPECT_EQ(context.policy,
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "connect-src ipc: http://ipc.localhost");
  EXPECT_EQ(context.policy.size(), 113u);
  EXPECT_EQ(context.icon_files, std::vector<std::string>{"icons/icon.png"});
  ASSERT_TRUE(context.default_window_icon);
  EXPECT_EQ(context.default_window_icon->width, 32u);
  EXPECT_EQ(context.default_window_icon->height, 32u);
  EXPECT_EQ(context.default_window_icon->png.size(), embedded_icon().size());
}

TEST(AppContext, EachCommandHasAnAllowAndADenyPermissionOfItsOwn) {
  const AppContext context = context_build(embedded_assets());
  std::set<std::string> identifiers;
  for (const Permission& permission : context.permissions) {
    identifiers.insert(permission.identifier);
    const bool allow = permission.identifier.starts_with("allow-");
    // The identifier's prefix decides which list must name the command; the opposite list has to
    // stay empty.
    const std::vector<std::string>& listed = allow ? permission.allow : permission.deny;
    const std::vector<std::string>& other = allow ? permission.deny : permission.allow;
    ASSERT_EQ(listed.size(), 1u) << permission.identifier;
    EXPECT_TRUE(other.empty()) << permission.identifier;
    std::string dashed = listed.front();
    // Commands are spelled with underscores and identifiers with dashes, so cancel_model must give
    // allow-cancel-model.
    std::ranges::replace(dashed, '_', '-');
    EXPECT_EQ(permission.identifier, (allow ? "allow-" : "deny-") + dashed);
  }
  std::set<std::string> expected;
  for (const char* name :
       {"app-version",  "cancel-model", "engine-prepare", "engine-state", "engine-stop",
        "engine-write", "find-mode",    "get-model",      "hide-code",    "phone-state",
        "phone-window", "quill-job",    "quill-replied",  "quill-step",   "remove-phone",
        "show-code",    "signed-in",    "stop-phones",    "update-start", "update-state"}) {
    expected.insert(std::string("allow-") + name);
    expected.insert(std::string("deny-") + name);
  }
  EXPECT_EQ(identifiers, expected);
  // A set drops repeats, so the plain count is compared too: 20 names in two forms make 40
  // permissions.
  EXPECT_EQ(context.permissions.size(), expected.size());
}

TEST(AppContext, GrantsOneGrantPerCommandAndDeniesNothing) {
  const AppContext context = context_build(embedded_assets());
  std::set<std::string> granted;
  std::set<std::string> for_bar;
  for (const auto& [command, grants] : context.grants) {
    granted.insert(command);
    ASSERT_EQ(grants.size(), 1u) << command;
    EXPECT_TRUE(grants.front().webviews.empty()) << command;
    EXPECT_FALSE(grants.front().permission.starts_with("deny-")) << command;
    if (std::ranges::find(grants.front().windows, "bar") != grants.front().windows.end()) {
      for_bar.insert(command);
    }
  }
  // The grants must cover kCommands and listen and nothing else, so a new command without a grant
  // fails here.
  std::set<std::string> expected(kCommands.begin(), kCommands.end());
  expected.insert("listen");
  EXPECT_EQ(granted, expected);
  EXPECT_EQ(for_bar,
            (std::set<std::string>{"cancel_model", "find_mode", "get_model", "hide_code", "listen",
                                   "phone_state", "remove_phone", "show_code", "stop_phones"}));
  EXPECT_TRUE(context.denied.empty());
  const auto& remote = context.grants.at("signed_in").front().origin;
  // The origin is a variant, and std::get below would throw if it held another alternative.
  ASSERT_TRUE(std::holds_alternative<RemoteOrigin>(remote));
  EXPECT_EQ(std::get<RemoteOrigin>(remote).port, 443u);
}

TEST(AppContext, AnIconThatIsNoPngLeavesNoWindowIconAndAWarning) {
  // Must exist before the first build, whose warning is the record read at the end.
  base::LogCapture log;
  const std::vector<std::uint8_t> png(embedded_icon().begin(), embedded_icon().end());
  // A PNG starts with 8 signature bytes, a 4-byte chunk length, the 4-byte type IHDR, then width
  // and height of 4 bytes each. That makes 24, so every shorter prefix lacks part of the size.
  for (std::size_t length = 0; length < 24; ++length) {
    const AppContext context =
        context_build(embedded_assets(), kBase, std::span(png).first(length));
    EXPECT_FALSE(context.default_window_icon) << length;
  }
  std::vector<std::uint8_t> flipped = png;
  flipped[12] ^= 0x20;  // "iHDR"
  EXPECT_FALSE(context_build(embedded_assets(), kBase, flipped).default_window_icon);
  std::vector<std::uint8_t> no_width = png;
  // Bytes 16 to 19 hold the width; zero is refused although the header is otherwise whole.
  std::fill_n(no_width.begin() + 16, 4, 0);
  EXPECT_FALSE(context_build(embedded_assets(), kBase, no_width).default_window_icon);
  const auto records = log.records("app::context");
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().level, spdlog::level::warn);
}

TEST(AppContext, ABaseThatIsNoHttpsOriginIsRefused) {
  // In turn: wrong scheme, a trailing slash, no host, no scheme, port 0, a port above 65535, and a
  // port that is no number.
  for (const char* base :
       {"http://pelko.invalid", "https://pelko.invalid/", "https://", "pelko.invalid",
        "https://pelko.invalid:0", "https://pelko.invalid:65536", "https://pelko.invalid:x"}) {
    EXPECT_THROW(context_build(embedded_assets(), base), std::invalid_argument) << base;
  }
}

}  // namespace
}  // namespace pelko::app
