// The stand-in relay on 127.0.0.1, plain and TLS: desktops through the relay client, phones
// through their relay transport, upgrades and pages through a raw client. Waits are bounded;
// nothing is timed.

#include "pelko/relay/relay.hpp"

#include <gtest/gtest.h>

#include <boost/beast/websocket.hpp>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "pelko/base/hex.hpp"
#include "pelko/base/log.hpp"
#include "pelko/core/relay.hpp"
#include "pelko/core/testkit/test_certs.hpp"
#include "pelko/relay/phone_link.hpp"
#include "raw_client.hpp"

namespace pelko::relay {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using test_client::HttpAnswer;
using test_client::RawClient;
using test_client::upgrade_request;

constexpr auto kWait = 10s;
constexpr std::string_view kPc = "0123456789abcdef";
constexpr phone::Id kPcId = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
constexpr phone::Id kPhoneA = {0xa1, 0, 0, 0, 0, 0, 0, 0x01};
constexpr phone::Id kPhoneB = {0xb2, 0, 0, 0, 0, 0, 0, 0x02};
// Printable, so that a text message starting with it is valid UTF-8.
constexpr phone::Id kTextPhone = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};

std::string hex(const phone::Id& id) { return base::hex_encode(id); }

Bytes addressed(const phone::Id& id, std::string_view payload) {
  Bytes bytes(id.begin(), id.end());
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

class RelayTest : public ::testing::TestWithParam<bool> {
 public:
  void SetUp() override {
    RelayConfig config;
    if (GetParam()) {
      config.tls_cert = certs_.cert_file(core::testkit::TestLeaf::localhost);
      config.tls_key = certs_.key_file(core::testkit::TestLeaf::localhost);
    }
    config.on_pad = [this](std::string_view text) {
      std::lock_guard lock(mutex_);
      pads_.emplace_back(text);
    };
    auto started = Relay::start(std::move(config));
    ASSERT_TRUE(started) << started.error();
    relay_ = std::move(*started);
  }

  core::RelayOptions options() const {
    return {.extra_ca_file = certs_.ca_file(), .message_cap = 2 * kMessageCap};
  }
  RawClient raw() {
    const auto ca = certs_.ca_file();
    return RawClient(relay_->port(), GetParam() ? &ca : nullptr);
  }

  HttpAnswer post(std::string_view target, std::string body = {},
                  std::optional<std::string> origin = std::nullopt,
                  std::optional<std::string> authorization = std::nullopt) {
    http::request<http::string_body> request{http::verb::post, target, 11};
    request.body() = std::move(body);
    if (origin) request.set(http::field::origin, *origin);
    if (authorization) request.set(http::field::authorization, *authorization);
    return raw().call(std::move(request));
  }
  HttpAnswer get(std::string_view target) {
    return raw().call(http::request<http::string_body>{http::verb::get, target, 11});
  }

  std::string sign_in() {
    const auto answer = post("/api/sign-in");
    EXPECT_EQ(answer.status, 200u);
    return nlohmann::json::parse(answer.body).at("token").get<std::string>();
  }

  core::RelayConnection desktop(const std::string& token, std::string_view id = kPc) {
    auto conn = core::relay_connect(relay_->base(), token, id, options());
    if (!conn) throw std::runtime_error("desktop refused");
    return std::move(*conn);
  }

  std::unique_ptr<RelayPhoneLink> phone_link(const std::string& token,
                                             const phone::Id& pc = kPcId) {
    return std::make_unique<RelayPhoneLink>(relay_->base(), token, pc, options());
  }

  // The next message that is not a poll's time-out or a control frame, waiting at most kWait.
  static core::RelayMessage next(core::RelayConnection& conn) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto message = core::relay_read(conn);
      if (!std::holds_alternative<core::RelayTimedOut>(message) &&
          !std::holds_alternative<core::RelayPing>(message) &&
          !std::holds_alternative<core::RelayPong>(message)) {
        return message;
      }
    }
    return core::RelayTimedOut{};
  }
  static std::optional<long> notice(core::RelayConnection& conn) {
    const auto message = next(conn);
    const auto* text = std::get_if<core::RelayText>(&message);
    if (!text) return std::nullopt;
    const auto json = nlohmann::json::parse(text->text);
    if (json.size() != 2 || json.at("type") != "phones") return std::nullopt;
    return json.at("count").get<long>();
  }
  static std::optional<Bytes> binary(core::RelayConnection& conn) {
    auto message = next(conn);
    auto* got = std::get_if<core::RelayBinary>(&message);
    if (!got) return std::nullopt;
    return std::move(got->bytes);
  }
  static std::optional<std::uint16_t> close_code(core::RelayConnection& conn) {
    const auto message = next(conn);
    const auto* close = std::get_if<core::RelayClose>(&message);
    if (!close) ADD_FAILURE() << "not a close: variant " << message.index();
    return close ? close->code : std::nullopt;
  }

  core::testkit::TestCerts certs_;
  std::unique_ptr<Relay> relay_;
  std::mutex mutex_;
  std::vector<std::string> pads_;
};

INSTANTIATE_TEST_SUITE_P(PlainAndTls, RelayTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST_P(RelayTest, UpgradesAreCheckedByPathQueryAndToken) {
  const std::string token = sign_in();
  const std::string bearer = "bearer, " + token;
  auto pc = desktop(token);
  const std::string phone_query = "/api/phone/link?pc=" + std::string(kPc) + "&phone=";
  struct Case {
    std::string target;
    std::optional<std::string> protocol;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"/api/desktop/link?role=desktop&id=fedcba9876543210", bearer, 101},
      {"/api/desktop/link?role=desktop&id=FEDCBA9876543210", bearer, 404},
      {"/api/desktop/link?role=desktop&id=fedcba987654321", bearer, 404},
      {"/api/desktop/link?role=desktop&id=fedcba98765432100", bearer, 404},
      {"/api/desktop/link?role=desktop&id=fedcba987654321g", bearer, 404},
      {"/api/desktop/link?role=phone&id=fedcba9876543210", bearer, 404},
      {"/api/desktop/link?id=fedcba9876543210&role=desktop", bearer, 404},
      {"/api/desktop/link?role=desktop&id=fedcba9876543210&x=1", bearer, 404},
      {"/api/desktop/link/?role=desktop&id=fedcba9876543210", bearer, 404},
      {"/api/desktop/link", bearer, 404},
      {"/api/desktop/link?role=desktop&id=fedcba9876543210", std::nullopt, 401},
      {"/api/desktop/link?role=desktop&id=fedcba9876543210", "bearer, unknown", 401},
      {"/api/desktop/link?role=desktop&id=fedcba9876543210", "Bearer, " + token, 401},
      {"/api/desktop/link?role=desktop&id=fedcba9876543210", "bearer, " + token + ", x", 401},
      {"/api/desktop/link?role=desktop&id=fedcba9876543210", token, 401},
      {"/api/desktop/link?role=desktop&id=zz", "bearer, unknown", 404},
      {phone_query + "00000000000000a1", bearer, 101},
      {phone_query + "00000000000000A1", bearer, 404},
      {phone_query + "00000000000000a", bearer, 404},
      {"/api/phone/link?phone=00000000000000a1&pc=" + std::string(kPc), bearer, 404},
      {"/api/phone/link?pc=1111111111111111&phone=00000000000000a1", bearer, 404},
      {phone_query + "00000000000000a1", "bearer, unknown", 401},
      {"/api/other?role=desktop&id=fedcba9876543210", bearer, 404},
      {"/", bearer, 404},
  };
  for (const auto& c : cases) {
    const auto answer = raw().call(upgrade_request(c.target, c.protocol));
    EXPECT_EQ(answer.status, c.status) << c.target << " " << c.protocol.value_or("(none)");
    if (c.status == 101) {
      EXPECT_EQ(answer.fields[http::field::sec_websocket_protocol], "bearer");
    }
    for (const auto& field : answer.fields) {
      EXPECT_EQ(std::string_view(field.value()).find(token), std::string_view::npos);
    }
  }

  const auto refused = core::relay_connect(relay_->base(), "not-a-token", kPc, options());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().unauthorised);
}

TEST_P(RelayTest, NoticesFollowThePhoneCountAndMessagesAreRoutedByTheirId) {
  base::LogCapture log;
  const std::string token = sign_in();
  auto pc = desktop(token);
  EXPECT_EQ(notice(pc), 0);

  auto a = phone_link(token);
  a->send(addressed(kPhoneA, "hello from a"));
  EXPECT_EQ(notice(pc), 1);
  EXPECT_EQ(binary(pc), addressed(kPhoneA, "hello from a"));
  auto b = phone_link(token);
  b->send(addressed(kPhoneB, "hello from b"));
  EXPECT_EQ(notice(pc), 2);
  EXPECT_EQ(binary(pc), addressed(kPhoneB, "hello from b"));

  // Dropped: too short, another phone's id, an unknown phone; then one that passes.
  a->send(Bytes(kPhoneA.begin(), kPhoneA.begin() + 7));
  a->send(addressed(kPhoneB, "a posing as b"));
  a->send(addressed(kPhoneA, "second from a"));
  EXPECT_EQ(binary(pc), addressed(kPhoneA, "second from a"));

  std::optional<core::RelayConnection> out = desktop(token, "fedcba9876543210");
  EXPECT_EQ(notice(*out), 0);
  core::link_send_frame(out, addressed(kPhoneA, "from another pc"));
  std::optional<core::RelayConnection> in = std::move(pc);
  core::link_send_frame(in, Bytes(kPhoneB.begin(), kPhoneB.begin() + 7));
  core::link_send_frame(in, addressed({9, 9, 9, 9, 9, 9, 9, 9}, "to nobody"));
  core::link_send_frame(in, addressed(kPhoneB, "to b"));
  core::link_send_frame(in, addressed(kPhoneA, "to a"));
  EXPECT_EQ(b->receive(kWait), addressed(kPhoneB, "to b"));
  EXPECT_EQ(a->receive(kWait), addressed(kPhoneA, "to a"));

  b.reset();
  EXPECT_EQ(notice(*in), 1);
  a.reset();
  EXPECT_EQ(notice(*in), 0);

  bool connects = false;
  bool notices = false;
  for (const auto& record : log.records("relay")) {
    EXPECT_EQ(record.text.find(token), std::string::npos) << record.text;
    EXPECT_EQ(record.text.find("hello"), std::string::npos) << record.text;
    connects = connects || record.text.find("connected") != std::string::npos;
    notices = notices || record.text.find("notice") != std::string::npos;
  }
  EXPECT_TRUE(connects);
  EXPECT_TRUE(notices);
}

TEST(RelayText, TextFromAPhoneIsDropped) {
  auto started = Relay::start({});
  ASSERT_TRUE(started) << started.error();
  auto& relay = **started;
  const auto signed_in =
      RawClient(relay.port(), nullptr)
          .call(http::request<http::string_body>{http::verb::post, "/api/sign-in", 11});
  const auto token = nlohmann::json::parse(signed_in.body).at("token").get<std::string>();
  auto pc = core::relay_connect(relay.base(), token, kPc);
  ASSERT_TRUE(pc);
  ASSERT_TRUE(std::holds_alternative<core::RelayText>(RelayTest::next(*pc)));

  // The relay client sends binary only; a WebSocket of the test's own sends the text.
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), relay.port()});
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& request) {
    request.set(http::field::sec_websocket_protocol, "bearer, " + token);
  }));
  ws.handshake("127.0.0.1", "/api/phone/link?pc=" + std::string(kPc) + "&phone=" + hex(kTextPhone));
  ASSERT_TRUE(std::holds_alternative<core::RelayText>(RelayTest::next(*pc)));
  const Bytes text = addressed(kTextPhone, "text");
  ws.text(true);
  ws.write(asio::buffer(text));
  const Bytes after = addressed(kTextPhone, "after text");
  ws.binary(true);
  ws.write(asio::buffer(after));
  EXPECT_EQ(RelayTest::binary(*pc), after);
}

TEST_P(RelayTest, ANewerConnectionReplacesTheOlder) {
  const std::string token = sign_in();
  auto first = desktop(token);
  EXPECT_EQ(notice(first), 0);
  auto p1 = phone_link(token);
  p1->send(addressed(kPhoneA, "one"));
  EXPECT_EQ(notice(first), 1);
  EXPECT_EQ(binary(first), addressed(kPhoneA, "one"));

  auto second = desktop(token);
  EXPECT_EQ(close_code(first), 1000);
  EXPECT_EQ(notice(second), 1);

  auto p2 = phone_link(token);
  p2->send(addressed(kPhoneA, "two"));
  EXPECT_EQ(p1->receive(kWait), std::nullopt);
  EXPECT_EQ(p1->closed_with(), 1000);
  // Still one phone: no notice comes before the message.
  EXPECT_EQ(binary(second), addressed(kPhoneA, "two"));
}

TEST_P(RelayTest, SigningOutClosesItsConnectionsWith4001) {
  const std::string token = sign_in();
  const std::string other = sign_in();
  EXPECT_NE(token, other);
  EXPECT_EQ(token.size(), 43u);
  auto pc = desktop(token);
  EXPECT_EQ(notice(pc), 0);
  auto phone = phone_link(token);
  phone->send(addressed(kPhoneA, "hi"));
  EXPECT_EQ(notice(pc), 1);
  EXPECT_EQ(binary(pc), addressed(kPhoneA, "hi"));
  auto kept = desktop(other, "fedcba9876543210");
  EXPECT_EQ(notice(kept), 0);

  EXPECT_EQ(post("/api/sign-out", {}, std::nullopt, "Bearer unknown").status, 401u);
  EXPECT_EQ(post("/api/sign-out", {}, std::nullopt, "Bearer " + token).status, 204u);
  EXPECT_EQ(close_code(pc), 4001);
  EXPECT_EQ(phone->receive(kWait), std::nullopt);
  EXPECT_EQ(phone->closed_with(), 4001);
  const auto again = core::relay_connect(relay_->base(), token, kPc, options());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().unauthorised);
  EXPECT_EQ(post("/api/sign-out", {}, std::nullopt, "Bearer " + token).status, 401u);
  // The other sign-in is untouched.
  std::optional<core::RelayConnection> still = std::move(kept);
  core::link_send_frame(still, addressed(kPhoneB, "x"));
  ASSERT_TRUE(still);
}

TEST_P(RelayTest, AMessageOverTheCapCloses1009) {
  const std::string token = sign_in();
  auto pc = desktop(token);
  EXPECT_EQ(notice(pc), 0);
  auto phone = phone_link(token);
  phone->send(addressed(kPhoneA, std::string(kMessageCap - 8, 'x')));
  EXPECT_EQ(notice(pc), 1);
  const auto whole = binary(pc);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), kMessageCap);

  const std::string bearer = "bearer, " + token;
  const std::string phone_b = "/api/phone/link?pc=" + std::string(kPc) + "&phone=" + hex(kPhoneB);
  EXPECT_EQ(raw().oversize(upgrade_request(phone_b, bearer), kMessageCap + 1), 1009);
  EXPECT_EQ(
      raw().oversize(upgrade_request("/api/desktop/link?role=desktop&id=fedcba9876543210", bearer),
                     kMessageCap + 1),
      1009);
}

TEST_P(RelayTest, PagesAndTheirCalls) {
  const auto page = get("/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.fields["Content-Security-Policy"],
            "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost");
  for (const char* part : {">Sign in<", ">Sign out<", ">Use my phone<", "<textarea",
                           "src=\"/sign-in.js\"", "data-auto=\"0\""}) {
    EXPECT_NE(page.body.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(page.body.find("<script>"), std::string::npos);
  const auto script = get("/sign-in.js");
  EXPECT_EQ(script.status, 200u);
  EXPECT_NE(script.body.find("window.pelko.invoke('phone_window')"), std::string::npos);
  const auto remote = get("/remote");
  EXPECT_EQ(remote.status, 404u);
  EXPECT_EQ(remote.body, "This stand-in has no phone page; the phone simulator plays the phone.");
  EXPECT_EQ(get("/api/sign-in").status, 404u);
  EXPECT_EQ(get("/nothing").status, 404u);

  EXPECT_EQ(post("/api/pad", "Hello \"pad\"\n\xff").status, 204u);
  EXPECT_EQ(post("/api/pad", "from elsewhere", "https://elsewhere.example").status, 403u);
  EXPECT_EQ(post("/api/sign-in", {}, "https://elsewhere.example").status, 403u);
  const std::string own = std::string(GetParam() ? "https" : "http") + "://127.0.0.1";
  EXPECT_EQ(post("/api/pad", "same site", own).status, 204u);
  std::lock_guard lock(mutex_);
  EXPECT_EQ(pads_, (std::vector<std::string>{R"("Hello \"pad\"\n�")", R"("same site")"}));
}

// Random bytes and every cut of a valid upgrade: the relay answers an error or closes, never
// upgrades, and keeps serving.
TEST(RelayHostileInput, RandomAndTruncatedRequestsAreRefused) {
  auto started = Relay::start({});
  ASSERT_TRUE(started) << started.error();
  auto& relay = **started;
  auto check = [&](std::span<const std::uint8_t> bytes) {
    const std::string got = RawClient(relay.port(), nullptr).exchange(bytes);
    EXPECT_TRUE(got.empty() || got.starts_with("HTTP/1.1 4")) << got.substr(0, 40);
  };
  std::mt19937 random(4107);
  for (int round = 0; round < 200; ++round) {
    Bytes noise(random() % 300);
    for (auto& b : noise) b = static_cast<std::uint8_t>(random());
    check(noise);
  }
  const std::string valid =
      "GET /api/desktop/link?role=desktop&id=0123456789abcdef HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: bearer, unknown\r\n\r\n";
  for (std::size_t cut = 0; cut <= valid.size(); ++cut) {
    check(std::span(reinterpret_cast<const std::uint8_t*>(valid.data()), cut));
  }
  const std::string huge =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(16 * 1024, 'a') + "\r\n\r\n";
  const std::string answer =
      RawClient(relay.port(), nullptr)
          .exchange(std::span(reinterpret_cast<const std::uint8_t*>(huge.data()), huge.size()));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer.substr(0, 40);

  const auto signed_in =
      RawClient(relay.port(), nullptr)
          .call(http::request<http::string_body>{http::verb::post, "/api/sign-in", 11});
  const auto token = nlohmann::json::parse(signed_in.body).at("token").get<std::string>();
  EXPECT_TRUE(core::relay_connect(relay.base(), token, kPc));
}

TEST(RelayListen, AddressesAreParsed) {
  EXPECT_EQ(parse_listen("127.0.0.1:47443"),
            (std::pair<std::string, std::uint16_t>{"127.0.0.1", 47443}));
  EXPECT_EQ(parse_listen("[::1]:0"), (std::pair<std::string, std::uint16_t>{"::1", 0}));
  for (const char* bad : {"", ":80", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:8x",
                          "::1:80", "[::1]80", "127.0.0.1:-1"}) {
    EXPECT_FALSE(parse_listen(bad)) << bad;
  }
  RelayConfig named;
  named.host = "localhost";
  EXPECT_FALSE(Relay::start(std::move(named)));
  RelayConfig half;
  half.tls_cert = "/nonexistent.pem";
  EXPECT_FALSE(Relay::start(std::move(half)));
}

}  // namespace
}  // namespace pelko::relay
