// The phone service end to end through the stand-in relay over TLS: the loop on its own thread
// with the relay client, a phone simulator on the phone's path, a scripted screen, a recording
// injector and the real data protection in a temporary folder. Waits are bounded; nothing is
// timed.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "pelko/core/service.hpp"
#include "pelko/core/testkit/test_certs.hpp"
#include "pelko/media/fakes/fake_platform.hpp"
#include "pelko/media/fakes/scripted_capturer.hpp"
#include "pelko/os/fakes/test_files.hpp"
#include "pelko/os/protect.hpp"
#include "pelko/phone/simulator.hpp"
#include "pelko/phone/testkit/guarded_injector.hpp"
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
  RelayEndToEnd() : protector_(os::user_data_protector(folder_.path())) {
    RelayConfig config;
    config.tls_cert = certs_.cert_file(core::testkit::TestLeaf::localhost);
    config.tls_key = certs_.key_file(core::testkit::TestLeaf::localhost);
    relay_ = Relay::start(std::move(config)).value();
    port_ = core::system_relay_port({.extra_ca_file = certs_.ca_file()});
    media_.displays.monitor_list.emplace();
    media_.displays.monitor_list->push_back(
        media::FakeDisplaySource::monitor(u"\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true));
  }

  ~RelayEndToEnd() override {
    if (tell_) (void)tell_->send(core::app_msg::Quit{});
    if (loop_.joinable()) loop_.join();
  }

  void start() {
    auto [tx, rx] = base::make_channel<core::AppMsg>();
    tell_.emplace(std::move(tx));
    platform_.emplace(core::ServicePlatform{
        .clock = base::system_clock(),
        .random = base::system_random(),
        .relay = *port_,
        .media = media_.platform(),
        .capturer_new =
            [](std::uint32_t width) {
              const std::uint32_t height = width * 9 / 16;
              auto capturer =
                  std::make_unique<media::ScriptedCapturer>(1, media::FrameSize{width, height});
              capturer->push_solid_frame(width, height, 30, 90, 160);
              return capturer;
            },
        .injector = injector_,
        .protector = *protector_,
        .start_thread = core::start_detached_thread,
    });
    core::ServiceConfig config{relay_->base(), "Desk", folder_ / "phones.bin",
                               std::make_shared<NoFinder>()};
    loop_ = std::thread([this, config = std::move(config), rx = std::move(rx)]() mutable {
      core::service_loop(
          std::move(config), std::move(rx),
          [this](core::ServiceEvent event) {
            {
              std::lock_guard lock(mutex_);
              events_.push_back(std::move(event));
            }
            changed_.notify_all();
          },
          *platform_);
    });
  }

  // The first event of type E at or after `from` that `match` accepts, waiting at most kWait.
  template <class E>
  std::optional<E> wait_event(std::size_t& from, std::function<bool(const E&)> match = {}) {
    std::unique_lock lock(mutex_);
    std::optional<E> found;
    changed_.wait_for(lock, kWait, [&] {
      for (; from < events_.size(); ++from) {
        const auto* e = std::get_if<E>(&events_[from]);
        if (e && (!match || match(*e))) {
          found = *e;
          ++from;
          return true;
        }
      }
      return false;
    });
    return found;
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
  std::unique_ptr<os::DataProtector> protector_;
  media::FakePlatform media_;
  phone::testkit::GuardedInjector injector_;
  std::optional<core::ServicePlatform> platform_;
  std::optional<base::Sender<core::AppMsg>> tell_;
  std::thread loop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<core::ServiceEvent> events_;
};

TEST_F(RelayEndToEnd, APhonePairsViewsTapsAndLeavingEndsItsSession) {
  const auto ca = certs_.ca_file();
  const std::string token = test_client::sign_in(relay_->port(), &ca);
  ASSERT_FALSE(token.empty());
  start();
  std::size_t seen = 0;
  ASSERT_TRUE(wait_event<ev::Phones>(seen));
  (void)tell_->send(core::app_msg::SignedIn{token});
  ASSERT_EQ(wait_event<ev::Online>(seen), ev::Online{false});
  ASSERT_EQ(wait_event<ev::Online>(seen), ev::Online{true});

  (void)tell_->send(core::app_msg::ShowCode{});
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
  const auto calls = injector_.wait_calls(4);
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
