/*
 * Checks check_access against a grant table kept by hand, over contexts that context_build makes
 * from the embedded assets. The first test walks the full product of commands, windows and
 * origins; the others probe the spelling of origins, ports and labels, and finally feed in
 * cut-short and random origins. Some tests use the build's own kBase and derive their variants
 * from it, others pass a fixed base so that the expected answers can be written out.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pelko/app/context.hpp"

namespace pelko::app {
namespace {

// Serves both sides of the comparison: where a command may be called from, and what kind of page
// an origin text stands for. kNowhere marks an unknown command or an origin that must match no
// grant.
enum class From { kLocal, kRemote, kNowhere };

// Who may call what: the grant table of the application, written out here rather than taken
// from the code under test.
struct Expected {
  std::string_view command;
  std::string_view permission;
  From from;  // kLocal: windows "bar" and "phone"; kRemote: window "main"
};
// Holds the 20 page commands, the listen command and one unknown name. The unknown one has an
// empty permission because its calls are refused before a permission is compared. A command added
// to kCommands needs a row here, or these tests do not cover it.
constexpr Expected kTable[] = {
    {"app_version", "allow-app-version", From::kRemote},
    {"cancel_model", "allow-cancel-model", From::kLocal},
    {"engine_prepare", "allow-engine-prepare", From::kRemote},
    {"engine_state", "allow-engine-state", From::kRemote},
    {"engine_stop", "allow-engine-stop", From::kRemote},
    {"engine_write", "allow-engine-write", From::kRemote},
    {"find_mode", "allow-find-mode", From::kLocal},
    {"get_model", "allow-get-model", From::kLocal},
    {"hide_code", "allow-hide-code", From::kLocal},
    {"phone_state", "allow-phone-state", From::kLocal},
    {"phone_window", "allow-phone-window", From::kRemote},
    {"quill_job", "allow-quill-job", From::kRemote},
    {"quill_replied", "allow-quill-replied", From::kRemote},
    {"quill_step", "allow-quill-step", From::kRemote},
    {"remove_phone", "allow-remove-phone", From::kLocal},
    {"show_code", "allow-show-code", From::kLocal},
    {"signed_in", "allow-signed-in", From::kRemote},
    {"stop_phones", "allow-stop-phones", From::kLocal},
    {"update_start", "allow-update-start", From::kRemote},
    {"update_state", "allow-update-state", From::kRemote},
    {"listen", "event:allow-listen", From::kLocal},
    {"open_everything", "", From::kNowhere},
};

// Spelled out again on purpose of comparison: a changed refusal text in check_access makes the
// first test fail.
std::string refusal(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

// The build's web application origin split into host and port.
struct Base {
  std::string host;
  unsigned port;
  bool explicit_port;
};
Base split_base() {
  std::string_view rest = kBase.substr(std::string_view("https://").size());
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return {std::string(rest), 443, false};
  return {std::string(rest.substr(0, colon)),
          static_cast<unsigned>(std::stoul(std::string(rest.substr(colon + 1)))), true};
}

// Makes 22 x 4 x 8 = 704 calls, of which 30 must be allowed: 12 remote commands in one window and
// 9 local ones in two, each from a single origin.
TEST(AccessCheck, EveryCommandWindowAndOriginGetsTheTablesAnswer) {
  const AppContext context = context_build(embedded_assets());
  const Base base = split_base();
  struct Origin {
    std::string text;
    From kind;
  };
  // The variants of the base differ from it in one respect each: scheme, port or a leading
  // subdomain. The port is held as unsigned, so 65535 + 1 gives 65536, which the parser refuses,
  // and does not wrap to 0.
  const Origin origins[] = {
      {"pelko://app", From::kLocal},
      {std::string(kBase), From::kRemote},
      {"http://" + base.host, From::kNowhere},
      {"https://elsewhere.invalid", From::kNowhere},
      {fmt::format("https://{}:{}", base.host, base.port + 1), From::kNowhere},
      {"https://sub." + base.host, From::kNowhere},
      {"null", From::kNowhere},
      {"", From::kNowhere},
  };
  for (const Expected& row : kTable) {
    for (std::string_view window : {"main", "phone", "bar", "other"}) {
      for (const Origin& origin : origins) {
        SCOPED_TRACE(fmt::format("{} in window {} from \"{}\"", row.command, window, origin.text));
        const bool window_fits =
            row.from == From::kRemote
                ? window == std::string_view("main")
                : window == std::string_view("bar") || window == std::string_view("phone");
        const bool allowed = row.from != From::kNowhere && origin.kind == row.from && window_fits;
        const auto result = check_access(context, row.command, window, window, origin.text);
        if (allowed) {
          // ASSERT rather than EXPECT, because the lines below use the value, which a refusal does
          // not have. error() is evaluated only when the assertion fails.
          ASSERT_TRUE(result.has_value()) << result.error();
          ASSERT_EQ(result->size(), 1u);
          EXPECT_EQ(result->front().permission, row.permission);
        } else {
          ASSERT_FALSE(result.has_value());
          EXPECT_EQ(result.error(), refusal(row.command));
        }
      }
    }
  }
}

// Each origin is tried with one remote command in "main" and one local command in "phone", so a
// text that wrongly slips into the other kind of origin shows up as well.
TEST(AccessCheck, OriginsAreReadExactly) {
  const AppContext context = context_build(embedded_assets(), "https://app.example.test");
  struct Case {
    const char* origin;
    bool remote_allowed;
    bool local_allowed;
  };
  // A spelled-out :443 equals the default port and is admitted, while :0443 fails on its leading
  // zero. The host with a final dot does parse, but it is one character longer than the pattern's
  // host and so does not match.
  const Case cases[] = {
      {"https://app.example.test", true, false},
      {"https://APP.Example.TEST", true, false},
      {"https://app.example.test:443", true, false},
      {"https://app.example.test:0443", false, false},
      {"https://app.example.test:", false, false},
      {"https://app.example.test:65536", false, false},
      {"https://app.example.test/", false, false},
      {"https://app.example.test.", false, false},
      {"https://user@app.example.test", false, false},
      {"HTTPS://app.example.test", false, false},
      {" https://app.example.test", false, false},
      {"https://app.example.test ", false, false},
      {"wss://app.example.test", false, false},
      {"pelko://app", false, true},
      {"pelko://app/", false, false},
      {"PELKO://app", false, false},
      {"pelko://APP", false, false},
      {"pelko://app:1", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(check_access(context, "signed_in", "main", "main", c.origin).has_value(),
              c.remote_allowed);
    EXPECT_EQ(check_access(context, "phone_state", "phone", "phone", c.origin).has_value(),
              c.local_allowed);
  }
  // The address has 24 characters, so length 25 takes in the NUL. Without the explicit length the
  // string would end before it and be the admitted origin itself.
  const std::string with_nul("https://app.example.test\0", 25);
  EXPECT_FALSE(check_access(context, "signed_in", "main", "main", with_nul).has_value());
}

// The base is in mixed case too, which shows that case is ignored on both sides. An origin without
// a port counts as 443 and so does not match 8443.
TEST(AccessCheck, ABaseWithAPortAdmitsThatPortOnly) {
  const AppContext context = context_build(embedded_assets(), "https://App.Example.test:8443");
  EXPECT_TRUE(check_access(context, "signed_in", "main", "main", "https://app.example.test:8443"));
  EXPECT_TRUE(check_access(context, "signed_in", "main", "main", "https://App.example.test:8443"));
  EXPECT_FALSE(check_access(context, "signed_in", "main", "main", "https://app.example.test"));
  EXPECT_FALSE(check_access(context, "signed_in", "main", "main", "https://app.example.test:443"));
}

// context_build leaves every grant's `webviews` empty, so a web view named "phone" does not help a
// window named "other".
TEST(AccessCheck, AWebViewLabelGrantsNothingAndLabelsAreExact) {
  const AppContext context = context_build(embedded_assets());
  EXPECT_FALSE(check_access(context, "phone_state", "other", "phone", "pelko://app"));
  EXPECT_FALSE(check_access(context, "signed_in", "other", "main", kBase));
  EXPECT_FALSE(check_access(context, "phone_state", "Phone", "Phone", "pelko://app"));
  EXPECT_FALSE(check_access(context, "phone_state", "phone ", "phone ", "pelko://app"));
  EXPECT_FALSE(check_access(context, "Phone_state", "phone", "phone", "pelko://app"));
  // The dashed form occurs only in permission identifiers; grants are keyed by the command name
  // with its underscore.
  EXPECT_FALSE(check_access(context, "phone-state", "phone", "phone", "pelko://app"));
}

// Random bytes and every cut-short form of an admitted origin are never admitted.
TEST(AccessCheck, RandomAndTruncatedOriginsAreNeverAllowed) {
  const AppContext context = context_build(embedded_assets());
  std::vector<std::string> origins;
  for (std::string_view valid : {std::string_view("pelko://app"), kBase}) {
    // Stops one short of the full length, which would be the admitted origin itself, and starts
    // with the empty text.
    for (std::size_t length = 0; length < valid.size(); ++length) {
      origins.emplace_back(valid.substr(0, length));
    }
  }
  // The fixed seed gives the same origins on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    const std::string_view prefixes[] = {"", "https://", "pelko://", "http://",
                                         std::string_view(kBase)};
    std::string origin(prefixes[rng() % std::size(prefixes)]);
    const std::size_t length = rng() % 24;
    for (std::size_t j = 0; j < length; ++j) {
      // Even rounds append arbitrary bytes, NUL included. Odd rounds draw from 12 characters that
      // matter in addresses, which reach deeper into the host and port parsing; the modulus must
      // equal that string's length.
      origin += static_cast<char>(i % 2 == 0 ? rng() % 256 : "./:@%-#?aZ09"[rng() % 12]);
    }
    // The prefix kBase followed by no extra characters is the admitted origin, so it has to be
    // left out.
    if (origin != kBase) origins.push_back(std::move(origin));
  }
  for (const std::string& origin : origins) {
    // Runs all 22 rows in the three windows that grants name, 66 calls for each origin, so a match
    // with either kind of grant would be noticed.
    for (const Expected& row : kTable) {
      for (std::string_view window : {"main", "phone", "bar"}) {
        ASSERT_FALSE(check_access(context, row.command, window, window, origin).has_value())
            << row.command << " from \"" << origin << "\"";
      }
    }
  }
}

}  // namespace
}  // namespace pelko::app
