/*
 * Checks the PC's side of the phone link by acting as the phone: frames are sealed with the test
 * phone helpers, handed to link_receive, and the replies are opened again with the phone's key.
 * Most receiving rules are table rows, each a list of steps run against one LinkState and followed
 * by a comparison of its phones, sessions and pending offer. Random values are scripted, so they
 * must be queued in the order the code draws them and before the call that draws them; a wrong
 * number of draws is itself a failure. Time comes from a manual clock that moves when a step says
 * so. Further tests pair with real randomness, check the frame layout, and cover the messages the
 * PC sends to phones in session.
 */
#include "pelko/core/link.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "pelko/base/base64.hpp"
#include "pelko/base/hex.hpp"
#include "pelko/base/json.hpp"
#include "test_phone.hpp"

namespace pelko::core {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;
using testphone::phone_open;
using testphone::phone_seal;

// Neighbouring bytes differ by 3, so a shifted or reordered copy does not compare equal, as it
// would with one repeated byte. Values wrap at 256: filled<8>(0xAA) is AA AD B0 B3 B6 B9 BC BF.
template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t first) {
  std::array<std::uint8_t, N> bytes;
  for (std::size_t i = 0; i < N; ++i) bytes[i] = static_cast<std::uint8_t>(first + 3 * i);
  return bytes;
}

template <class Container>
void append(Bytes& out, const Container& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text_of(std::span<const std::uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

constexpr std::string_view kPcName = "Test PC";
constexpr std::string_view kN = "0123456789abcdefghijklmnopqrstuv";  // 32 bytes
const PcId kPc = filled<8>(0xA0);
const Phone kKnown{filled<8>(0xAA), filled<32>(0x11), 100};

// What the scripted random source hands out, draw by draw.
PhoneId offer_id(int n) { return filled<8>(static_cast<std::uint8_t>(0xB0 + n)); }
// The code key opens the first hello and the phone key is what the phone keeps. They start at
// different bytes for each offer, so a mix-up of the two keys, or of offers 0 and 1, shows in a
// comparison.
PhoneKey code_key(int n) { return filled<32>(static_cast<std::uint8_t>(0xC0 + n)); }
PhoneKey phone_key(int n) { return filled<32>(static_cast<std::uint8_t>(0xD0 + n)); }
// Session ids hold hex letters, so that their upper-case text differs.
SessionId session(int j) { return filled<16>(static_cast<std::uint8_t>(0x5A + 16 * j)); }
testphone::Nonce pc_nonce(int j) { return filled<12>(static_cast<std::uint8_t>(0x60 + j)); }

enum class Who : std::uint8_t { known, offer0, offer1, stranger };
// Kept apart from Who, so that a row can send one phone's id under another key, such as the known
// id under code0.
enum class Key : std::uint8_t { known, code0, phone0, code1, phone1, wrong };
// Also tells deliver whether to queue random values: the two welcomes need a session id and a
// nonce, the other outcomes must draw nothing.
enum class Expect : std::uint8_t { ignore, welcome_with_k, welcome, request };

PhoneId id_of(Who who) {
  switch (who) {
    case Who::known:
      return kKnown.id;
    case Who::offer0:
      return offer_id(0);
    case Who::offer1:
      return offer_id(1);
    default:
      // An id that neither the known phone nor an offer has.
      return filled<8>(0xEE);
  }
}

PhoneKey key_of(Key key) {
  switch (key) {
    case Key::known:
      return kKnown.key;
    case Key::code0:
      return code_key(0);
    case Key::phone0:
      return phone_key(0);
    case Key::code1:
      return code_key(1);
    case Key::phone1:
      return phone_key(1);
    default:
      // A key that belongs to no phone and no offer.
      return filled<32>(0x77);
  }
}

// One action of a row. A code step uses no other field and a wait step just the duration; the rest
// describe a frame to send and what must come of it.
struct Step {
  enum class Do : std::uint8_t { code, wait, send } what = Do::send;
  std::chrono::nanoseconds wait{};
  Who who = Who::known;
  Key key = Key::known;
  // "$S<j>" stands for the text of the j-th session id drawn, "$U<j>" for it in upper case.
  std::string text;
  // What link_receive must return; the default suits the many frames that are dropped.
  Expect expect = Expect::ignore;
  std::uint8_t kind = 0;
  // Phone frames are sealed with 'P' and PC frames with 'D'. A row sets 'D' to show that a frame
  // of the PC's own direction does not open when sent back.
  std::uint8_t direction = 'P';
  std::size_t cut = 0;  // when not 0, the frame is cut to this many bytes
};

Step code() {
  Step step;
  step.what = Step::Do::code;
  return step;
}
Step wait(std::chrono::nanoseconds d) {
  Step step;
  step.what = Step::Do::wait;
  step.wait = d;
  return step;
}
Step send(Who who, Key key, std::string text, Expect expect) {
  Step step;
  step.who = who;
  step.key = key;
  step.text = std::move(text);
  step.expect = expect;
  return step;
}
// The extra member x shows that a hello with a member the PC has no use for is still accepted.
Step hello(Who who, Key key, Expect expect) {
  return send(who, key, R"({"t":"hello","n":")" + std::string(kN) + R"(","x":1})", expect);
}
// The number is passed as text and pasted in unquoted, so rows can send what an integer type could
// not hold: 5.0, a quoted "5", -7 or 18446744073709551616.
Step next(Who who, Key key, std::string_view i, std::string_view s, Expect expect) {
  return send(who, key,
              R"({"t":"next","w":800,"i":)" + std::string(i) + R"(,"s":")" + std::string(s) + "\"}",
              expect);
}
// Changes how a step is sealed or cut and leaves its text and expected outcome alone, so it can
// wrap hello, next or send.
Step with(Step step, std::uint8_t kind, std::uint8_t direction = 'P', std::size_t cut = 0) {
  step.kind = kind;
  step.direction = direction;
  step.cut = cut;
  return step;
}

// One session expected at the end of a row. The field last is the highest number used, 0 when no
// request has come yet.
struct SessionRow {
  Who who;
  int j;  // which drawn session id
  std::uint64_t last;
};

// The lists of phones and sessions are compared in order, so a row must name them in the order in
// which the state holds them.
struct ReceiveRow {
  std::string name;
  std::vector<Step> steps;
  std::vector<Who> phones;  // the known phone and the pairings completed
  std::vector<SessionRow> sessions;
  std::optional<int> pending;  // which offer is usable
};

std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Each mark is three characters long, so j is a single digit. "$S0" becomes "5a5d60..." and "$U0"
// becomes "5A5D60...". The inserted hex holds no '$', so the search moves on and the loop ends; a
// text without marks comes back as it was.
std::string substitute(std::string text) {
  for (std::size_t at; (at = text.find('$')) != std::string::npos;) {
    std::string id = base::hex_encode(session(text[at + 2] - '0'));
    if (text[at + 1] == 'U') {
      std::transform(id.begin(), id.end(), id.begin(), [](char c) { return std::toupper(c); });
    }
    text.replace(at, 3, id);
  }
  return text;
}

class LinkReceive : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }

  // Only the known phone, no sessions, no offer.
  void reset() {
    state.phones = {kKnown};
    state.sessions.clear();
    state.pending.reset();
    // Restarting the counts makes offer0 and $S0 mean the first code and the first welcome of each
    // row. The clock and the count of sent frames run on, which does no harm because rows depend
    // on time differences alone.
    codes = welcomes = 0;
  }

  void run(const Step& step) {
    switch (step.what) {
      case Step::Do::code:
        return make_code();
      case Step::Do::wait:
        return clock.advance(step.wait);
      case Step::Do::send:
        return deliver(step);
    }
  }

  // Queues the three values in the order pairing_code_new draws them: phone id, code key, phone
  // key. The expected text holds the PC id, the phone id and the code key, 8 + 8 + 32 bytes; the
  // phone key is left out, as the phone gets it later in the welcome.
  void make_code() {
    random.add(offer_id(codes));
    random.add(code_key(codes));
    random.add(phone_key(codes));
    const std::string text = pairing_code_new(state, kPc);
    Bytes expected(kPc.begin(), kPc.end());
    append(expected, offer_id(codes));
    append(expected, code_key(codes));
    EXPECT_EQ(text, base::base64url_encode(expected));
    // Raised last, since the helpers above use it as the index of the offer being made.
    ++codes;
  }

  // Seals the step as the phone would, queues what the expected outcome should draw, and then
  // checks both the outcome and the draws. For an ignored frame or a request the queue is empty,
  // so a draw makes the source throw.
  void deliver(const Step& step) {
    const std::string text = substitute(step.text);
    // The running count gives each frame a nonce unlike the one before it.
    Bytes frame = phone_seal(key_of(step.key), id_of(step.who), step.kind, bytes_of(text),
                             filled<12>(static_cast<std::uint8_t>(sent++)), step.direction);
    // Cutting happens after sealing, so the shortened frame has lost the end of its tag.
    if (step.cut != 0) frame.resize(step.cut);
    const bool welcome = step.expect == Expect::welcome || step.expect == Expect::welcome_with_k;
    if (welcome) {
      // The session id is drawn before the nonce that seals the reply.
      random.add(session(welcomes));
      random.add(pc_nonce(welcomes));
    }
    ReceiveOutcome outcome;
    ASSERT_NO_THROW(outcome = link_receive(state, frame, kPcName)) << "drew more than expected";
    EXPECT_EQ(random.remaining(), 0u) << "drew less than expected";
    switch (step.expect) {
      case Expect::ignore:
        EXPECT_TRUE(std::holds_alternative<receive::Ignore>(outcome));
        break;
      case Expect::request: {
        ASSERT_TRUE(std::holds_alternative<receive::Request>(outcome));
        const auto& request = std::get<receive::Request>(outcome);
        EXPECT_EQ(request.phone_id, id_of(step.who));
        // The step's own text is read again for comparison, so a row that expects a request must
        // hold text that parses.
        EXPECT_EQ(request.ask, ask_read(*base::json_parse(text)));
        break;
      }
      default:
        check_welcome(step, text, outcome);
        // Comes after check_welcome, which uses the count to find this welcome's session id and
        // nonce.
        ++welcomes;
    }
  }

  // The welcome opens for the phone under the key it sealed with, with "D" and its id.
  void check_welcome(const Step& step, const std::string& hello, const ReceiveOutcome& outcome) {
    ASSERT_TRUE(std::holds_alternative<receive::Reply>(outcome));
    const auto& reply = std::get<receive::Reply>(outcome);
    EXPECT_EQ(reply.phone_id, id_of(step.who));
    ASSERT_GE(reply.frame.size(), 20u);
    // The nonce follows the 8-byte id and fills bytes 8 to 19, hence the check for 20 bytes first.
    EXPECT_TRUE(
        std::equal(reply.frame.begin() + 8, reply.frame.begin() + 20, pc_nonce(welcomes).begin()));
    const auto plain = phone_open(key_of(step.key), reply.frame);
    ASSERT_TRUE(plain);
    ASSERT_EQ(plain->front(), kKindJson);
    json expected = {{"t", "welcome"},
                     {"n", base::json_parse(hello)->at("n")},
                     {"s", base::hex_encode(session(welcomes))},
                     {"name", kPcName},
                     {"can", {"find", "task", "reply", "job"}}};
    // A hello under the code key comes from a phone that does not have its lasting key yet, so the
    // welcome carries it as k. A hello under the phone key proves the phone has it, and k must be
    // absent.
    if (step.expect == Expect::welcome_with_k) {
      const int offer = step.key == Key::code0 ? 0 : 1;
      expected["k"] = base::base64url_encode(phone_key(offer));
    }
    // Compares the written text after the kind byte, so an extra member or another spelling of a
    // value fails as well.
    EXPECT_EQ(text_of(std::span(*plain).subspan(1)), base::json_write(expected));
  }

  void check_end(const ReceiveRow& row) {
    // A completed pairing must be stored with the phone key, not with the code key that opened the
    // first hello.
    const auto key_for = [](Who who) {
      return who == Who::known ? kKnown.key : phone_key(who == Who::offer0 ? 0 : 1);
    };
    std::vector<std::pair<PhoneId, PhoneKey>> phones, expected_phones;
    // The time a phone was added is left out here; a separate test covers it.
    for (const Phone& phone : state.phones) phones.emplace_back(phone.id, phone.key);
    for (Who who : row.phones) expected_phones.emplace_back(id_of(who), key_for(who));
    EXPECT_EQ(phones, expected_phones);

    std::vector<LinkSession> sessions;
    for (const SessionRow& s : row.sessions)
      sessions.push_back({session(s.j), id_of(s.who), s.last});
    EXPECT_EQ(state.sessions, sessions);

    // Stops here on a mismatch, because the lines below read the offer.
    ASSERT_EQ(state.pending.has_value(), row.pending.has_value());
    if (row.pending) {
      EXPECT_EQ(state.pending->phone_id, offer_id(*row.pending));
      EXPECT_EQ(state.pending->code_key, code_key(*row.pending));
      EXPECT_EQ(state.pending->phone_key, phone_key(*row.pending));
    }
  }

  base::ManualClock clock;
  base::ScriptedRandom random;
  // Built from the random source and the clock, so it is declared after them. It keeps using both,
  // which is how a later advance or a queued value reaches it.
  LinkState state{random, clock};
  int codes = 0;
  int welcomes = 0;
  int sent = 0;
};

// Each row gives a name, the steps, then the phones, sessions and offer that must be left. In the
// row on sequence numbers the session starts at 0, so 0 is refused and 1 taken; the second 1, 5.0,
// "5", -7 and a missing number are refused without moving it, so 2 is still taken and the row ends
// with last 2. The row with "jump" differs: its number 1 is used up although the request cannot be
// read, so next with 1 is ignored.
const std::vector<ReceiveRow>& receive_rows() {
  using enum Who;
  using E = Expect;
  static const std::vector<ReceiveRow> rows = {
      {"a 36-byte frame of a paired phone is ignored, and 37 bytes holding only the kind byte "
       "are not JSON",
       {with(send(known, Key::known, "", E::ignore), 0, 'P', 36),
        send(known, Key::known, "", E::ignore)},
       {known},
       {},
       {}},
      {"a frame sealed with the PC's direction byte does not open",
       {with(hello(known, Key::known, E::ignore), 0, 'D')},
       {known},
       {},
       {}},
      {"a kind byte other than 0, invalid JSON and a bare value are dropped",
       {with(hello(known, Key::known, E::ignore), 1), send(known, Key::known, "{\"t\":", E::ignore),
        send(known, Key::known, R"("hello")", E::ignore),
        send(known, Key::known, R"([{"t":"hello"}])", E::ignore)},
       {known},
       {},
       {}},
      {"sequence numbers must grow and be integer literals",
       {hello(known, Key::known, E::welcome), next(known, Key::known, "0", "$S0", E::ignore),
        next(known, Key::known, "1", "$S0", E::request),
        next(known, Key::known, "1", "$S0", E::ignore),
        next(known, Key::known, "5.0", "$S0", E::ignore),
        next(known, Key::known, "\"5\"", "$S0", E::ignore),
        next(known, Key::known, "-7", "$S0", E::ignore),
        send(known, Key::known, R"({"t":"next","w":800,"s":"$S0"})", E::ignore),
        next(known, Key::known, "2", "$S0", E::request)},
       {known},
       {{known, 0, 2}},
       {}},
      {"the session text must match byte for byte",
       {hello(known, Key::known, E::welcome), next(known, Key::known, "1", "$U0", E::ignore),
        send(known, Key::known, R"({"t":"next","w":800,"i":1})", E::ignore),
        send(known, Key::known, R"({"t":"next","w":800,"i":1,"s":5})", E::ignore)},
       {known},
       {{known, 0, 0}},
       {}},
      {"a request that fails to read still uses up its number",
       {hello(known, Key::known, E::welcome),
        send(known, Key::known, R"({"t":"jump","i":1,"s":"$S0"})", E::ignore),
        next(known, Key::known, "1", "$S0", E::ignore),
        next(known, Key::known, "2", "$S0", E::request)},
       {known},
       {{known, 0, 2}},
       {}},
      {"a request without a session is ignored",
       {next(known, Key::known, "1", "$S0", E::ignore)},
       {known},
       {},
       {}},
      {"the largest number is taken once; then only a new hello helps",
       {hello(known, Key::known, E::welcome),
        next(known, Key::known, "18446744073709551615", "$S0", E::request),
        next(known, Key::known, "18446744073709551615", "$S0", E::ignore),
        next(known, Key::known, "18446744073709551616", "$S0", E::ignore),
        hello(known, Key::known, E::welcome), next(known, Key::known, "1", "$S1", E::request)},
       {known},
       {{known, 1, 1}},
       {}},
      {"a second hello ends the first session",
       {hello(known, Key::known, E::welcome), hello(known, Key::known, E::welcome),
        next(known, Key::known, "1", "$S0", E::ignore),
        next(known, Key::known, "1", "$S1", E::request)},
       {known},
       {{known, 1, 1}},
       {}},
      {"a hello's n is 32 bytes of the decoded text",
       {send(known, Key::known, R"({"t":"hello","n":")" + repeat("\\u00e9", 32) + "\"}", E::ignore),
        send(known, Key::known, R"({"t":"hello","n":")" + std::string(kN) + "x\"}", E::ignore),
        send(known, Key::known, R"({"t":"hello","n":")" + std::string(kN.substr(1)) + "\"}",
             E::ignore),
        send(known, Key::known, R"({"t":"hello"})", E::ignore),
        send(known, Key::known, R"({"t":"hello","n":32})", E::ignore),
        send(known, Key::known, R"({"t":"hello","n":null})", E::ignore),
        send(known, Key::known, R"({"t":"Hello","n":")" + std::string(kN) + R"("})", E::ignore),
        send(known, Key::known, R"({"t":"hello","n":")" + repeat("\\u00e9", 16) + "\"}",
             E::welcome)},
       {known},
       {{known, 0, 0}},
       {}},
      {"pairing: a code-key hello, then a phone-key request completes it",
       {code(), hello(offer0, Key::code0, E::welcome_with_k),
        next(offer0, Key::phone0, "1", "$S0", E::request), hello(offer0, Key::code0, E::ignore)},
       {known, offer0},
       {{offer0, 0, 1}},
       {}},
      {"pairing: a phone-key hello completes it and is welcomed without k",
       {code(), hello(offer0, Key::code0, E::welcome_with_k),
        hello(offer0, Key::phone0, E::welcome)},
       {known, offer0},
       {{offer0, 1, 0}},
       {}},
      {"pairing: a repeated code-key hello gets a fresh session and the same k",
       {code(), hello(offer0, Key::code0, E::welcome_with_k),
        hello(offer0, Key::code0, E::welcome_with_k)},
       {known},
       {{offer0, 1, 0}},
       0},
      {"pairing: under the code key only a hello is accepted",
       {code(), hello(offer0, Key::code0, E::welcome_with_k),
        next(offer0, Key::code0, "1", "$S0", E::ignore)},
       {known},
       {{offer0, 0, 0}},
       0},
      {"pairing: a phone-key hello with a 31-byte n completes it and is ignored",
       {code(), hello(offer0, Key::code0, E::welcome_with_k),
        send(offer0, Key::phone0, R"({"t":"hello","n":")" + std::string(kN.substr(1)) + "\"}",
             E::ignore)},
       {known, offer0},
       {{offer0, 0, 0}},
       {}},
      {"pairing: any message that opens with the phone key completes it, exactly once",
       {code(), send(offer0, Key::phone0, "not json", E::ignore),
        with(send(offer0, Key::phone0, "{}", E::ignore), 1),
        send(offer0, Key::phone0, "{}", E::ignore)},
       {known, offer0},
       {},
       {}},
      {"pairing: a new code drops the phone that was still pairing",
       {code(), hello(offer0, Key::code0, E::welcome_with_k), code(),
        next(offer0, Key::phone0, "1", "$S0", E::ignore), hello(offer0, Key::code0, E::ignore),
        hello(offer1, Key::code1, E::welcome_with_k)},
       {known},
       {{offer0, 0, 0}, {offer1, 1, 0}},
       1},
      {"pairing: a known phone's frame under a pending key is ignored",
       {code(), hello(known, Key::code0, E::ignore), hello(known, Key::phone0, E::ignore)},
       {known},
       {},
       0},
      {"pairing: unknown ids and wrong keys are ignored",
       {hello(stranger, Key::wrong, E::ignore), code(), hello(stranger, Key::code0, E::ignore),
        hello(offer0, Key::wrong, E::ignore), hello(offer0, Key::code1, E::ignore),
        with(hello(offer0, Key::code0, E::ignore), 0, 'D')},
       {known},
       {},
       0},
      {"expiry: the offer works at 300 s",
       {code(), wait(300s), hello(offer0, Key::code0, E::welcome_with_k)},
       {known},
       {{offer0, 0, 0}},
       0},
      {"expiry: the offer is gone at 300 s and 1 ms",
       {code(), wait(300s + 1ms), hello(offer0, Key::code0, E::ignore)},
       {known},
       {},
       {}},
      {"expiry: a code-key hello 301 s after the code is ignored",
       {code(), wait(301s), hello(offer0, Key::code0, E::ignore)},
       {known},
       {},
       {}},
      {"expiry: a known phone's frame makes the check",
       {code(), wait(300s), hello(known, Key::known, E::welcome), wait(1ms),
        hello(known, Key::known, E::welcome), hello(offer0, Key::code0, E::ignore)},
       {known},
       {{known, 1, 0}},
       {}},
      {"expiry: any frame of 8 bytes makes the check, to the nanosecond",
       {code(), wait(300s + 1ns), with(hello(stranger, Key::wrong, E::ignore), 0, 'P', 8)},
       {known},
       {},
       {}},
      {"expiry: an open session outlives the offer",
       {code(), hello(offer0, Key::code0, E::welcome_with_k), wait(301s),
        next(offer0, Key::phone0, "1", "$S0", E::ignore)},
       {known},
       {{offer0, 0, 0}},
       {}},
  };
  return rows;
}

TEST_F(LinkReceive, ScriptedSequences) {
  // The rows share one fixture, so reset must come before the steps of each.
  for (const ReceiveRow& row : receive_rows()) {
    SCOPED_TRACE(row.name);
    reset();
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "step " << i);
      run(row.steps[i]);
      // An ASSERT inside run ends just the helper it is in. Without this check the later steps
      // would go on with counts and state that no longer match the row.
      if (HasFatalFailure()) return;
    }
    check_end(row);
  }
}

TEST_F(LinkReceive, NewPhonesAreDatedInWholeSecondsOfTheWallClock) {
  // Pairs of wall time in nanoseconds and the seconds expected in added. The first is one
  // nanosecond short of the next second and must round down to 1'700'000'000. Times before the
  // epoch give 0, because added is unsigned and a negative value would turn into a huge one.
  for (const auto& [wall_ns, added] : std::initializer_list<std::pair<std::int64_t, std::uint64_t>>{
           {1'700'000'000'999'999'999, 1'700'000'000}, {0, 0}, {-1, 0}, {-5'000'000'000, 0}}) {
    reset();
    // Makes the newly paired phone the sole entry, so index 0 below is the right one.
    state.phones.clear();
    clock.set_wall_ns(wall_ns);
    make_code();
    // The hello is sealed with the phone key straight away, which completes the pairing and also
    // earns a welcome; these are the two values that welcome draws.
    random.add(session(0));
    random.add(pc_nonce(0));
    const std::string hello = R"({"t":"hello","n":")" + std::string(kN) + "\"}";
    link_receive(state, phone_seal(phone_key(0), offer_id(0), 0, bytes_of(hello), {}), kPcName);
    ASSERT_EQ(state.phones.size(), 1u);
    EXPECT_EQ(state.phones[0].added, added) << wall_ns;
  }
}

// A phone that knows only the code pairs the way a real one would: it reads its id and the code
// key from the code, its key and session from the welcome.
TEST(LinkPairing, APhonePairsWithRealRandomness) {
  base::ManualClock clock;
  // Repeated because the values differ each time, so that different characters turn up in the code
  // and in k.
  for (int round = 0; round < 40; ++round) {
    LinkState state(base::system_random(), clock);
    const std::string code = pairing_code_new(state, kPc);
    // 48 bytes are 16 groups of three, and each becomes four characters, so the text is 64 long
    // without padding.
    ASSERT_EQ(code.size(), 64u);
    EXPECT_TRUE(std::all_of(code.begin(), code.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    })) << code;
    const Bytes decoded = base::base64url_decode(code).value();
    ASSERT_EQ(decoded.size(), 48u);
    EXPECT_TRUE(std::equal(kPc.begin(), kPc.end(), decoded.begin()));
    PhoneId id;
    PhoneKey code_key;
    // The code holds the PC id in bytes 0 to 7, the phone id in 8 to 15 and the code key in 16 to
    // 47.
    std::copy_n(decoded.begin() + 8, 8, id.begin());
    std::copy_n(decoded.begin() + 16, 32, code_key.begin());
    ASSERT_TRUE(state.pending);
    EXPECT_EQ(state.pending->phone_id, id);
    EXPECT_EQ(state.pending->code_key, code_key);

    const std::string hello = R"({"t":"hello","n":")" + std::string(kN) + "\"}";
    const auto reply =
        link_receive(state, testphone::phone_seal_text(code_key, id, hello), kPcName);
    ASSERT_TRUE(std::holds_alternative<receive::Reply>(reply));
    const auto welcome_plain = phone_open(code_key, std::get<receive::Reply>(reply).frame);
    ASSERT_TRUE(welcome_plain);
    // The first byte of the plaintext is the kind; the JSON starts after it.
    const json welcome = *base::json_parse(text_of(std::span(*welcome_plain).subspan(1)));
    const std::string k = welcome.at("k");
    // 32 bytes are 256 bits, which take 43 characters of six bits each when no padding is added.
    ASSERT_EQ(k.size(), 43u);
    EXPECT_TRUE(std::all_of(k.begin(), k.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    })) << k;
    const Bytes key_bytes = base::base64url_decode(k).value();
    PhoneKey key;
    std::copy_n(key_bytes.begin(), 32, key.begin());
    // Must come before the request below, which completes the pairing and clears the offer.
    EXPECT_EQ(key, state.pending->phone_key);

    const std::string request = R"({"t":"tap","x":0.5,"y":0.25,"b":"left","i":1,"s":")" +
                                welcome.at("s").get<std::string>() + "\"}";
    // The first frame under the phone key both completes the pairing and is handled as a request,
    // with no second hello in between. Its number 1 is above the 0 of the new session.
    const auto outcome =
        link_receive(state, testphone::phone_seal_text(key, id, request, {1}), kPcName);
    ASSERT_TRUE(std::holds_alternative<receive::Request>(outcome));
    EXPECT_EQ(std::get<receive::Request>(outcome).ask, Ask(ask::Tap{0.5, 0.25, Button::left}));
    ASSERT_EQ(state.phones.size(), 1u);
    EXPECT_EQ(state.phones[0].id, id);
    EXPECT_EQ(state.phones[0].key, key);
    EXPECT_FALSE(state.pending);
  }
}

TEST(LinkSeal, FramesAreIdNonceCiphertextAndTagUnderTheDirectionD) {
  base::ScriptedRandom random;
  random.add(pc_nonce(3));
  const Bytes payload = bytes_of("payload");
  const Bytes frame = link_seal(random, kKnown.key, kKnown.id, 7, payload);
  // The minimum of 37 bytes is 8 for the id, 12 for the nonce, 1 for the kind and 16 for the tag.
  // With the 7 bytes of "payload" the frame has 44.
  ASSERT_EQ(frame.size(), kMinFrameSize + payload.size());
  EXPECT_TRUE(std::equal(kKnown.id.begin(), kKnown.id.end(), frame.begin()));
  EXPECT_TRUE(std::equal(frame.begin() + 8, frame.begin() + 20, pc_nonce(3).begin()));
  // The kind is sealed as the first byte of the plaintext. The value 7 passes through unchanged,
  // so sealing does not depend on the kind.
  Bytes expected = {7};
  append(expected, payload);
  EXPECT_EQ(phone_open(kKnown.key, frame), expected);
  // The PC never opens what it sealed itself.
  EXPECT_EQ(link_open(kKnown.key, frame), std::nullopt);
}

TEST(LinkOpen, OpensOnlyWholePhoneFramesUnderTheirKey) {
  const Bytes frame = phone_seal(kKnown.key, kKnown.id, 0, {}, pc_nonce(1));
  ASSERT_EQ(frame.size(), kMinFrameSize);
  // A frame with no payload still opens, to the kind byte alone.
  EXPECT_EQ(link_open(kKnown.key, frame), Bytes{0});
  // One byte below the minimum, there is no room left for a kind byte.
  EXPECT_EQ(link_open(kKnown.key, std::span(frame).first(36)), std::nullopt);
  EXPECT_EQ(link_open(code_key(0), frame), std::nullopt);
  EXPECT_EQ(link_open(kKnown.key, phone_seal(kKnown.key, kKnown.id, 0, {}, pc_nonce(1), 'D')),
            std::nullopt);
  Bytes other_id = frame;
  // The id travels in the clear, yet changing one bit of it stops the frame from opening under the
  // right key: the seal covers it too.
  other_id[0] ^= 1;
  EXPECT_EQ(link_open(kKnown.key, other_id), std::nullopt);
}

// A state with the known phone and a second paired phone in session, and a phone still pairing.
class LinkSend : public ::testing::Test {
 protected:
  void SetUp() override {
    state.phones = {kKnown, second};
    // The middle session belongs to a phone that is not in the phones list, as during pairing. The
    // tests below use it to tell a phone that has a session from one that may be sent to.
    state.sessions = {
        {session(0), kKnown.id, 4}, {session(1), offer_id(0), 0}, {session(2), second.id, 9}};
  }

  // The plaintext a phone with `key` reads from `frame`.
  std::string read(const PhoneKey& key, const Bytes& frame) {
    const auto plain = phone_open(key, frame);
    if (!plain) return "(does not open)";
    return std::to_string(plain->front()) + ":" + text_of(std::span(*plain).subspan(1));
  }

  base::ManualClock clock;
  base::ScriptedRandom random;
  LinkState state{random, clock};
  const Phone second{filled<8>(0x33), filled<32>(0x44), 7};
};

TEST_F(LinkSend, MessagesCarryTheSessionInPlaceOfAnyGivenS) {
  random.add(pc_nonce(0));
  const auto frame = phone_message(state, second.id, {{"t", "note"}, {"s", "old"}, {"a", 1}});
  ASSERT_TRUE(frame);
  // The given s "old" is gone and the session's hex text stands in its place. Members come out in
  // alphabetical order, whatever order they were given in.
  EXPECT_EQ(read(second.key, *frame),
            R"(0:{"a":1,"s":")" + base::hex_encode(session(2)) + R"(","t":"note"})");
  EXPECT_TRUE(std::equal(second.id.begin(), second.id.end(), frame->begin()));
  // Nobody to send to: no session, or a phone that has not finished pairing.
  EXPECT_EQ(phone_message(state, offer_id(0), {{"t", "note"}}), std::nullopt);
  // Removes the known phone's session, so a paired phone without a session is tried too.
  state.sessions.erase(state.sessions.begin());
  EXPECT_EQ(phone_message(state, kKnown.id, {{"t", "note"}}), std::nullopt);
  // One nonce was queued for the one message sent. The refused calls must return before they draw,
  // since the source is empty by then.
  EXPECT_EQ(random.remaining(), 0u);
}

TEST_F(LinkSend, ScreenFramesAreKindOneWithTheRawSessionId) {
  random.add(pc_nonce(0));
  // Holds a zero byte in the middle, so a payload treated as a C string would be cut short.
  const Bytes image = {0xFF, 0xD8, 0x00, 0xFF, 0xD9};
  const auto frame = phone_frame(state, kKnown.id, image);
  ASSERT_TRUE(frame);
  // After the kind come the 16 raw bytes of the session id, not the 32 hex characters used in JSON
  // messages, and then the image unchanged.
  Bytes expected = {kKindScreen};
  append(expected, session(0));
  append(expected, image);
  EXPECT_EQ(phone_open(kKnown.key, *frame), expected);
  // The first id has a session but is not paired; the second is unknown altogether.
  EXPECT_EQ(phone_frame(state, offer_id(0), image), std::nullopt);
  EXPECT_EQ(phone_frame(state, filled<8>(0x01), image), std::nullopt);
}

TEST_F(LinkSend, EndingAllSessionsSaysByeToPairedPhonesOnly) {
  // Two nonces for three sessions: the one still pairing must get no bye and use up no nonce,
  // though its session ends with the rest.
  random.add(pc_nonce(0));
  random.add(pc_nonce(1));
  const auto byes = sessions_end_all(state);
  ASSERT_EQ(byes.size(), 2u);
  // The byes follow the order of the sessions, and each is sealed with its own phone's key and
  // names its own session.
  EXPECT_EQ(read(kKnown.key, byes[0]),
            R"(0:{"s":")" + base::hex_encode(session(0)) + R"(","t":"bye"})");
  EXPECT_EQ(read(second.key, byes[1]),
            R"(0:{"s":")" + base::hex_encode(session(2)) + R"(","t":"bye"})");
  EXPECT_TRUE(state.sessions.empty());
  // With no sessions left, a second call has nobody to tell and draws nothing.
  EXPECT_TRUE(sessions_end_all(state).empty());
}

TEST_F(LinkSend, DroppingAPhoneKeepsTheOtherSessionsInOrder) {
  // Takes out the middle entry, so a removal that moved the last entry into the gap or touched a
  // neighbour's number would show.
  sessions_drop_phone(state, offer_id(0));
  EXPECT_EQ(state.sessions,
            (std::vector<LinkSession>{{session(0), kKnown.id, 4}, {session(2), second.id, 9}}));
  // An id without a session leaves the list as it is.
  sessions_drop_phone(state, filled<8>(0x01));
  EXPECT_EQ(state.sessions.size(), 2u);
}

}  // namespace
}  // namespace pelko::core
