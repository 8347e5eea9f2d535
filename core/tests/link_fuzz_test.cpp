// Hostile frames for link_receive: random bytes, every truncation and bit flip of valid frames,
// and validly sealed plaintexts that are damaged, deep or at the limits of their numbers.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pelko/base/hex.hpp"
#include "pelko/base/json.hpp"
#include "pelko/core/link.hpp"
#include "test_phone.hpp"

namespace pelko::core {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using testphone::phone_seal_text;

constexpr std::string_view kName = "PC";
const Phone kPhone{{1, 2, 3, 4, 5, 6, 7, 8},
                   {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
                    9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9},
                   1};
const SessionId kSession = {0xAB, 0xCD, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const SessionId kPairingSession = {0xEF, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const std::string kHello = R"({"t":"hello","n":"0123456789abcdefghijklmnopqrstuv"})";

// Wraps the given members in one object with the number and the kSession text, so callers pass
// them without braces. With "t":"next","w":640 the result is
// {"t":"next","w":640,"i":10,"s":"..."}. The default 10 lies above the 3 that the session has
// already used, so the number counts as fresh.
std::string request(std::string_view fields, std::uint64_t i = 10) {
  return "{" + std::string(fields) + R"(,"i":)" + std::to_string(i) + R"(,"s":")" +
         base::hex_encode(kSession) + "\"}";
}

// Holds one paired phone whose session has used numbers up to 3, and one pending offer with a
// session still at 0. Copies of the state share the same clock and random source, so a frame can
// be tried on a copy while the original keeps its sessions and offer.
class LinkFuzz : public ::testing::Test {
 protected:
  void SetUp() override {
    state.phones = {kPhone};
    state.sessions = {{kSession, kPhone.id, 3}, {kPairingSession, offer.phone_id, 0}};
    offer.phone_id = {0xB0, 1, 2, 3, 4, 5, 6, 7};
    offer.code_key.fill(0xC0);
    offer.phone_key.fill(0xD0);
    offer.created = clock.monotonic_now();
    // The sessions list above was filled before offer.phone_id got its value, so the pairing
    // session is given the id here. Without this line it would not belong to the phone of the
    // offer.
    state.sessions[1].phone_id = offer.phone_id;
    state.pending = offer;
  }

  // Frames the state accepts: requests and hellos of the paired phone and the pairing one.
  std::vector<Bytes> valid_frames() {
    std::vector<Bytes> frames = {
        phone_seal_text(kPhone.key, kPhone.id, request(R"("t":"next","w":640)")),
        phone_seal_text(kPhone.key, kPhone.id, kHello),
        phone_seal_text(offer.code_key, offer.phone_id, kHello),
        phone_seal_text(
            offer.phone_key, offer.phone_id,
            R"({"t":"key","k":"Enter","i":1,"s":")" + base::hex_encode(kPairingSession) + "\"}"),
    };
    for (const Bytes& frame : frames) {
      // Each frame runs on its own copy, because the last one completes the pairing and the first
      // uses up number 10. The state that the tests damage frames against must still hold the
      // offer and the old numbers.
      LinkState copy = state;
      // A hello draws a session id and a nonce.
      if (&frame == &frames[1] || &frame == &frames[2]) random.add(Bytes(16 + 12, 0x42));
      EXPECT_FALSE(std::holds_alternative<receive::Ignore>(link_receive(copy, frame, kName)));
      // Also leaves the source empty, which expect_dropped relies on to notice a draw.
      EXPECT_EQ(random.remaining(), 0u);
    }
    return frames;
  }

  // The frame is dropped and nothing but expiry changes, which a frame of 8 bytes or more
  // makes happen (nothing is drawn, either: the scripted source is empty and would throw).
  void expect_dropped(const Bytes& frame, const char* what) {
    const auto phones = state.phones;
    const auto sessions = state.sessions;
    auto pending = state.pending;
    // An offer exactly kPairingOfferLife old still stands; one nanosecond more ends it. Once it is
    // gone, later calls on the same state expect no offer at all.
    if (frame.size() >= 8 && pending &&
        clock.monotonic_now() - pending->created > kPairingOfferLife)
      pending.reset();
    ReceiveOutcome outcome;
    ASSERT_NO_THROW(outcome = link_receive(state, frame, kName)) << what;
    EXPECT_TRUE(std::holds_alternative<receive::Ignore>(outcome)) << what;
    EXPECT_EQ(state.phones, phones) << what;
    EXPECT_EQ(state.sessions, sessions) << what;
    EXPECT_EQ(state.pending, pending) << what;
  }

  // A validly sealed plaintext gives a Request only where the request reader accepts it.
  ReceiveOutcome receive_hostile(const std::string& text) {
    LinkState copy = state;
    ReceiveOutcome outcome;
    EXPECT_NO_THROW(outcome =
                        link_receive(copy, phone_seal_text(kPhone.key, kPhone.id, text), kName));
    // Works out the expected ask separately from link_receive. The check goes one way: a text the
    // reader accepts may still be ignored, for instance when an edit has changed its session text,
    // but a Request must carry just what the reader gives.
    const auto value = base::json_parse(text);
    const auto ask = value ? ask_read(*value) : std::nullopt;
    if (const auto* req = std::get_if<receive::Request>(&outcome)) {
      EXPECT_EQ(req->ask, ask) << testing::PrintToString(text);
      // An accepted number must have replaced the 3 that SetUp stored.
      EXPECT_GT(copy.sessions[0].last, 3u);
    } else {
      EXPECT_TRUE(std::holds_alternative<receive::Ignore>(outcome)) << text;
    }
    return outcome;
  }

  base::ManualClock clock;
  base::ScriptedRandom random;
  LinkState state{random, clock};
  PendingPairing offer;
  // The fixed seed gives the same frames and edits on each run, so a failure can be repeated.
  std::mt19937 rng{41};
};

TEST_F(LinkFuzz, DamagedFramesAreDroppedWithoutChange) {
  const std::vector<Bytes> frames = valid_frames();
  for (const bool expired : {false, true}) {
    // The second pass runs with the offer too old, so the pairing phone's frames then carry an id
    // that no longer has a key.
    if (expired) clock.advance(kPairingOfferLife + 1ns);
    for (const Bytes& frame : frames) {
      for (std::size_t size = 0; size < frame.size(); ++size) {
        expect_dropped(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(size)),
                       "truncated");
      }
      for (std::size_t bit = 0; bit < frame.size() * 8; ++bit) {
        Bytes flipped = frame;
        // Bit 13, for example, is byte 1 with mask 1 << 5. The loop covers the id, the nonce, the
        // ciphertext and the tag alike.
        flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        expect_dropped(flipped, "bit flip");
      }
    }
  }
}

TEST_F(LinkFuzz, RandomFramesAreDroppedWithoutChange) {
  for (int round = 0; round < 3000; ++round) {
    // Sizes run from 0 to 119, on both sides of the smallest frame that can open.
    Bytes frame(rng() % 120);
    for (auto& b : frame) b = static_cast<std::uint8_t>(rng());
    // Most of them claim an id the state knows, so that they reach the opening.
    if (frame.size() >= 8 && round % 3 != 0) {
      const PhoneId& id = round % 3 == 1 ? kPhone.id : offer.phone_id;
      std::copy(id.begin(), id.end(), frame.begin());
    }
    expect_dropped(frame, "random");
  }
}

TEST_F(LinkFuzz, SealedHostilePlaintextsGiveRequestsOnlyWhereTheReaderAccepts) {
  // Random bytes and random edits of good requests.
  const std::vector<std::string> good = {
      request(R"("t":"tap","x":0.5,"y":0.25,"b":"left")"),
      request(R"("t":"scroll","x":0,"y":1,"d":-3)"),
      request(R"("t":"text","v":"h\u00e9")"),
      request(R"("t":"heard","n":7)"),
  };
  // Characters that JSON and these requests use, so that many edits stay close to valid and get
  // past the first byte of the parser.
  constexpr std::string_view kJsonBytes = "{}[],:\"0123456789-.e tfnul\\abxy";
  for (const std::string& text : good) {
    EXPECT_TRUE(std::holds_alternative<receive::Request>(receive_hostile(text))) << text;
    for (std::size_t size = 0; size < text.size(); ++size) {
      // The closing brace is the last byte, so no shorter prefix is a whole object.
      EXPECT_TRUE(std::holds_alternative<receive::Ignore>(receive_hostile(text.substr(0, size))));
    }
    for (int round = 0; round < 800; ++round) {
      std::string edited = text;
      for (int e = 0; e < 2; ++e) {
        // Two edits erase at most two characters from a much longer text, so the size is not zero
        // here.
        const std::size_t at = rng() % edited.size();
        if (rng() % 2) {
          edited[at] = kJsonBytes[rng() % kJsonBytes.size()];
        } else {
          edited.erase(at, 1);
        }
      }
      // The result is not checked here because an edit may leave a good request, such as n 8 in
      // place of 7; receive_hostile does the judging.
      receive_hostile(edited);
    }
  }
  for (int round = 0; round < 1000; ++round) {
    std::string text(rng() % 80, '\0');
    for (char& c : text) c = static_cast<char>(rng());
    receive_hostile(text);
  }
}

TEST_F(LinkFuzz, SealedPlaintextsAtTheLimits) {
  // Pairs of a text and whether it gives a Request, mostly set one step on either side of a limit.
  // 4294967295 is the largest 32-bit w and -2147483648 the smallest 32-bit d; 1e309 is too large
  // for a double. The object itself counts as a level of nesting: 127 arrays inside it make 128
  // and pass, 128 make 129 and fail. As each text meets a fresh copy, the case that uses the
  // largest i does not block those after it.
  const std::vector<std::pair<std::string, bool>> cases = {
      {request(R"("t":"next","w":4294967295)"), true},
      {request(R"("t":"next","w":4294967296)"), false},
      {request(R"("t":"scroll","x":-1e308,"y":1e308,"d":-2147483648)"), true},
      {request(R"("t":"scroll","x":0,"y":0,"d":-2147483649)"), false},
      {request(R"("t":"tap","x":1e309,"y":0,"b":"left")"), false},
      {request(R"("t":"heard","n":18446744073709551615)"), true},
      {request(R"("t":"heard","n":18446744073709551616)"), false},
      {request(R"("t":"heard","n":1)", 18446744073709551615u), true},
      {R"({"t":"heard","n":1,"i":18446744073709551616,"s":")" + base::hex_encode(kSession) + "\"}",
       false},
      {request(R"("t":"next","w":1,"deep":)" + std::string(127, '[') + std::string(127, ']')),
       true},
      {request(R"("t":"next","w":1,"deep":)" + std::string(128, '[') + std::string(128, ']')),
       false},
      {std::string(129, '[') + std::string(129, ']'), false},
      {std::string(100000, '['), false},
  };
  for (const auto& [text, accepted] : cases) {
    EXPECT_EQ(std::holds_alternative<receive::Request>(receive_hostile(text)), accepted)
        << text.substr(0, 120);
  }
}

}  // namespace
}  // namespace pelko::core
