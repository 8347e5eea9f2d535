// The phone service end to end: the loop on its own thread, the relay client over TLS on the
// loopback, the test relay served live, the phone simulator, a scripted screen, a recording
// injector, a fake look worker and the real data protection in a temporary folder. Waits are
// bounded; nothing is timed.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "pelko/base/hex.hpp"
#include "pelko/core/kept.hpp"
#include "pelko/core/service.hpp"
#include "pelko/core/testkit/test_relay.hpp"
#include "pelko/media/fakes/fake_platform.hpp"
#include "pelko/media/fakes/recording_injector.hpp"
#include "pelko/media/fakes/scripted_capturer.hpp"
#include "pelko/os/fakes/test_files.hpp"
#include "pelko/os/protect.hpp"
#include "pelko/phone/simulator.hpp"
#include "pelko/phone/testkit/guarded_injector.hpp"
#include "pelko/phone/testkit/relay_phones.hpp"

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
        protector_(os::user_data_protector(folder_.path())) {
    media_.displays.monitor_list.emplace();
    media_.displays.monitor_list->push_back(
        media::FakeDisplaySource::monitor(u"\\\\.\\DISPLAY1", 0, 0, 2560, 1440, true));
  }

  ~ServiceEndToEnd() override {
    quit();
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
              capturer->push_solid_frame(width, height, 10, 120, 200);
              return capturer;
            },
        .injector = injector_,
        .protector = *protector_,
        .start_thread = core::start_detached_thread,
    });
    core::ServiceConfig config{relay_.base(), "Desk", phones_path(),
                               std::make_shared<SaveFinder>()};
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

  void tell(core::AppMsg message) { (void)tell_->send(std::move(message)); }
  void quit() {
    if (tell_) tell(core::app_msg::Quit{});
  }
  std::filesystem::path phones_path() const { return folder_ / "phones.bin"; }

  // The first event of type E at or after position `from`, waiting at most kWait.
  template <class E>
  std::optional<E> wait_event(std::size_t& from) {
    std::unique_lock lock(mutex_);
    std::optional<E> found;
    changed_.wait_for(lock, kWait, [&] {
      for (; from < events_.size(); ++from) {
        if (const auto* e = std::get_if<E>(&events_[from])) {
          found = *e;
          ++from;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<core::ServiceEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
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
  std::unique_ptr<os::DataProtector> protector_;
  media::FakePlatform media_;
  testkit::GuardedInjector injector_;
  testkit::RelayPhones phones_;
  std::optional<core::ServicePlatform> platform_;
  std::optional<base::Sender<core::AppMsg>> tell_;
  std::thread loop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<core::ServiceEvent> events_;
};

TEST_F(ServiceEndToEnd, APairedPhoneUsesThePcThroughTheRelay) {
  start();
  std::size_t seen = 0;
  ASSERT_TRUE(wait_event<ev::Phones>(seen));
  sign_in(seen, 0);
  const auto requests = relay_.relay().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].protocol, "bearer, tok");
  const core::Kept kept = core::kept_load(phones_path(), *protector_, base::system_random());
  EXPECT_EQ(requests[0].target, "/api/desktop/link?role=desktop&id=" + base::hex_encode(kept.pc));

  auto phone = pair(seen);
  ASSERT_TRUE(phone);
  const auto phones = wait_event<ev::Phones>(seen);
  ASSERT_TRUE(phones);
  ASSERT_EQ(phones->phones.size(), 1u);
  EXPECT_EQ(phones->phones[0].id, phone->id());
  const core::Kept reloaded = core::kept_load(phones_path(), *protector_, base::system_random());
  ASSERT_EQ(reloaded.phones.size(), 1u);
  EXPECT_EQ(reloaded.phones[0].key, phone->key());

  phone->next(1280);
  const auto frame = phone->frame(1280, kWait);
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->height, 720);

  phone->tap(0.5, 0.25);
  const auto calls = injector_.wait_calls(4);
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

  quit();
  loop_.join();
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
  EXPECT_TRUE(injector_.calls().empty());
  const auto so_far = events();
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
  const auto calls = injector_.wait_calls(4);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_TRUE(calls[0].ends_with(" 0.25 0.75")) << calls[0];
}

}  // namespace
}  // namespace pelko::phone
