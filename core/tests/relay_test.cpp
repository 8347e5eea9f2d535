#include "pelko/core/relay.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <random>
#include <string>

#include "pelko/core/testkit/test_certs.hpp"
#include "pelko/core/testkit/test_relay.hpp"

namespace pelko::core {
namespace {

using testkit::bytes_of;
using testkit::Opcode;
using testkit::RelayPeer;
using testkit::TestCerts;
using testkit::TestLeaf;
using testkit::TestRelay;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "TOKEN";
constexpr std::string_view kTarget = "/api/desktop/link?role=desktop&id=0123456789abcdef";

void accept_and_read(RelayPeer& peer, std::size_t) {
  peer.accept();
  peer.read_until_closed();
}

// Polls until something other than TimedOut arrives; counts the TimedOut polls on the way. The
// bound only keeps a broken test from hanging.
RelayMessage read_next(RelayConnection& conn, int* timed_out = nullptr) {
  for (int poll = 0; poll < 2000; ++poll) {
    auto message = relay_read(conn);
    if (!std::holds_alternative<RelayTimedOut>(message)) return message;
    if (timed_out != nullptr) ++*timed_out;
  }
  ADD_FAILURE() << "nothing arrived";
  return RelayTimedOut{};
}

// A port on the loopback that nothing listens on.
std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// Runs every test over plain TCP (false) and over TLS (true).
class RelayTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() { certs_ = std::make_unique<TestCerts>(); }
  static void TearDownTestSuite() { certs_.reset(); }

  bool tls() const { return GetParam(); }

  std::unique_ptr<TestRelay> relay(TestRelay::Script script) const {
    return tls() ? std::make_unique<TestRelay>(std::move(script), *certs_)
                 : std::make_unique<TestRelay>(std::move(script));
  }

  static RelayOptions options() {
    RelayOptions options;
    options.extra_ca_file = certs_->ca_file();
    return options;
  }

  static std::expected<RelayConnection, ConnectError> open(const TestRelay& relay,
                                                           RelayOptions opts = options()) {
    return relay_open(relay.address(kTarget), kToken, opts);
  }

  // A relay that accepts, writes `bytes` and then reads what the client sends.
  std::unique_ptr<TestRelay> writing(std::vector<std::uint8_t> bytes) const {
    return relay([bytes](RelayPeer& peer, std::size_t) {
      peer.accept();
      peer.write(bytes);
      peer.read_until_closed();
    });
  }

  static inline std::unique_ptr<TestCerts> certs_;
};

INSTANTIATE_TEST_SUITE_P(PlainAndTls, RelayTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// Proves that nothing reached `relay` before: a later connect is its first connection.
void expect_untouched(const TestRelay& relay, const RelayOptions& options) {
  const auto probe = relay_open(relay.address("/probe"), kToken, options);
  ASSERT_TRUE(probe.has_value());
  ASSERT_EQ(relay.requests().size(), 1u);
  EXPECT_EQ(relay.requests()[0].target, "/probe");
  EXPECT_EQ(relay.connections(), 1u);
}

TEST_P(RelayTest, HandshakeCarriesTargetHostAndBearerProtocol) {
  const auto r = relay(accept_and_read);
  const auto conn = open(*r);
  ASSERT_TRUE(conn.has_value());
  const auto requests = r->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, kTarget);
  EXPECT_EQ(requests[0].host, "127.0.0.1:" + std::to_string(r->port()));
  EXPECT_EQ(requests[0].protocol, "bearer, TOKEN");
}

TEST_P(RelayTest, ConnectBuildsTheRelayAddressFromTheBase) {
  const auto r = relay(accept_and_read);
  const std::string base =
      std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(r->port());
  const auto conn = relay_connect(base, kToken, "00112233445566ff", options());
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(r->requests().at(0).target, "/api/desktop/link?role=desktop&id=00112233445566ff");
}

TEST_P(RelayTest, TokensThatCannotBeAHeaderAreRefusedWithoutTraffic) {
  const auto r = relay(accept_and_read);
  const std::string tokens[] = {"a\nb",        "a\rb", std::string("a\0b", 3), "a\x1f", "a\x7f",
                                "caf\xc3\xa9", "\x80"};
  for (const auto& token : tokens) {
    const auto conn = relay_open(r->address(kTarget), token, options());
    ASSERT_FALSE(conn.has_value());
    EXPECT_TRUE(conn.error().unauthorised);
  }
  expect_untouched(*r, options());
}

TEST_P(RelayTest, TabsAndPrintableAsciiInTheTokenAreCarried) {
  const auto r = relay(accept_and_read);
  const std::string tokens[] = {"a\tb", " ~!", "x"};
  for (const auto& token : tokens) {
    ASSERT_TRUE(relay_open(r->address(kTarget), token, options()).has_value()) << token;
  }
  const auto requests = r->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].protocol, "bearer, a\tb");
  EXPECT_EQ(requests[1].protocol, "bearer,  ~!");
  EXPECT_EQ(requests[2].protocol, "bearer, x");
}

TEST(RelayConnect, AddressesThatAreNotWsOrWssFailWithoutBeingUnauthorised) {
  for (const auto base : {"ftp://http.example", "https://user@relay.example", "gopher"}) {
    const auto conn = relay_connect(base, "a\nb", "0123456789abcdef");
    ASSERT_FALSE(conn.has_value()) << base;
    EXPECT_FALSE(conn.error().unauthorised) << base;
  }
}

TEST_P(RelayTest, OnlyStatus401IsUnauthorised) {
  const unsigned statuses[] = {401, 403, 404, 500, 200, 100};
  for (const unsigned status : statuses) {
    const auto r = relay([status](RelayPeer& peer, std::size_t) { peer.answer(status); });
    const auto conn = open(*r);
    ASSERT_FALSE(conn.has_value()) << status;
    EXPECT_EQ(conn.error().unauthorised, status == 401) << status;
  }
}

TEST_P(RelayTest, FollowsThreeRedirectsButNotAFourth) {
  for (const std::size_t redirects : {1u, 3u, 4u}) {
    std::string self;
    const auto r = relay([&self, redirects](RelayPeer& peer, std::size_t index) {
      if (index < redirects) {
        const unsigned statuses[] = {300, 399, 307, 302};
        peer.answer(statuses[index], self + std::to_string(index + 1));
      } else {
        accept_and_read(peer, index);
      }
    });
    self = r->address("/hop");
    const auto conn = open(*r);
    EXPECT_EQ(conn.has_value(), redirects <= 3) << redirects;
    if (!conn) {
      EXPECT_FALSE(conn.error().unauthorised);
    }
    const auto requests = r->requests();
    ASSERT_EQ(requests.size(), std::min<std::size_t>(redirects + 1, 4)) << redirects;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].target, i == 0 ? std::string(kTarget) : "/hop" + std::to_string(i));
      EXPECT_EQ(requests[i].host, "127.0.0.1:" + std::to_string(r->port()));
      EXPECT_EQ(requests[i].protocol, "bearer, TOKEN");
    }
  }
}

TEST_P(RelayTest, RedirectWithoutAUsableLocationFails) {
  const std::optional<std::string> locations[] = {std::nullopt, "/relative", "https://127.0.0.1/x",
                                                  "", "ws://"};
  for (const auto& location : locations) {
    const auto r = relay([location](RelayPeer& peer, std::size_t index) {
      if (index == 0) {
        peer.answer(301, location);
      } else {
        accept_and_read(peer, index);
      }
    });
    const auto conn = open(*r);
    ASSERT_FALSE(conn.has_value()) << location.value_or("(none)");
    EXPECT_FALSE(conn.error().unauthorised);
    EXPECT_EQ(r->requests().size(), 1u);
  }
}

TEST_P(RelayTest, StatusesOutsideThreeHundredsAreNotFollowed) {
  for (const unsigned status : {200u, 299u, 400u}) {
    std::string self;
    const auto r = relay([&self, status](RelayPeer& peer, std::size_t index) {
      if (index == 0) {
        peer.answer(status, self);
      } else {
        accept_and_read(peer, index);
      }
    });
    self = r->address("/next");
    const auto conn = open(*r);
    ASSERT_FALSE(conn.has_value()) << status;
    EXPECT_EQ(r->requests().size(), 1u);
  }
}

TEST_P(RelayTest, RedirectsBetweenRelays) {
  // From either kind to a TLS relay on another host name, and from plain to plain.
  TestRelay target_tls(accept_and_read, *certs_);
  TestRelay target_plain(accept_and_read);
  const auto to = [](const TestRelay& target, std::string_view host) {
    return [location = target.address("/next", host)](RelayPeer& peer, std::size_t) {
      peer.answer(308, location);
    };
  };
  const auto via_tls = relay(to(target_tls, "localhost"));
  ASSERT_TRUE(open(*via_tls).has_value());
  EXPECT_EQ(target_tls.requests().at(0).target, "/next");
  EXPECT_EQ(target_tls.requests().at(0).protocol, "bearer, TOKEN");

  const auto via_plain = relay(to(target_plain, "127.0.0.1"));
  const auto conn = open(*via_plain);
  if (tls()) {
    // Leaving TLS would send the token in the clear.
    ASSERT_FALSE(conn.has_value());
    EXPECT_FALSE(conn.error().unauthorised);
    expect_untouched(target_plain, options());
  } else {
    ASSERT_TRUE(conn.has_value());
  }
}

TEST_P(RelayTest, UnreachableStalledOrGarbledRelaysFail) {
  const auto scheme = tls() ? "wss" : "ws";
  const auto closed =
      relay_open(std::string(scheme) + "://127.0.0.1:" + std::to_string(closed_port()) + "/",
                 kToken, options());
  ASSERT_FALSE(closed.has_value());
  EXPECT_FALSE(closed.error().unauthorised);

  const auto stalled = relay([](RelayPeer& peer, std::size_t) { peer.hold(); });
  auto short_limit = options();
  short_limit.step_limit = 200ms;
  const auto timed_out = open(*stalled, short_limit);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_FALSE(timed_out.error().unauthorised);

  const auto unresolvable = relay_open("ws://name.invalid/", kToken, short_limit);
  EXPECT_FALSE(unresolvable.has_value());
}

TEST_P(RelayTest, RandomOrTruncatedUpgradeAnswersFail) {
  const std::string valid_101 =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Protocol: bearer\r\n\r\n";
  std::mt19937 random(11);
  std::vector<std::vector<std::uint8_t>> answers;
  for (int i = 0; i < 24; ++i) {
    std::vector<std::uint8_t> bytes(random() % 300);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    if (i % 3 == 0) {
      const auto prefix = bytes_of("HTTP/1.1 101 ");
      bytes.insert(bytes.begin(), prefix.begin(), prefix.end());
    }
    answers.push_back(std::move(bytes));
  }
  // A 101 missing its accept key, whole and cut short.
  for (std::size_t n = 0; n <= valid_101.size(); n += 7) {
    answers.push_back(bytes_of(std::string_view(valid_101).substr(0, n)));
  }
  const auto r =
      relay([&answers](RelayPeer& peer, std::size_t index) { peer.write(answers.at(index)); });
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const auto conn = open(*r);
    ASSERT_FALSE(conn.has_value()) << i;
    EXPECT_FALSE(conn.error().unauthorised) << i;
  }
}

TEST_P(RelayTest, ReadsTextAndBinaryMessages) {
  std::vector<std::uint8_t> bytes = testkit::server_frame(Opcode::text, bytes_of("{\"count\":0}"));
  const auto binary = testkit::server_frame(Opcode::binary, std::vector<std::uint8_t>{0, 1, 255});
  bytes.insert(bytes.end(), binary.begin(), binary.end());
  const auto r = writing(bytes);
  auto conn = open(*r);
  ASSERT_TRUE(conn.has_value());
  const auto text = read_next(*conn);
  ASSERT_TRUE(std::holds_alternative<RelayText>(text));
  EXPECT_EQ(std::get<RelayText>(text).text, "{\"count\":0}");
  const auto bin = read_next(*conn);
  ASSERT_TRUE(std::holds_alternative<RelayBinary>(bin));
  EXPECT_EQ(std::get<RelayBinary>(bin).bytes, (std::vector<std::uint8_t>{0, 1, 255}));
  EXPECT_TRUE(std::holds_alternative<RelayTimedOut>(relay_read(*conn)));
}

TEST_P(RelayTest, CloseCarriesItsCode) {
  const std::optional<std::uint16_t> codes[] = {4001, 1000, std::nullopt};
  for (const auto code : codes) {
    const auto r = relay([code](RelayPeer& peer, std::size_t) {
      peer.accept();
      peer.close(code);
      peer.read_until_closed();
    });
    auto conn = open(*r);
    ASSERT_TRUE(conn.has_value());
    const auto message = read_next(*conn);
    ASSERT_TRUE(std::holds_alternative<RelayClose>(message));
    EXPECT_EQ(std::get<RelayClose>(message).code, code);
    EXPECT_TRUE(std::holds_alternative<RelayFailed>(read_next(*conn)));
  }
}

TEST_P(RelayTest, MessageWrittenByteByByteArrivesWhole) {
  const auto frame = testkit::server_frame(Opcode::binary, bytes_of("slow"));
  const auto r = relay([frame](RelayPeer& peer, std::size_t) {
    peer.accept();
    peer.write_slowly(frame, 50ms);
    peer.read_until_closed();
  });
  auto conn = open(*r);
  ASSERT_TRUE(conn.has_value());
  int timed_out = 0;
  const auto message = read_next(*conn, &timed_out);
  ASSERT_TRUE(std::holds_alternative<RelayBinary>(message));
  EXPECT_EQ(std::get<RelayBinary>(message).bytes, bytes_of("slow"));
  EXPECT_GT(timed_out, 0);
}

TEST_P(RelayTest, FragmentsWithAPingBetweenGiveOneMessageAndAPong) {
  const auto r = relay([](RelayPeer& peer, std::size_t) {
    peer.accept();
    peer.send(Opcode::binary, bytes_of("ab"), false);
    peer.send(Opcode::continuation, bytes_of("cd"), false);
    peer.send(Opcode::ping, bytes_of("p"));
    peer.send(Opcode::continuation, bytes_of("ef"), true);
    peer.read_until_closed();
  });
  {
    auto conn = open(*r);
    ASSERT_TRUE(conn.has_value());
    EXPECT_TRUE(std::holds_alternative<RelayPing>(read_next(*conn)));
    const auto message = read_next(*conn);
    ASSERT_TRUE(std::holds_alternative<RelayBinary>(message));
    EXPECT_EQ(std::get<RelayBinary>(message).bytes, bytes_of("abcdef"));
  }
  r->wait_finished(1);
  EXPECT_EQ(r->pongs(), 1u);
}

TEST_P(RelayTest, UnaskedPongIsReported) {
  const auto r = writing(testkit::server_frame(Opcode::pong, {}));
  auto conn = open(*r);
  ASSERT_TRUE(conn.has_value());
  EXPECT_TRUE(std::holds_alternative<RelayPong>(read_next(*conn)));
}

TEST_P(RelayTest, MessagesUpToTheCapAreReadAndLargerOnesFail) {
  const std::size_t cap = RelayOptions{}.message_cap;
  ASSERT_EQ(cap, 1'048'576u);
  EXPECT_EQ(RelayOptions{}.step_limit, 10s);
  for (const std::size_t size : {cap, cap + 1}) {
    const auto r =
        writing(testkit::server_frame(Opcode::binary, std::vector<std::uint8_t>(size, 7)));
    auto conn = open(*r);
    ASSERT_TRUE(conn.has_value());
    const auto message = read_next(*conn);
    if (size == cap) {
      ASSERT_TRUE(std::holds_alternative<RelayBinary>(message));
      EXPECT_EQ(std::get<RelayBinary>(message).bytes.size(), cap);
    } else {
      EXPECT_TRUE(std::holds_alternative<RelayFailed>(message));
    }
  }
  // A smaller cap counts fragments together.
  auto small = options();
  small.message_cap = 4;
  const auto r = relay([](RelayPeer& peer, std::size_t) {
    peer.accept();
    peer.send(Opcode::binary, bytes_of("abc"), false);
    peer.send(Opcode::continuation, bytes_of("de"), true);
    peer.read_until_closed();
  });
  auto conn = open(*r, small);
  ASSERT_TRUE(conn.has_value());
  EXPECT_TRUE(std::holds_alternative<RelayFailed>(read_next(*conn)));
}

TEST_P(RelayTest, ResetGivesFailedNotTimedOut) {
  const auto r = relay([](RelayPeer& peer, std::size_t) {
    peer.accept();
    peer.reset();
  });
  auto conn = open(*r);
  ASSERT_TRUE(conn.has_value());
  EXPECT_TRUE(std::holds_alternative<RelayFailed>(read_next(*conn)));
  EXPECT_TRUE(std::holds_alternative<RelayFailed>(relay_read(*conn)));
}

TEST_P(RelayTest, RandomAndTruncatedFramesNeverCrash) {
  std::vector<std::vector<std::uint8_t>> streams;
  std::vector<std::uint8_t> valid;
  for (const auto& frame :
       {testkit::server_frame(Opcode::text, bytes_of("hello")),
        testkit::server_frame(Opcode::binary, std::vector<std::uint8_t>(300, 1)),
        testkit::server_frame(Opcode::ping, bytes_of("x")),
        testkit::server_frame(Opcode::close, std::vector<std::uint8_t>{15, 161})}) {
    valid.insert(valid.end(), frame.begin(), frame.end());
  }
  for (std::size_t n = 0; n < valid.size(); n += 5) {
    streams.emplace_back(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(n));
  }
  std::mt19937 random(5);
  for (int i = 0; i < 40; ++i) {
    std::vector<std::uint8_t> bytes(1 + random() % 200);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    streams.push_back(std::move(bytes));
  }
  const auto r = relay([&streams](RelayPeer& peer, std::size_t index) {
    peer.accept();
    peer.write(streams.at(index));
  });
  for (std::size_t i = 0; i < streams.size(); ++i) {
    auto conn = open(*r);
    ASSERT_TRUE(conn.has_value()) << i;
    // The relay ends every stream, so each one ends in Close or Failed.
    bool ended = false;
    for (int step = 0; step < 50 && !ended; ++step) {
      const auto message = read_next(*conn);
      ended = std::holds_alternative<RelayClose>(message) ||
              std::holds_alternative<RelayFailed>(message);
    }
    EXPECT_TRUE(ended) << i;
  }
}

TEST_P(RelayTest, SendArrivesAsOneMaskedBinaryMessage) {
  const auto r = relay(accept_and_read);
  std::optional<RelayConnection> conn;
  if (auto opened = open(*r)) conn.emplace(std::move(*opened));
  ASSERT_TRUE(conn.has_value());
  const std::vector<std::uint8_t> frame(70'000, 0x5A);
  link_send_frame(conn, frame);
  link_send_frame(conn, {1, 2, 3});
  ASSERT_TRUE(conn.has_value());
  conn.reset();
  r->wait_finished(1);
  EXPECT_FALSE(r->saw_unmasked_frame());
  const auto messages = r->messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_FALSE(messages[0].text);
  EXPECT_EQ(messages[0].payload, frame);
  EXPECT_EQ(messages[1].payload, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_P(RelayTest, ReadCompletedDuringASendIsKept) {
  const auto r = relay([](RelayPeer& peer, std::size_t) {
    peer.accept();
    peer.send(Opcode::text, bytes_of("early"));
    peer.read_until_closed();
  });
  std::optional<RelayConnection> conn;
  if (auto opened = open(*r)) conn.emplace(std::move(*opened));
  ASSERT_TRUE(conn.has_value());
  for (int i = 0; i < 20 && conn; ++i) link_send_frame(conn, std::vector<std::uint8_t>(1000, 1));
  ASSERT_TRUE(conn.has_value());
  const auto message = read_next(*conn);
  ASSERT_TRUE(std::holds_alternative<RelayText>(message));
  EXPECT_EQ(std::get<RelayText>(message).text, "early");
}

TEST_P(RelayTest, SendWithoutAConnectionIsDropped) {
  std::optional<RelayConnection> none;
  link_send_frame(none, {1, 2, 3});
  EXPECT_FALSE(none.has_value());
}

TEST_P(RelayTest, SendToAResetRelayLeavesNoConnection) {
  const auto r = relay([](RelayPeer& peer, std::size_t) {
    peer.accept();
    peer.reset();
  });
  std::optional<RelayConnection> conn;
  if (auto opened = open(*r)) conn.emplace(std::move(*opened));
  ASSERT_TRUE(conn.has_value());
  r->wait_finished(1);
  // The first writes may still be taken before the reset is seen; later ones cannot.
  for (int i = 0; i < 100 && conn; ++i) link_send_frame(conn, std::vector<std::uint8_t>(4096, 1));
  EXPECT_FALSE(conn.has_value());
}

TEST_P(RelayTest, SendToARelayThatStopsReadingEndsAtTheLimit) {
  const auto r = relay([](RelayPeer& peer, std::size_t) {
    peer.accept();
    peer.hold();
  });
  auto short_limit = options();
  short_limit.step_limit = 200ms;
  std::optional<RelayConnection> conn;
  if (auto opened = open(*r, short_limit)) conn.emplace(std::move(*opened));
  ASSERT_TRUE(conn.has_value());
  // Far more than the loopback's socket buffers hold.
  link_send_frame(conn, std::vector<std::uint8_t>(64u << 20, 1));
  EXPECT_FALSE(conn.has_value());
}

TEST_P(RelayTest, DroppingWithAReadPendingClosesAtOnce) {
  const auto r = relay(accept_and_read);
  {
    auto conn = open(*r);
    ASSERT_TRUE(conn.has_value());
    EXPECT_TRUE(std::holds_alternative<RelayTimedOut>(relay_read(*conn)));
  }
  r->wait_finished(1);
  EXPECT_TRUE(r->messages().empty());
}

TEST_P(RelayTest, MovedConnectionKeepsWorking) {
  const auto r = writing(testkit::server_frame(Opcode::text, bytes_of("moved")));
  auto opened = open(*r);
  ASSERT_TRUE(opened.has_value());
  RelayConnection moved = std::move(*opened);
  RelayConnection target = std::move(moved);
  const auto message = read_next(target);
  ASSERT_TRUE(std::holds_alternative<RelayText>(message));
  EXPECT_EQ(std::get<RelayText>(message).text, "moved");
}

class RelayTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = std::make_unique<TestCerts>(); }
  static void TearDownTestSuite() { certs_.reset(); }
  static RelayOptions options() {
    RelayOptions options;
    options.extra_ca_file = certs_->ca_file();
    return options;
  }
  static inline std::unique_ptr<TestCerts> certs_;
};

TEST_F(RelayTlsTest, NameAndAddressOfTheCertificateConnect) {
  TestRelay relay(accept_and_read, *certs_);
  for (const auto host : {"localhost", "127.0.0.1"}) {
    const auto conn = relay_open(relay.address("/", host), kToken, options());
    EXPECT_TRUE(conn.has_value()) << host;
  }
  EXPECT_EQ(relay.requests().size(), 2u);
}

TEST_F(RelayTlsTest, WrongHostOrUntrustedCertificateFailsBeforeTheRequest) {
  TestRelay wrong(accept_and_read, *certs_, TestLeaf::wrong_host);
  for (const auto host : {"localhost", "127.0.0.1"}) {
    const auto conn = relay_open(wrong.address("/", host), kToken, options());
    ASSERT_FALSE(conn.has_value()) << host;
    EXPECT_FALSE(conn.error().unauthorised);
  }
  TestRelay right(accept_and_read, *certs_);
  const auto untrusted = relay_open(right.address("/"), kToken, RelayOptions{});
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_FALSE(untrusted.error().unauthorised);
  auto missing_ca = options();
  missing_ca.extra_ca_file = certs_->folder() / "missing.pem";
  EXPECT_FALSE(relay_open(right.address("/"), kToken, missing_ca).has_value());

  wrong.wait_finished(2);
  right.wait_finished(1);
  EXPECT_TRUE(wrong.requests().empty());
  EXPECT_TRUE(right.requests().empty());
  EXPECT_EQ(right.connections(), 1u);
}

}  // namespace
}  // namespace pelko::core
