// The phone service end to end: the loop on its own thread, the relay client over TLS on the
// loopback, the test relay served live, the phone simulator, a scripted screen, a recording
// injector, a fake look worker and the real data protection in a temporary folder. Waits are
// bounded; nothing is timed.

#include <gtest/gtest.h>

#include <random>

#include "pelko/base/hex.hpp"
#include "pelko/core/kept.hpp"
#include "pelko/core/service.hpp"
#include "pelko/core/testkit/test_relay.hpp"
#include "pelko/os/fakes/test_files.hpp"
#include "pelko/os/protect.hpp"
#include "pelko/phone/simulator.hpp"
#include "pelko/phone/testkit/relay_phones.hpp"
#include "pelko/phone/testkit/service_run.hpp"

namespace pelko::phone {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace ev = core::service_event;

constexpr auto kWait = 10s;

// Finds only "save", by name, in the middle of the screen.
class SaveFinder final : public core::LookWorker {
 public:
  void look_worker(base::Receiver<core::LookRequest> requests,
                   base::Sender<core::LookResult> results) override {
    while (auto request = requests.recv()) {
      json answer =
          request->query == "save"
              ? json{{"t", "found"}, {"label", "Save"}, {"x", 0.5}, {"y", 0.5}, {"sure", true}}
              : json{{"t", "note"}, {"text", "not found"}};
      if (!results.send({request->phone, std::move(answer)})) return;
    }
  }
};

class ServiceEndToEnd : public ::testing::Test {
 protected:
  ServiceEndToEnd()
      : relay_(certs_),
        port_(core::system_relay_port({.extra_ca_file = certs_.ca_file()})),
        service_({.base = relay_.base(),
                  .relay = port_.get(),
                  .folder = folder_.path(),
                  .look = std::make_shared<SaveFinder>(),
                  .display_width = 2560,
                  .display_height = 1440,
                  .red = 10,
                  .green = 120,
                  .blue = 200}) {}

  void start() { service_.start(); }
  void tell(core::AppMsg message) { service_.tell(std::move(message)); }
  std::filesystem::path phones_path() const { return service_.phones_path(); }
  template <class E>
  std::optional<E> wait_event(std::size_t& from) {
    return service_.wait_event<E>(from);
  }

  // Signs in and waits for the relay connection `index`.
  void sign_in(std::size_t& seen, std::size_t index) {
    tell(core::app_msg::SignedIn{"tok"});
    ASSERT_EQ(wait_event<ev::Online>(seen), ev::Online{false});
    ASSERT_EQ(wait_event<ev::Online>(seen), ev::Online{true});
    auto link = relay_.link(index, kWait);
    ASSERT_TRUE(link);
    phones_.use(link);
  }

  // Pairs a phone through the code and both hellos.
  std::optional<PhoneSimulator> pair(std::size_t& seen) {
    tell(core::app_msg::ShowCode{});
    const auto link = wait_event<ev::Link>(seen);
    if (!link) return std::nullopt;
    auto phone = PhoneSimulator::from_link(link->text, phones_.lane());
    if (!phone) return std::nullopt;
    EXPECT_EQ(phone->hello(kWait), "Desk");
    EXPECT_EQ(phone->hello(kWait), "Desk");
    return phone;
  }

  os::TempFolder folder_;
  core::testkit::TestCerts certs_;
  core::testkit::LiveRelay relay_;
  std::unique_ptr<core::RelayPort> port_;
  testkit::RelayPhones phones_;
  testkit::ServiceRun service_;
};

TEST_F(ServiceEndToEnd, APairedPhoneUsesThePcThroughTheRelay) {
  start();
  std::size_t seen = 0;
  ASSERT_TRUE(wait_event<ev::Phones>(seen));
  sign_in(seen, 0);
  const auto requests = relay_.relay().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].protocol, "bearer, tok");
  const core::Kept kept =
      core::kept_load(phones_path(), service_.protector(), base::system_random());
  EXPECT_EQ(requests[0].target, "/api/desktop/link?role=desktop&id=" + base::hex_encode(kept.pc));

  auto phone = pair(seen);
  ASSERT_TRUE(phone);
  const auto phones = wait_event<ev::Phones>(seen);
  ASSERT_TRUE(phones);
  ASSERT_EQ(phones->phones.size(), 1u);
  EXPECT_EQ(phones->phones[0].id, phone->id());
  const core::Kept reloaded =
      core::kept_load(phones_path(), service_.protector(), base::system_random());
  ASSERT_EQ(reloaded.phones.size(), 1u);
  EXPECT_EQ(reloaded.phones[0].key, phone->key());

  phone->next(1280);
  const auto frame = phone->frame(1280, kWait);
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->height, 720);

  phone->tap(0.5, 0.25);
  const auto calls = service_.injector().wait_calls(4);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_TRUE(calls[0].starts_with("move ") && calls[0].ends_with(" 0.5 0.25")) << calls[0];
  EXPECT_EQ(calls[1], "button 0 down");
  EXPECT_EQ(calls[2], "button 0 up");
  EXPECT_EQ(calls[3], "release_all");

  phone->request({{"t", "find"}, {"q", "save"}});
  auto found = phone->message(kWait);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->value("t", ""), "found");
  EXPECT_TRUE(wait_event<ev::Look>(seen));

  phone->request({{"t", "task"}, {"v", "  write the report "}});
  const auto task = wait_event<ev::Task>(seen);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->text, "write the report");
  auto taken = phone->message(kWait);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(*taken, (json{{"n", task->job}, {"s", phone->session()}, {"t", "taken"}}));

  tell(core::app_msg::QuillReplied{task->job, "done"});
  auto reply = phone->message(kWait);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->value("t", ""), "reply");
  phone->request({{"t", "heard"}, {"n", task->job}});

  tell(core::app_msg::StopPhones{});
  auto bye = phone->message(kWait);
  ASSERT_TRUE(bye) << bye.error();
  EXPECT_EQ(*bye, (json{{"s", phone->session()}, {"t", "bye"}}));

  relay_.link(0, kWait)->close(4001);
  EXPECT_TRUE(wait_event<ev::SignedOut>(seen));
  EXPECT_EQ(wait_event<ev::Online>(seen), ev::Online{false});

  service_.stop();
  EXPECT_EQ(relay_.relay().connections(), 1u);
}

TEST_F(ServiceEndToEnd, HostileFramesReachNothingAndAnOversizedMessageOnlyCostsAReconnect) {
  start();
  std::size_t seen = 0;
  ASSERT_TRUE(wait_event<ev::Phones>(seen));
  sign_in(seen, 0);
  auto phone = pair(seen);
  ASSERT_TRUE(phone);
  ASSERT_TRUE(wait_event<ev::Phones>(seen));
  const std::size_t quiet_from = seen;

  const json tap = {{"t", "tap"}, {"x", 0.5}, {"y", 0.5}, {"b", "left"}};
  const json harmless = {{"t", "heard"}, {"n", 1}};
  std::mt19937 random(20240611);
  auto live = relay_.link(0, kWait);
  const Bytes good = phone->seal_request(tap, {.direction = 'P',
                                               .code_key = false,
                                               .session = std::nullopt,
                                               .number = phone->last_number() + 1000});
  for (int round = 0; round < 400; ++round) {
    Bytes noise(random() % 120);
    for (auto& b : noise) b = static_cast<std::uint8_t>(random());
    if (round % 2 == 0 && noise.size() >= 8) std::copy_n(phone->id().begin(), 8, noise.begin());
    phone->send_raw(noise);
    phone->send_raw(std::span(good).first(random() % good.size()));
    Bytes flipped = good;
    const std::size_t bit = random() % (good.size() * 8);
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    phone->send_raw(flipped);
    phone->send_reordered(tap, harmless);
    phone->replay();
    phone->send_raw(phone->seal_request(
        tap,
        {.direction = 'D', .code_key = false, .session = std::nullopt, .number = std::nullopt}));
    phone->send_raw(phone->seal_request(tap, {.direction = 'P',
                                              .code_key = false,
                                              .session = std::string(32, 'a'),
                                              .number = std::nullopt}));
    phone->send_raw(phone->seal_request(tap, {.direction = 'P',
                                              .code_key = false,
                                              .session = phone->stale_session(),
                                              .number = std::nullopt}));
    phone->send_raw(phone->seal_request(
        {{"t", "task"}, {"v", "x"}},
        {.direction = 'P', .code_key = true, .session = std::nullopt, .number = std::nullopt}));
    static const char* const kNotices[] = {R"({"type":"phones","count":1})",
                                           R"({"type":"phones","count":"0"})",
                                           R"({"type":"phones","count":0.0})",
                                           R"({"type":"phone","count":0})",
                                           "{",
                                           "null"};
    live->push_text(kNotices[random() % std::size(kNotices)]);
    std::string text(random() % 40, ' ');
    for (auto& c : text) c = static_cast<char>(32 + random() % 95);
    live->push_text(text);
  }
  // Everything before this Next has been read once its frame comes back.
  phone->next(640);
  const auto frame = phone->frame(640, 30s);
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_TRUE(service_.injector().calls().empty());
  const auto so_far = service_.events();
  for (std::size_t n = quiet_from; n < so_far.size(); ++n) {
    const auto& e = so_far[n];
    EXPECT_FALSE(std::holds_alternative<ev::Phones>(e) || std::holds_alternative<ev::Task>(e) ||
                 std::holds_alternative<ev::Look>(e))
        << n;
  }

  // Past the message cap the client drops the connection; the loop connects again.
  live->push_binary(Bytes((1u << 20) + 1, 0x42));
  EXPECT_EQ(wait_event<ev::Online>(seen), ev::Online{false});
  EXPECT_EQ(wait_event<ev::Online>(seen), ev::Online{true});
  auto second = relay_.link(1, kWait);
  ASSERT_TRUE(second);
  phones_.use(second);
  ASSERT_EQ(phone->hello(kWait), "Desk");
  phone->tap(0.25, 0.75);
  const auto calls = service_.injector().wait_calls(4);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_TRUE(calls[0].ends_with(" 0.25 0.75")) << calls[0];
}

}  // namespace
}  // namespace pelko::phone
