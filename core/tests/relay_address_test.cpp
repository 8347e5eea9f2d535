#include <gtest/gtest.h>

#include <random>
#include <string>

#include "pelko/core/relay.hpp"

namespace pelko::core {
namespace {

constexpr std::string_view kId = "0123456789abcdef";

TEST(RelayAddress, BuiltFromTheBaseWithItsFirstHttpTurnedIntoWs) {
  struct Case {
    std::string_view base;
    std::string_view address;
  };
  const Case cases[] = {
      {"https://app.example",
       "wss://app.example/api/desktop/link?role=desktop&id=0123456789abcdef"},
      {"http://app.example:8080",
       "ws://app.example:8080/api/desktop/link?role=desktop&id=0123456789abcdef"},
      {"https://app.example/",
       "wss://app.example//api/desktop/link?role=desktop&id=0123456789abcdef"},
      {"https://http.example",
       "wss://http.example/api/desktop/link?role=desktop&id=0123456789abcdef"},
      {"wss://app.example", "wss://app.example/api/desktop/link?role=desktop&id=0123456789abcdef"},
      {"ftp://http.example", "ftp://ws.example/api/desktop/link?role=desktop&id=0123456789abcdef"},
  };
  for (const auto& c : cases) EXPECT_EQ(relay_address(c.base, kId), c.address) << c.base;
}

TEST(RelayAddress, ParsesWsAndWssAddresses) {
  struct Case {
    std::string_view text;
    RelayAddress parsed;
  };
  const Case cases[] = {
      {"ws://relay.example", {false, "relay.example", std::nullopt, "/"}},
      {"wss://relay.example/a/b?c=d&e", {true, "relay.example", std::nullopt, "/a/b?c=d&e"}},
      {"WSS://relay.example:1/", {true, "relay.example", 1, "/"}},
      {"ws://127.0.0.1:65535//x", {false, "127.0.0.1", 65535, "//x"}},
      {"ws://[::1]:8080/p", {false, "::1", 8080, "/p"}},
      {"wss://[2001:db8::7]", {true, "2001:db8::7", std::nullopt, "/"}},
      {"ws://my_host-1.example?q", {false, "my_host-1.example", std::nullopt, "/?q"}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_relay_address(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.parsed) << c.text;
  }
}

TEST(RelayAddress, RefusesWhatCannotBeMadeIntoARequest) {
  const std::string_view cases[] = {
      "",
      "relay.example",
      "https://relay.example",
      "ftp://relay.example",
      "ws:/relay.example",
      "ws://",
      "ws:///path",
      "ws://:80/",
      "ws://user@relay.example/",
      "ws://user:pass@relay.example/",
      "ws://relay.example/#top",
      "ws://relay.example#",
      "ws://relay.example:0/",
      "ws://relay.example:65536/",
      "ws://relay.example:/",
      "ws://relay.example:8o/",
      "ws://relay.example:+80/",
      "ws://relay.example:000080/",
      "ws://relay example/",
      "ws://relay.example/a b",
      "ws://relay.example/\t",
      "ws://relay.example/\x7f",
      "ws://relay.example/\x80",
      "ws://r%41lay.example/",
      "ws://[::1/",
      "ws://[::g]/",
      "ws://[127.0.0.1]/",
      "ws://[::1]x/",
      "ws://::1/",
  };
  for (const auto text : cases) EXPECT_FALSE(parse_relay_address(text).has_value()) << text;
  EXPECT_FALSE(parse_relay_address(std::string_view("ws://relay.example/\0", 20)).has_value());
}

// What a parsed address must satisfy, and that writing it out again parses to the same value.
void expect_sound(const RelayAddress& parsed, std::string_view from) {
  ASSERT_FALSE(parsed.host.empty()) << from;
  ASSERT_FALSE(parsed.target.empty()) << from;
  EXPECT_EQ(parsed.target.front(), '/') << from;
  if (parsed.port) {
    EXPECT_GE(*parsed.port, 1) << from;
  }
  std::string again = parsed.secure ? "wss://" : "ws://";
  again += parsed.host.find(':') == std::string::npos ? parsed.host : "[" + parsed.host + "]";
  if (parsed.port) again += ":" + std::to_string(*parsed.port);
  again += parsed.target;
  const auto reparsed = parse_relay_address(again);
  ASSERT_TRUE(reparsed.has_value()) << from;
  EXPECT_EQ(*reparsed, parsed) << from;
}

TEST(RelayAddress, RandomAndTruncatedTextsNeverGiveAMalformedAddress) {
  const std::string valid[] = {
      "wss://relay.example:8443/api/desktop/link?role=desktop&id=0123456789abcdef",
      "ws://[2001:db8::1]:80/x?y",
      "ws://10.0.0.1:9/",
  };
  for (const auto& text : valid) {
    for (std::size_t n = 0; n <= text.size(); ++n) {
      const auto cut = std::string_view(text).substr(0, n);
      if (const auto parsed = parse_relay_address(cut)) expect_sound(*parsed, cut);
    }
  }
  const std::string alphabet = "ws:/[]@#?%.:0123456789abcdefWS \t\x7f\x80";
  std::mt19937 random(7);
  for (int round = 0; round < 20000; ++round) {
    std::string text = round % 2 == 0 ? "ws://" : "";
    const auto length = random() % 24;
    for (std::size_t i = 0; i < length; ++i) {
      text +=
          round % 3 == 0 ? static_cast<char>(random() % 256) : alphabet[random() % alphabet.size()];
    }
    if (const auto parsed = parse_relay_address(text)) expect_sound(*parsed, text);
  }
}

}  // namespace
}  // namespace pelko::core
