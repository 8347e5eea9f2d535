#include "pelko/phone/simulator.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "pelko/base/clock.hpp"
#include "pelko/base/random.hpp"
#include "pelko/core/link.hpp"
#include "pelko/core/pc.hpp"

namespace pelko::phone {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The PC's link state in the same process: what the phone sends goes through link_receive, and
// welcomes and whatever the test seals for the phone come back.
class LinkTransport final : public PhoneTransport {
 public:
  LinkTransport() : state(base::system_random(), clock) {}

  void send(std::span<const std::uint8_t> message) override {
    auto outcome = core::link_receive(state, message, "Desk");
    if (auto* reply = std::get_if<core::receive::Reply>(&outcome)) {
      to_phone.push_back(std::move(reply->frame));
    } else if (auto* request = std::get_if<core::receive::Request>(&outcome)) {
      asks.push_back(request->ask);
    } else {
      ++ignored;
    }
  }
  std::optional<Bytes> receive(std::chrono::milliseconds) override {
    if (to_phone.empty()) return std::nullopt;
    Bytes next = std::move(to_phone.front());
    to_phone.pop_front();
    return next;
  }

  base::ManualClock clock;
  core::LinkState state;
  std::deque<Bytes> to_phone;
  std::vector<core::Ask> asks;
  int ignored = 0;
};

// A phone paired through the whole exchange: code, hello under the code key, hello under the
// phone key.
struct Paired {
  LinkTransport link;
  std::optional<PhoneSimulator> phone;
  Paired() {
    const std::string code = core::pairing_code_new(link.state, core::PcId{1, 2, 3, 4, 5, 6, 7, 8});
    phone = PhoneSimulator::from_link("https://pelko.test/remote#" + code, link);
    EXPECT_TRUE(phone);
    EXPECT_EQ(phone->hello(1s), "Desk");
    EXPECT_EQ(phone->hello(1s), "Desk");
    EXPECT_EQ(link.state.phones.size(), 1u);
  }
};

Bytes jpeg(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4, 90);
  return *core::jpeg_encode(pixels, width, height, 62);
}

TEST(PhoneSimulator, PairsFromTheLinkAndSendsGrowingRequests) {
  LinkTransport link;
  const std::string code = core::pairing_code_new(link.state, core::PcId{1, 2, 3, 4, 5, 6, 7, 8});
  auto phone = PhoneSimulator::from_link("https://pelko.test/remote#" + code, link);
  ASSERT_TRUE(phone);
  EXPECT_EQ(phone->pc(), (Id{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(phone->id(), link.state.pending->phone_id);
  EXPECT_FALSE(phone->paired());

  ASSERT_EQ(phone->hello(1s), "Desk");
  EXPECT_TRUE(phone->paired());
  EXPECT_EQ(phone->key(), link.state.pending->phone_key);
  EXPECT_EQ(phone->session().size(), 32u);

  phone->tap(0.5, 0.25);
  phone->next(1280);
  ASSERT_EQ(link.asks.size(), 2u);
  EXPECT_EQ(link.asks[0], core::Ask(core::ask::Tap{0.5, 0.25, core::Button::left}));
  EXPECT_EQ(link.asks[1], core::Ask(core::ask::Next{1280}));
  EXPECT_EQ(phone->last_number(), 2u);
  EXPECT_EQ(link.state.phones.size(), 1u);
}

TEST(PhoneSimulator, RefusesLinksWithoutAWholeCode) {
  LinkTransport link;
  const std::string code = core::pairing_code_new(link.state, core::PcId{});
  for (const std::string& text :
       {std::string("https://pelko.test/remote"), "https://pelko.test/remote#" + code.substr(1),
        "https://pelko.test/remote#" + code + "A",
        "https://pelko.test/remote#" + code.substr(0, 63) + "=", "https://pelko.test/#" + code}) {
    EXPECT_FALSE(PhoneSimulator::from_link(text, link)) << text;
  }
}

TEST(PhoneSimulator, ChecksMessagesAndFramesFromThePc) {
  Paired paired;
  auto& phone = *paired.phone;
  auto& link = paired.link;
  const core::PhoneId id = phone.id();

  link.to_phone.push_back(*core::phone_message(link.state, id, {{"t", "note"}, {"text", "x"}}));
  const auto note = phone.message(1s);
  ASSERT_TRUE(note) << note.error();
  EXPECT_EQ(note->value("t", ""), "note");

  link.to_phone.push_back(*core::phone_frame(link.state, id, jpeg(640, 360)));
  const auto frame = phone.frame(640, 1s);
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->height, 360);

  link.to_phone.push_back(*core::phone_frame(link.state, id, jpeg(960, 540)));
  EXPECT_FALSE(phone.frame(640, 1s));
  link.to_phone.push_back(*core::phone_frame(link.state, id, Bytes{1, 2, 3}));
  EXPECT_FALSE(phone.receive(1s));
  // A PC message without this session's "s", and a frame sealed the phone's way ("P").
  link.to_phone.push_back(
      core::link_seal(base::system_random(), phone.key(), id, 0, Bytes{'{', '}'}));
  auto own = phone.seal_request({{"t", "tap"}});
  link.to_phone.push_back(own);
  EXPECT_FALSE(phone.receive(1s));
  EXPECT_FALSE(phone.receive(1s));
  EXPECT_EQ(phone.receive(1s).error(), "nothing came");
}

TEST(PhoneSimulator, HostileFramesAreRefusedByTheLink) {
  Paired paired;
  auto& phone = *paired.phone;
  auto& link = paired.link;
  phone.tap(0.1, 0.1);
  ASSERT_EQ(link.asks.size(), 1u);
  phone.replay();
  phone.send_reordered({{"t", "tap"}, {"x", 0.2}, {"y", 0.2}, {"b", "left"}},
                       {{"t", "tap"}, {"x", 0.3}, {"y", 0.3}, {"b", "left"}});
  ASSERT_EQ(link.asks.size(), 2u);
  EXPECT_EQ(std::get<core::ask::Tap>(link.asks[1]).x, 0.3);

  const json tap = {{"t", "tap"}, {"x", 0.4}, {"y", 0.4}, {"b", "left"}};
  SealAs wrong_direction;
  wrong_direction.direction = 'D';
  SealAs other_session;
  other_session.session = std::string(32, '0');
  SealAs used_number;
  used_number.number = 1;
  for (const auto& as : {wrong_direction, other_session, used_number}) {
    phone.send_raw(phone.seal_request(tap, as));
  }
  ASSERT_TRUE(phone.hello(1s));
  SealAs stale;
  stale.session = phone.stale_session();
  phone.send_raw(phone.seal_request(tap, stale));
  EXPECT_EQ(link.asks.size(), 2u);
  phone.request(tap);
  EXPECT_EQ(link.asks.size(), 3u);
}

TEST(PhoneSimulator, RandomAndTruncatedFramesFromThePcAreRefused) {
  Paired paired;
  auto& phone = *paired.phone;
  auto& link = paired.link;
  const core::PhoneId id = phone.id();
  const Bytes message = *core::phone_message(link.state, id, {{"t", "note"}});
  const Bytes frame = *core::phone_frame(link.state, id, jpeg(64, 32));

  for (const Bytes* whole : {&message, &frame}) {
    for (std::size_t size = 0; size < whole->size(); ++size) {
      link.to_phone.emplace_back(whole->begin(),
                                 whole->begin() + static_cast<std::ptrdiff_t>(size));
      EXPECT_FALSE(phone.receive(1s)) << size;
    }
    for (std::size_t bit = 0; bit < whole->size() * 8; bit += 7) {
      Bytes flipped = *whole;
      flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      link.to_phone.push_back(flipped);
      EXPECT_FALSE(phone.receive(1s)) << bit;
    }
  }
  std::mt19937 random(5);
  for (int n = 0; n < 2000; ++n) {
    Bytes noise(random() % 200);
    for (auto& b : noise) b = static_cast<std::uint8_t>(random());
    if (noise.size() >= 8 && n % 2 == 0) std::copy(id.begin(), id.end(), noise.begin());
    link.to_phone.push_back(noise);
    EXPECT_FALSE(phone.receive(1s));
  }
  // A JPEG cut short or with noise in it never passes as a frame.
  const Bytes good = jpeg(64, 32);
  for (std::size_t size = 0; size + 1 < good.size(); size += 13) {
    EXPECT_FALSE(jpeg_size(std::span(good).first(size))) << size;
  }
  link.to_phone.push_back(message);
  EXPECT_TRUE(phone.message(1s));
}

}  // namespace
}  // namespace pelko::phone
