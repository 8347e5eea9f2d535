#include "pelko/core/service.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "pelko/base/base64.hpp"
#include "pelko/base/hex.hpp"
#include "pelko/base/json.hpp"
#include "pelko/base/utf8.hpp"
#include "pelko/core/kept.hpp"
#include "pelko/core/link.hpp"
#include "pelko/media/fakes/fake_platform.hpp"
#include "pelko/media/fakes/recording_injector.hpp"
#include "pelko/os/fakes/fake_data_protector.hpp"
#include "pelko/os/fakes/test_files.hpp"
#include "service_fakes.hpp"
#include "test_phone.hpp"

namespace pelko::core {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Bytes;
using testing::FakeScreen;
using testing::ScriptedRelay;

constexpr std::string_view kBase = "https://pelko.test";

// The phone's side of the link, sealing with the test's own AES-GCM calls.
struct UnitPhone {
  PhoneId id{};
  PhoneKey key{};
  std::optional<PhoneKey> code_key;  // while pairing: seals the hellos until the welcome's "k"
  std::string session;
  std::uint64_t i = 0;

  static UnitPhone paired(std::uint8_t seed) {
    UnitPhone phone;
    phone.id.fill(seed);
    phone.key.fill(static_cast<std::uint8_t>(seed + 100));
    return phone;
  }
  // From a pairing link: PC id, phone id and code key after the "#".
  static UnitPhone from_link(std::string_view link) {
    const auto code = base::base64url_decode(link.substr(link.find('#') + 1));
    UnitPhone phone;
    if (!code || code->size() != 48) return phone;
    std::copy_n(code->begin() + 8, 8, phone.id.begin());
    PhoneKey code_key;
    std::copy_n(code->begin() + 16, 32, code_key.begin());
    phone.code_key = code_key;
    return phone;
  }

  Bytes seal(const json& message, bool with_code_key) const {
    return testphone::phone_seal_text(with_code_key ? *code_key : key, id,
                                      base::json_write(message));
  }
  Bytes hello() const { return seal({{"t", "hello"}, {"n", std::string(32, 'n')}}, !!code_key); }
  Bytes ask(json message) {
    message["i"] = ++i;
    message["s"] = session;
    return seal(message, false);
  }

  // Kind and payload of a frame the PC sealed for this phone, under its key or code key.
  std::optional<Bytes> open(const Bytes& frame) const {
    if (frame.size() < 8 || !std::equal(id.begin(), id.end(), frame.begin())) return {};
    if (auto plain = testphone::phone_open(key, frame)) return plain;
    if (code_key) return testphone::phone_open(*code_key, frame);
    return {};
  }
  std::optional<json> message(const Bytes& frame) const {
    const auto plain = open(frame);
    if (!plain || plain->empty() || plain->front() != kKindJson) return {};
    return base::json_parse(
        std::string_view(reinterpret_cast<const char*>(plain->data()) + 1, plain->size() - 1));
  }
  bool is_frame(const Bytes& frame) const {
    const auto plain = open(frame);
    return plain && !plain->empty() && plain->front() == kKindScreen;
  }
  // Takes the welcome's session id, and the phone key when it carries one.
  bool welcome(const Bytes& frame) {
    const auto m = message(frame);
    if (!m || m->value("t", "") != "welcome") return false;
    session = m->value("s", "");
    if (m->contains("k")) {
      const auto k = base::base64url_decode(m->at("k").get<std::string>());
      if (!k || k->size() != 32) return false;
      std::copy(k->begin(), k->end(), key.begin());
      code_key.reset();
    }
    i = 0;
    return true;
  }
};

// Answers each find with "found" and the query as label, and lets the test wait for answers.
class RecordingLook final : public LookWorker {
 public:
  void look_worker(base::Receiver<LookRequest> requests,
                   base::Sender<LookResult> results) override {
    while (auto request = requests.recv()) {
      json answer{{"t", "found"}, {"label", request->query}, {"x", 0.5}, {"y", 0.5}};
      {
        std::lock_guard lock(mutex_);
        queries_.push_back(request->query);
      }
      if (!results.send({request->phone, answer})) break;
      changed_.notify_all();
    }
  }
  // Waits (at most 10 s, so a broken test fails rather than hangs) until `count` were answered.
  std::vector<std::string> wait_answers(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return queries_.size() >= count; });
    return queries_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> queries_;
};

std::string event_name(const ServiceEvent& event) {
  using namespace service_event;
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Online>) return e.connected ? "online" : "offline";
        if constexpr (std::is_same_v<E, Link>) return "link";
        if constexpr (std::is_same_v<E, Phones>) return "phones " + std::to_string(e.phones.size());
        if constexpr (std::is_same_v<E, Sessions>) return "sessions " + std::to_string(e.count);
        if constexpr (std::is_same_v<E, Task>) return "task";
        if constexpr (std::is_same_v<E, Look>) return "look";
        if constexpr (std::is_same_v<E, SignedOut>) return "signed out";
      },
      event);
}

// The loop on fakes, run on the test's thread until the script ends it.
struct Harness {
  base::ManualClock clock;
  ScriptedRelay relay{clock};
  media::FakePlatform media;
  media::RecordingInjector injector;
  FakeScreen screen;
  os::FakeDataProtector protector{"me"};
  os::TempFolder folder;
  std::shared_ptr<RecordingLook> look = std::make_shared<RecordingLook>();
  bool spawn_fails = false;
  std::vector<ServiceEvent> events;
  std::optional<base::Sender<AppMsg>> sender;
  std::optional<base::Receiver<AppMsg>> receiver;
  std::vector<std::thread> threads;
  std::chrono::nanoseconds start = clock.monotonic_now();
  std::deque<UnitPhone> phones;

  // With `paired` phones (ids 1, 2, ...) saved before the start and a token to connect with.
  explicit Harness(std::size_t paired = 0) {
    auto [tx, rx] = base::make_channel<AppMsg>();
    sender.emplace(std::move(tx));
    receiver.emplace(std::move(rx));
    media.displays.monitor_list.emplace();
    media.displays.monitor_list->push_back(
        media::FakeDisplaySource::monitor(u"\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true));
    relay.out_of_steps = [this] { tell(app_msg::Quit{}); };
    if (paired == 0) return;
    std::vector<const UnitPhone*> saved;
    for (std::size_t n = 0; n < paired; ++n) {
      saved.push_back(&phones.emplace_back(UnitPhone::paired(static_cast<std::uint8_t>(n + 1))));
    }
    keep(saved);
    connected();
  }
  ~Harness() {
    for (auto& thread : threads) thread.join();
  }

  std::filesystem::path phones_path() const { return folder / "phones.bin"; }
  void tell(AppMsg message) {
    if (sender) (void)sender->send(std::move(message));
  }
  // Saves `phones` as already paired before the loop starts.
  void keep(const std::vector<const UnitPhone*>& saved) {
    Kept kept;
    kept.pc.fill(7);
    for (const auto* phone : saved) kept.phones.push_back(Phone{phone->id, phone->key, 1});
    ASSERT_TRUE(kept_save(phones_path(), kept, protector));
  }
  // The phones as saved now.
  std::vector<Phone> saved() const {
    return kept_load(phones_path(), protector, base::system_random()).phones;
  }
  void connected() { tell(app_msg::SignedIn{"token"}); }

  void step(std::function<RelayMessage()> step) { relay.steps.push_back(std::move(step)); }
  void say(UnitPhone& phone, json ask) {
    step([&phone, ask] { return RelayBinary{phone.ask(ask)}; });
  }
  void hello(UnitPhone& phone) {
    step([&phone] { return RelayBinary{phone.hello()}; });
    step([this, &phone] {
      EXPECT_TRUE(phone.welcome(relay.sent.back().frame));
      return RelayTimedOut{};
    });
  }
  void idle(int reads) {
    for (int n = 0; n < reads; ++n) step([] { return RelayTimedOut{}; });
  }
  void then(std::function<void()> action) {
    step([action = std::move(action)] {
      action();
      return RelayTimedOut{};
    });
  }
  // Ends the loop once the clock has moved `after` past the start.
  base::ClockWatch stop_after(std::chrono::nanoseconds after) {
    return clock.watch([this, after, done = false]() mutable {
      if (!done && clock.monotonic_now() - start >= after) {
        done = true;
        tell(app_msg::Quit{});
      }
    });
  }

  void run() {
    ServicePlatform platform{
        .clock = clock,
        .random = base::system_random(),
        .relay = relay,
        .media = media.platform(),
        .capturer_new = [this](std::uint32_t width) { return screen.make(width); },
        .injector = injector,
        .protector = protector,
        .start_thread =
            [this](std::move_only_function<void()> body) {
              if (spawn_fails) return false;
              threads.emplace_back(std::move(body));
              return true;
            },
    };
    service_loop(
        ServiceConfig{std::string(kBase), "Desk", phones_path(), look}, std::move(*receiver),
        [this](ServiceEvent e) { events.push_back(std::move(e)); }, platform);
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(event_name(e));
    return out;
  }
  std::vector<json> messages_to(const UnitPhone& phone) const {
    std::vector<json> out;
    for (const auto& sent : relay.sent) {
      if (auto m = phone.message(sent.frame)) out.push_back(*m);
    }
    return out;
  }
  std::size_t frames_to(const UnitPhone& phone) const {
    return std::ranges::count_if(relay.sent,
                                 [&](const auto& sent) { return phone.is_frame(sent.frame); });
  }
  std::vector<std::string> kinds_to(const UnitPhone& phone) const {
    std::vector<std::string> out;
    for (const auto& m : messages_to(phone)) out.push_back(m.value("t", ""));
    return out;
  }
  // The job id of the newest Task event.
  std::uint64_t last_job() const {
    for (auto e = events.rbegin(); e != events.rend(); ++e) {
      if (const auto* task = std::get_if<service_event::Task>(&*e)) return task->job;
    }
    return 0;
  }
  std::vector<std::chrono::nanoseconds> attempt_gaps() const {
    std::vector<std::chrono::nanoseconds> gaps;
    for (std::size_t n = 1; n < relay.attempts.size(); ++n) {
      gaps.push_back(relay.attempts[n].at - relay.attempts[n - 1].at);
    }
    return gaps;
  }
};

json tap() { return {{"t", "tap"}, {"x", 0.5}, {"y", 0.25}, {"b", "left"}}; }
json next(std::uint32_t w) { return {{"t", "next"}, {"w", w}}; }

TEST(ServiceFrameWidth, ClampsAndRoundsUpToTheStep) {
  const std::pair<std::uint32_t, std::uint32_t> rows[] = {
      {0, 640}, {640, 640}, {641, 960}, {1279, 1280}, {1919, 1920}, {1920, 1920}, {5000, 1920}};
  for (const auto& [asked, width] : rows) EXPECT_EQ(frame_width(asked), width) << asked;
}

TEST(ServiceLoop, ConnectsWithTheTokenAndThePcIdInHex) {
  Harness h;
  h.connected();
  h.run();
  ASSERT_EQ(h.relay.attempts.size(), 1u);
  EXPECT_EQ(h.relay.attempts[0].base, kBase);
  EXPECT_EQ(h.relay.attempts[0].token, "token");
  EXPECT_EQ(h.relay.attempts[0].id.size(), 16u);
  EXPECT_EQ(h.relay.attempts[0].id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(h.names(), (std::vector<std::string>{"phones 0", "offline", "online"}));
  // The id is the saved PC id, and the file was written at start-up.
  const Kept kept = kept_load(h.phones_path(), h.protector, base::system_random());
  EXPECT_EQ(h.relay.attempts[0].id, base::hex_encode(kept.pc));
}

TEST(ServiceLoop, BackOffDoublesToSixtyFourSecondsAndANewTokenKeepsIt) {
  Harness h;
  for (int n = 0; n < 10; ++n) h.relay.outcomes.push_back(std::unexpected(ConnectError{false}));
  h.relay.after_connect = [&](std::size_t attempt) {
    if (attempt == 7) h.tell(app_msg::SignedIn{"other"});
    if (attempt == 9) h.tell(app_msg::Quit{});
  };
  h.connected();
  h.run();
  const std::vector<std::chrono::nanoseconds> expected = {2s,  4s,  8s,    16s, 32s,
                                                          64s, 64s, 100ms, 64s};
  EXPECT_EQ(h.attempt_gaps(), expected);
  EXPECT_EQ(h.relay.attempts.back().token, "other");
}

TEST(ServiceLoop, UnauthorisedForgetsTheTokenAndStopsTrying) {
  Harness h;
  h.relay.outcomes.push_back(std::unexpected(ConnectError{true}));
  h.connected();
  const auto watch = h.stop_after(300s);
  h.run();
  EXPECT_EQ(h.relay.attempts.size(), 1u);
  EXPECT_EQ(h.names(), (std::vector<std::string>{"phones 0", "offline", "signed out"}));
}

TEST(ServiceLoop, CloseCodesAndReadFailures) {
  struct Row {
    RelayMessage message;
    std::vector<std::string> events;
    std::size_t attempts;
  };
  const Row rows[] = {
      {RelayClose{4001}, {"phones 0", "offline", "online", "signed out", "offline"}, 1},
      {RelayClose{1000}, {"phones 0", "offline", "online", "offline", "online"}, 2},
      {RelayClose{}, {"phones 0", "offline", "online", "offline", "online"}, 2},
      {RelayFailed{}, {"phones 0", "offline", "online", "offline", "online"}, 2},
  };
  for (const auto& row : rows) {
    Harness h;
    h.connected();
    std::chrono::nanoseconds lost{};
    h.step([&] {
      lost = h.clock.monotonic_now();
      return row.message;
    });
    h.relay.after_connect = [&](std::size_t attempt) {
      if (attempt == 1) h.tell(app_msg::Quit{});
    };
    const auto watch = h.stop_after(100s);
    h.run();
    EXPECT_EQ(h.names(), row.events);
    ASSERT_EQ(h.relay.attempts.size(), row.attempts);
    // After a loss the next attempt comes one second later.
    if (row.attempts == 2) {
      EXPECT_EQ(h.relay.attempts[1].at - lost, 1s);
    }
  }
}

TEST(ServiceLoop, SignedInWithTheHeldTokenChangesNothingAndNoneDisconnects) {
  Harness h;
  h.connected();
  h.then([&] { h.connected(); });
  h.idle(2);
  h.then([&] { h.tell(app_msg::SignedIn{std::nullopt}); });
  const auto watch = h.stop_after(200s);
  h.run();
  EXPECT_EQ(h.names(), (std::vector<std::string>{"phones 0", "offline", "online", "offline"}));
  EXPECT_EQ(h.relay.attempts.size(), 1u);
  EXPECT_EQ(h.relay.lines_dropped, 1u);
}

TEST(ServiceLoop, FrameWidthsReachTheCapturer) {
  const std::pair<std::uint32_t, std::uint32_t> rows[] = {{0, 640},     {640, 640},   {641, 960},
                                                          {1919, 1920}, {1920, 1920}, {5000, 1920}};
  for (const auto& [asked, width] : rows) {
    Harness h(1);
    auto& phone = h.phones[0];
    h.hello(phone);
    h.say(phone, next(asked));
    h.idle(5);
    h.run();
    EXPECT_EQ(h.screen.built, std::vector<std::uint32_t>{width}) << asked;
    EXPECT_EQ(h.frames_to(phone), 1u) << asked;
  }
}

TEST(ServiceLoop, OneImageAtTheLargestWidthServesEveryPhone) {
  Harness h(2);
  auto& a = h.phones[0];
  auto& b = h.phones[1];
  // Hellos first, then both asks inside one tick.
  h.hello(a);
  h.hello(b);
  h.idle(2);
  h.say(a, next(960));
  h.say(b, next(1600));
  h.idle(5);
  h.run();
  EXPECT_EQ(h.screen.built, std::vector<std::uint32_t>{1600});
  EXPECT_EQ(h.frames_to(a), 1u);
  EXPECT_EQ(h.frames_to(b), 1u);
}

TEST(ServiceLoop, APhoneWithTheNewestImageWaitsForTheScreenToChange) {
  Harness h(1);
  auto& phone = h.phones[0];
  h.hello(phone);
  h.say(phone, next(1280));
  h.idle(5);
  h.say(phone, next(1280));
  h.idle(10);
  std::size_t before_change = 0;
  h.then([&] {
    before_change = h.frames_to(phone);
    ++h.screen.version;
  });
  h.idle(5);
  h.run();
  EXPECT_EQ(before_change, 1u);
  EXPECT_EQ(h.frames_to(phone), 2u);
}

TEST(ServiceLoop, TheCapturerIsDroppedOnAWidthChangeAndAfterAFailure) {
  Harness h(1);
  auto& phone = h.phones[0];
  h.hello(phone);
  h.say(phone, next(640));
  h.idle(5);
  h.say(phone, next(1920));
  h.then([&] { ++h.screen.version; });
  h.idle(5);
  int alive_after_width_change = -1;
  h.then([&] {
    alive_after_width_change = h.screen.alive;
    h.screen.fail_next = true;
    ++h.screen.version;
  });
  h.say(phone, next(1920));
  h.idle(10);
  h.run();
  EXPECT_EQ(alive_after_width_change, 1);
  // The failed capture dropped the 1920 capturer; a later tick built a new one for the phone
  // that still wanted a frame.
  EXPECT_EQ(h.screen.built, (std::vector<std::uint32_t>{640, 1920, 1920}));
  EXPECT_EQ(h.frames_to(phone), 3u);
}

TEST(ServiceLoop, ACapturerThatCannotBeBuiltIsTriedAgainAtTheNextTick) {
  Harness h;
  auto phone = UnitPhone::paired(1);
  h.keep({&phone});
  h.screen.refuse_builds = 2;
  h.connected();
  h.hello(phone);
  h.say(phone, next(1280));
  h.idle(12);
  h.run();
  EXPECT_EQ(h.screen.built, std::vector<std::uint32_t>{1280});
  EXPECT_EQ(h.frames_to(phone), 1u);
}

TEST(ServiceLoop, NoCapturerWhileNobodyWantsAFrame) {
  Harness h(1);
  auto& phone = h.phones[0];
  h.hello(phone);
  h.say(phone, tap());
  h.idle(10);
  h.run();
  EXPECT_TRUE(h.screen.built.empty());
  EXPECT_EQ(h.screen.captures, 0);
}

TEST(ServiceLoop, ASecondHelloDropsTheLiveSessionAndResendsJobMessages) {
  Harness h(1);
  auto& phone = h.phones[0];
  h.hello(phone);
  h.say(phone, {{"t", "task"}, {"v", "tidy the desktop"}});
  h.then([&] { h.tell(app_msg::QuillReplied{h.last_job(), "done"}); });
  h.say(phone, next(1280));
  h.idle(5);
  h.hello(phone);
  h.say(phone, tap());
  h.idle(10);
  h.run();
  EXPECT_EQ(h.kinds_to(phone),
            (std::vector<std::string>{"welcome", "taken", "reply", "welcome", "reply"}));
  // The new session is not wanted: no frame after the second hello.
  EXPECT_EQ(h.frames_to(phone), 1u);
  EXPECT_EQ(h.names(), (std::vector<std::string>{"phones 1", "offline", "online", "task",
                                                 "sessions 1", "sessions 0", "sessions 1"}));
}

TEST(ServiceLoop, OnlyAPhonesNoticeWithTheIntegerCountZeroEndsTheSessions) {
  const std::pair<std::string_view, bool> rows[] = {
      {R"({"type":"phones","count":0})", true},
      {R"({"count":0,"type":"phones","extra":[1]})", true},
      {R"({"type":"phones","count":1})", false},
      {R"({"type":"phones","count":0.0})", false},
      {R"({"type":"phones","count":"0"})", false},
      {R"({"type":"others","count":0})", false},
      {R"({"type":"phones"})", false},
      {R"([{"type":"phones","count":0}])", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& [notice, ends] : rows) {
    Harness h(1);
    auto& phone = h.phones[0];
    h.hello(phone);
    h.say(phone, tap());
    h.step([text = std::string(notice)] { return RelayText{text}; });
    h.say(phone, tap());
    h.run();
    // Each tap is a move, a press, a release and a release of everything.
    EXPECT_EQ(h.injector.calls.size(), ends ? 4u : 8u) << notice;
    // No bye goes out for a notice.
    EXPECT_EQ(h.kinds_to(phone), std::vector<std::string>{"welcome"}) << notice;
  }
}

TEST(ServiceLoop, TapsAndTheNoteWhenTheyFail) {
  Harness h(1);
  auto& phone = h.phones[0];
  h.hello(phone);
  h.say(phone, tap());
  h.then([&] { h.injector.fail_from(h.injector.calls.size(), media::os_message("refused")); });
  h.say(phone, tap());
  h.say(phone, {{"t", "scroll"}, {"x", 0.5}, {"y", 0.5}, {"d", -3}});
  h.say(phone, {{"t", "key"}, {"k", "ctrl+c"}});
  h.say(phone, {{"t", "text"}, {"v", "hi"}});
  h.run();
  ASSERT_GE(h.injector.calls.size(), 4u);
  EXPECT_TRUE(h.injector.calls[0].starts_with("move ")) << h.injector.calls[0];
  EXPECT_TRUE(h.injector.calls[0].ends_with(" 0.5 0.25")) << h.injector.calls[0];
  EXPECT_EQ(h.injector.calls[1], "button 0 down");
  EXPECT_EQ(h.injector.calls[2], "button 0 up");
  const auto messages = h.messages_to(phone);
  ASSERT_EQ(messages.size(), 5u);
  for (std::size_t n = 1; n < messages.size(); ++n) {
    EXPECT_EQ(messages[n], (json{{"s", phone.session}, {"t", "note"}, {"text", kRefusedNote}}));
  }
}

TEST(ServiceLoop, TasksAreTrimmedAndCutAndFindsCutUntrimmed) {
  Harness h(1);
  auto& phone = h.phones[0];
  h.hello(phone);
  std::string long_task;
  for (int n = 0; n < 5000; ++n) long_task += "\u00e9";
  std::string long_query = " ";
  for (int n = 0; n < 299; ++n) long_query += "\u4e2d";
  h.say(phone, {{"t", "task"}, {"v", " \t\u3000 \n"}});
  h.say(phone, {{"t", "task"}, {"v", "  " + long_task + "  "}});
  h.say(phone, {{"t", "find"}, {"q", long_query}});
  h.then([&] { h.look->wait_answers(1); });
  h.idle(1);
  h.run();

  ASSERT_EQ(h.look->wait_answers(1).size(), 1u);
  const std::string query = h.look->wait_answers(1)[0];
  EXPECT_EQ(base::utf8_count(query), 200u);
  EXPECT_EQ(query, std::string(base::utf8_cut(long_query, 200)));

  std::vector<service_event::Task> tasks;
  for (const auto& e : h.events) {
    if (const auto* task = std::get_if<service_event::Task>(&e)) tasks.push_back(*task);
  }
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(base::utf8_count(tasks[0].text), 4000u);
  EXPECT_EQ(tasks[0].text, std::string(base::utf8_cut(long_task, 4000)));

  EXPECT_EQ(h.kinds_to(phone), (std::vector<std::string>{"welcome", "taken", "found"}));
  EXPECT_EQ(h.messages_to(phone)[1],
            (json{{"n", tasks[0].job}, {"s", phone.session}, {"t", "taken"}}));
  const auto names = h.names();
  EXPECT_EQ(std::ranges::count(names, "look"), 1);
}

TEST(ServiceLoop, AFindGetsTheNoteWhenTheLookWorkerHasGone) {
  Harness h;
  h.look = nullptr;  // the look thread ends at once
  auto phone = UnitPhone::paired(1);
  h.keep({&phone});
  h.connected();
  h.hello(phone);
  h.then([&] {
    for (auto& thread : h.threads) thread.join();
    h.threads.clear();
  });
  h.say(phone, {{"t", "find"}, {"q", "save"}});
  h.run();
  EXPECT_EQ(h.kinds_to(phone), (std::vector<std::string>{"welcome", "note"}));
}

TEST(ServiceLoop, TheAssistantsRepliesStepsAndJobsGoToThePhoneThatAsked) {
  Harness h(2);
  auto& phone = h.phones[0];
  auto& other = h.phones[1];
  h.hello(phone);
  h.hello(other);
  h.say(phone, {{"t", "task"}, {"v", "a"}});
  h.then([&] {
    const std::uint64_t job = h.last_job();
    h.tell(app_msg::QuillStep{job, "looking"});
    h.tell(app_msg::QuillJob{job, "a further job"});
    h.tell(app_msg::QuillReplied{job, "answer"});
    // Unknown jobs give nothing.
    h.tell(app_msg::QuillStep{job + 100, "x"});
    h.tell(app_msg::QuillReplied{job + 100, "x"});
    h.tell(app_msg::QuillJob{job + 100, "x"});
  });
  h.run();
  EXPECT_EQ(h.kinds_to(phone),
            (std::vector<std::string>{"welcome", "taken", "step", "reply", "reply"}));
  EXPECT_EQ(h.kinds_to(other), std::vector<std::string>{"welcome"});
}

TEST(ServiceLoop, HeardDropsTheJobMessageFromLaterSessions) {
  Harness h(1);
  auto& phone = h.phones[0];
  h.hello(phone);
  h.say(phone, {{"t", "task"}, {"v", "a"}});
  h.then([&] { h.tell(app_msg::QuillReplied{h.last_job(), "answer"}); });
  h.step([&] { return RelayBinary{phone.ask({{"t", "heard"}, {"n", h.last_job()}})}; });
  h.hello(phone);
  h.say(phone, tap());
  h.run();
  EXPECT_EQ(h.kinds_to(phone), (std::vector<std::string>{"welcome", "taken", "reply", "welcome"}));
}

TEST(ServiceLoop, ShowCodeGivesTheLinkAndHideCodeWithdrawsIt) {
  Harness h;
  h.connected();
  UnitPhone phone;
  h.then([&] {
    h.tell(app_msg::ShowCode{});
    h.tell(app_msg::HideCode{});
  });
  h.step([&] {
    const auto& link = std::get<service_event::Link>(h.events.back()).text;
    phone = UnitPhone::from_link(link);
    return RelayBinary{phone.hello()};
  });
  h.idle(1);
  h.run();
  const auto& link = std::get<service_event::Link>(h.events.back()).text;
  ASSERT_EQ(link.size(), kBase.size() + 8 + 64);
  EXPECT_EQ(link.substr(0, kBase.size() + 8), std::string(kBase) + "/remote#");
  EXPECT_TRUE(h.relay.sent.empty());
}

TEST(ServiceLoop, ANewPhoneIsSavedAsSoonAsItsPairingCompletes) {
  Harness h;
  h.connected();
  UnitPhone phone;
  h.then([&] { h.tell(app_msg::ShowCode{}); });
  h.step([&] {
    phone = UnitPhone::from_link(std::get<service_event::Link>(h.events.back()).text);
    return RelayBinary{phone.hello()};
  });
  h.step([&] {
    EXPECT_TRUE(phone.welcome(h.relay.sent.back().frame));
    EXPECT_FALSE(phone.code_key);
    // The first message under the phone key completes the pairing.
    return RelayBinary{phone.hello()};
  });
  h.run();
  EXPECT_EQ(h.names(),
            (std::vector<std::string>{"phones 0", "offline", "online", "link", "phones 1"}));
  EXPECT_EQ(h.saved(), (std::vector<Phone>{{phone.id, phone.key, h.saved().at(0).added}}));
}

TEST(ServiceLoop, RemovePhoneSavesAndReportsEvenForAnUnknownId) {
  Harness h(2);
  auto& a = h.phones[0];
  auto& b = h.phones[1];
  h.hello(a);
  h.then([&] {
    h.tell(app_msg::RemovePhone{PhoneId{9, 9, 9, 9, 9, 9, 9, 9}});
    h.tell(app_msg::RemovePhone{a.id});
  });
  h.say(a, tap());
  h.run();
  EXPECT_EQ(h.names(),
            (std::vector<std::string>{"phones 2", "offline", "online", "phones 2", "phones 1"}));
  EXPECT_TRUE(h.injector.calls.empty());
  ASSERT_EQ(h.saved().size(), 1u);
  EXPECT_EQ(h.saved()[0].id, b.id);
}

TEST(ServiceLoop, StopPhonesSendsByesInSessionOrder) {
  Harness h(2);
  auto& a = h.phones[0];
  auto& b = h.phones[1];
  h.hello(b);
  h.hello(a);
  h.say(a, tap());
  h.then([&] { h.tell(app_msg::StopPhones{}); });
  h.idle(1);
  h.say(a, tap());
  h.run();
  ASSERT_GE(h.relay.sent.size(), 2u);
  const auto& last = h.relay.sent;
  EXPECT_EQ(b.message(last[last.size() - 2].frame), (json{{"s", b.session}, {"t", "bye"}}));
  EXPECT_EQ(a.message(last[last.size() - 1].frame), (json{{"s", a.session}, {"t", "bye"}}));
  // The tap after the stop is refused: its session has ended.
  EXPECT_EQ(h.injector.calls.size(), 4u);
  EXPECT_EQ(h.names().back(), "sessions 0");
}

TEST(ServiceLoop, QuitSendsNothingToThePhones) {
  Harness h(1);
  auto& phone = h.phones[0];
  h.hello(phone);
  h.say(phone, tap());
  std::size_t sent = 0;
  h.relay.out_of_steps = [&] {
    sent = h.relay.sent.size();
    h.tell(app_msg::Quit{});
  };
  h.run();
  EXPECT_EQ(h.relay.sent.size(), sent);
  EXPECT_EQ(h.relay.lines_dropped, 1u);
}

TEST(ServiceLoop, TheLoopEndsWhenEverySenderIsGone) {
  Harness h;
  h.connected();
  h.relay.out_of_steps = [&] { h.sender.reset(); };
  h.run();
  EXPECT_EQ(h.relay.lines_dropped, 1u);
}

TEST(ServiceLoop, AFailedSendOutsideTheReadReportsTheLossAtOnce) {
  Harness h;
  auto phone = UnitPhone::paired(1);
  h.keep({&phone});
  h.relay.send_ok = [&](const Bytes& frame) { return !phone.is_frame(frame); };
  h.relay.after_connect = [&](std::size_t attempt) {
    if (attempt == 1) h.tell(app_msg::Quit{});
  };
  h.connected();
  h.hello(phone);
  h.say(phone, next(1280));
  h.idle(5);
  h.run();
  // The reconnect's idle pass ends the live sessions of the lost connection.
  EXPECT_EQ(h.names(), (std::vector<std::string>{"phones 1", "offline", "online", "sessions 1",
                                                 "offline", "online", "sessions 0"}));
  // The next retry was not moved: the next idle pass connects again at once.
  ASSERT_EQ(h.relay.attempts.size(), 2u);
  EXPECT_LT(h.relay.attempts[1].at - h.relay.attempts[0].at, 1s);
}

TEST(ServiceLoop, ALookThreadThatCannotStartEndsTheLoop) {
  Harness h;
  h.spawn_fails = true;
  h.connected();
  ::testing::internal::CaptureStderr();
  h.run();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "failed to spawn thread\n");
  EXPECT_TRUE(h.events.empty());
  EXPECT_TRUE(h.relay.attempts.empty());
}

TEST(ServiceLoop, LookThreadDropsItsShareAndSurvivesAThrowingWorker) {
  struct Throwing final : LookWorker {
    void look_worker(base::Receiver<LookRequest>, base::Sender<LookResult>) override {
      throw std::runtime_error("boom");
    }
  };
  auto look = std::make_shared<Throwing>();
  auto [request_tx, request_rx] = base::make_channel<LookRequest>();
  auto [result_tx, result_rx] = base::make_channel<LookResult>();
  ::testing::internal::CaptureStderr();
  look_thread(look, std::move(request_rx), std::move(result_tx));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "look worker failed: boom\n");
  EXPECT_EQ(look.use_count(), 1);
  EXPECT_EQ(result_rx.try_recv().error(), base::RecvError::disconnected);
}

}  // namespace
}  // namespace pelko::core
