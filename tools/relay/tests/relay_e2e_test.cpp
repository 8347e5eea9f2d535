// The phone service end to end through the stand-in relay over TLS: the loop on its own thread
// with the relay client, a phone simulator on the phone's path, a scripted screen, a recording
// injector and the real data protection in a temporary folder. Waits are bounded; nothing is
// timed.

#include <gtest/gtest.h>

#include "pelko/core/service.hpp"
#include "pelko/core/testkit/test_certs.hpp"
#include "pelko/os/fakes/test_files.hpp"
#include "pelko/phone/simulator.hpp"
#include "pelko/phone/testkit/service_run.hpp"
#include "pelko/relay/phone_link.hpp"
#include "pelko/relay/relay.hpp"
#include "raw_client.hpp"

namespace pelko::relay {
namespace {

using namespace std::chrono_literals;
namespace ev = core::service_event;

constexpr auto kWait = 10s;

// Answers every find with a note; this test does not look.
class NoFinder final : public core::LookWorker {
 public:
  void look_worker(base::Receiver<core::LookRequest> requests,
                   base::Sender<core::LookResult> results) override {
    while (auto request = requests.recv()) {
      if (!results.send({request->phone, {{"t", "note"}, {"text", "not found"}}})) return;
    }
  }
};

class RelayEndToEnd : public ::testing::Test {
 protected:
  RelayEndToEnd()
      : relay_(start_relay(certs_)),
        port_(core::system_relay_port({.extra_ca_file = certs_.ca_file()})),
        service_({.base = relay_->base(),
                  .relay = port_.get(),
                  .folder = folder_.path(),
                  .look = std::make_shared<NoFinder>()}) {}

  static std::unique_ptr<Relay> start_relay(const core::testkit::TestCerts& certs) {
    RelayConfig config;
    config.tls_cert = certs.cert_file(core::testkit::TestLeaf::localhost);
    config.tls_key = certs.key_file(core::testkit::TestLeaf::localhost);
    return Relay::start(std::move(config)).value();
  }

  template <class E>
  std::optional<E> wait_event(std::size_t& from) {
    return service_.wait_event<E>(from);
  }

  std::unique_ptr<RelayPhoneLink> phone_link(const std::string& token, const phone::Id& pc) {
    return std::make_unique<RelayPhoneLink>(
        relay_->base(), token, pc,
        core::RelayOptions{.extra_ca_file = certs_.ca_file(), .message_cap = kMessageCap});
  }

  os::TempFolder folder_;
  core::testkit::TestCerts certs_;
  std::unique_ptr<Relay> relay_;
  std::unique_ptr<core::RelayPort> port_;
  phone::testkit::ServiceRun service_;
};

TEST_F(RelayEndToEnd, APhonePairsViewsTapsAndLeavingEndsItsSession) {
  const auto ca = certs_.ca_file();
  const std::string token = test_client::sign_in(relay_->port(), &ca);
  ASSERT_FALSE(token.empty());
  service_.start();
  std::size_t seen = 0;
  ASSERT_TRUE(wait_event<ev::Phones>(seen));
  service_.tell(core::app_msg::SignedIn{token});
  ASSERT_EQ(wait_event<ev::Online>(seen), ev::Online{false});
  ASSERT_EQ(wait_event<ev::Online>(seen), ev::Online{true});

  service_.tell(core::app_msg::ShowCode{});
  const auto link = wait_event<ev::Link>(seen);
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->text.starts_with(relay_->base() + "/remote#")) << link->text;
  const auto pc = pairing_link_pc(link->text);
  ASSERT_TRUE(pc);
  auto transport = phone_link(token, *pc);
  auto phone = phone::PhoneSimulator::from_link(link->text, *transport);
  ASSERT_TRUE(phone);
  ASSERT_EQ(phone->hello(kWait), "Desk");
  ASSERT_EQ(phone->hello(kWait), "Desk");
  EXPECT_TRUE(transport->connected());

  phone->next(960);
  const auto frame = phone->frame(960, kWait);
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->height, 540);
  EXPECT_EQ(wait_event<ev::Sessions>(seen), ev::Sessions{1});

  phone->tap(0.25, 0.5);
  const auto calls = service_.injector().wait_calls(4);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_TRUE(calls[0].ends_with(" 0.25 0.5")) << calls[0];
  EXPECT_EQ(calls[1], "button 0 down");
  EXPECT_EQ(calls[2], "button 0 up");

  // The phone goes: the relay's count falls to 0 and the loop ends the phone's sessions.
  const phone::Id id = phone->id();
  const phone::Key key = phone->key();
  phone.reset();
  transport.reset();
  EXPECT_EQ(wait_event<ev::Sessions>(seen), ev::Sessions{0});

  // Paired, it comes back with a new session and is served again.
  auto again_link = phone_link(token, *pc);
  phone::PhoneSimulator again(id, key, *again_link);
  ASSERT_EQ(again.hello(kWait), "Desk");
  again.next(640);
  const auto second = again.frame(640, kWait);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(wait_event<ev::Sessions>(seen), ev::Sessions{1});
}

}  // namespace
}  // namespace pelko::relay
