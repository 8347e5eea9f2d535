/*
 * Runs the relay client against a LiveRelay from the test kit, checking both ends of the same
 * connection. One test follows a connection from opening through frames in each direction to its
 * close code, the other scripts refusals before a connection is accepted. Waits on the relay's
 * side have a limit of 10 seconds.
 */
#include <gtest/gtest.h>

#include "pelko/core/relay.hpp"
#include "pelko/core/testkit/test_relay.hpp"

namespace pelko::core {
namespace {

using namespace std::chrono_literals;
using testkit::LiveRelay;

// Reads until something other than a timed-out poll comes, at most 300 polls.
RelayMessage read_one(RelayConnection& connection) {
  for (int n = 0; n < 300; ++n) {
    RelayMessage message = relay_read(connection);
    if (!std::holds_alternative<RelayTimedOut>(message)) return message;
  }
  // Returning the time-out lets the caller's type check fail instead of hanging the test.
  return RelayTimedOut{};
}

TEST(LiveRelay, CarriesBothWaysAsItGoesAndClosesWithTheCode) {
  LiveRelay relay;
  auto opened = relay_connect(relay.base(), "tok", "0011223344556677");
  ASSERT_TRUE(opened);
  // The connection sits in an optional because link_send_frame takes it so, and reset can then end
  // the client's side.
  std::optional<RelayConnection> connection = std::move(*opened);
  const auto link = relay.link(0, 10s);
  ASSERT_TRUE(link);

  link->push_text("notice");
  link->push_binary(std::vector<std::uint8_t>{1, 2, 3});
  const auto text = read_one(*connection);
  ASSERT_TRUE(std::holds_alternative<RelayText>(text));
  EXPECT_EQ(std::get<RelayText>(text).text, "notice");
  const auto binary = read_one(*connection);
  ASSERT_TRUE(std::holds_alternative<RelayBinary>(binary));
  EXPECT_EQ(std::get<RelayBinary>(binary).bytes, (std::vector<std::uint8_t>{1, 2, 3}));

  link_send_frame(connection, {4, 5, 6});
  const auto sent = link->next(10s);
  ASSERT_TRUE(sent);
  EXPECT_FALSE(sent->text);
  EXPECT_EQ(sent->payload, (std::vector<std::uint8_t>{4, 5, 6}));
  // With no wait allowed, this shows that one send produced one message.
  EXPECT_FALSE(link->next(0ms));

  link->close(4001);
  const auto closed = read_one(*connection);
  ASSERT_TRUE(std::holds_alternative<RelayClose>(closed));
  EXPECT_EQ(std::get<RelayClose>(closed).code, 4001);
  connection.reset();
  // The link ends only after the client has dropped its connection above.
  EXPECT_TRUE(link->wait_ended(10s));
  EXPECT_EQ(relay.relay().requests().at(0).protocol, "bearer, tok");
}

TEST(LiveRelay, AnswersTheConnectionsItIsToldToRefuse) {
  LiveRelay relay;
  // The refusals are used up in order, one per attempt, so the third attempt succeeds. Refused
  // attempts make no link: the third one is link 0.
  relay.refuse_next({401, 500});
  const auto first = relay_connect(relay.base(), "tok", "00");
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().unauthorised);
  const auto second = relay_connect(relay.base(), "tok", "00");
  ASSERT_FALSE(second);
  EXPECT_FALSE(second.error().unauthorised);
  EXPECT_TRUE(relay_connect(relay.base(), "tok", "00"));
  EXPECT_TRUE(relay.link(0, 10s));
  EXPECT_FALSE(relay.link(1, 0ms));
}

}  // namespace
}  // namespace pelko::core
