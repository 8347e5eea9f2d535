#include "pelko/core/link.hpp"

#include <algorithm>
#include <utility>

#include "gcm.hpp"
#include "json_integer.hpp"
#include "pelko/base/base64.hpp"
#include "pelko/base/hex.hpp"
#include "pelko/base/json.hpp"

namespace pelko::core {
namespace {

using nlohmann::json;
using receive::Ignore;

constexpr std::uint8_t kFromPc = 'D';
constexpr std::uint8_t kFromPhone = 'P';
constexpr std::size_t kHelloNonceSize = 32;

std::array<std::uint8_t, 9> additional_data(std::uint8_t direction, const PhoneId& id) {
  std::array<std::uint8_t, 9> data{direction};
  std::copy(id.begin(), id.end(), data.begin() + 1);
  return data;
}

std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Phone* find_phone(LinkState& state, const PhoneId& id) {
  const auto found = std::find_if(state.phones.begin(), state.phones.end(),
                                  [&](const Phone& phone) { return phone.id == id; });
  return found == state.phones.end() ? nullptr : &*found;
}

LinkSession* find_session(LinkState& state, const PhoneId& id) {
  const auto found =
      std::find_if(state.sessions.begin(), state.sessions.end(),
                   [&](const LinkSession& session) { return session.phone_id == id; });
  return found == state.sessions.end() ? nullptr : &*found;
}

// Whole seconds since 1970 on the wall clock, 0 before it.
std::uint64_t wall_seconds(const base::Clock& clock) {
  const std::int64_t ns = clock.wall_now_ns();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns / 1'000'000'000);
}

void expire_offer(LinkState& state) {
  if (state.pending && state.clock.monotonic_now() - state.pending->created > kPairingOfferLife) {
    state.pending.reset();
  }
}

bool is_hello(const json& value) {
  if (!value.is_object()) return false;
  const auto t = value.find("t");
  return t != value.end() && t->is_string() && t->get_ref<const std::string&>() == "hello";
}

// Opens a session for the phone and answers with a welcome sealed under `reply_key`; `new_key`
// is handed over ("k") when the hello came under the code key.
ReceiveOutcome answer_hello(LinkState& state, const PhoneId& id, const json& hello,
                            const PhoneKey& reply_key, const std::optional<PhoneKey>& new_key,
                            std::string_view pc_name) {
  const auto n = hello.find("n");
  if (n == hello.end() || !n->is_string() ||
      n->get_ref<const std::string&>().size() != kHelloNonceSize) {
    return Ignore{};
  }
  SessionId session_id;
  state.random.fill(session_id);
  json welcome = json::object();
  welcome["t"] = "welcome";
  welcome["n"] = *n;
  welcome["s"] = base::hex_encode(session_id);
  welcome["name"] = std::string(pc_name);
  welcome["can"] = json::array({"find", "task", "reply", "job"});
  if (new_key) welcome["k"] = base::base64url_encode(*new_key);
  sessions_drop_phone(state, id);
  state.sessions.push_back(LinkSession{session_id, id, 0});
  const std::string text = base::json_write(welcome);
  return receive::Reply{link_seal(state.random, reply_key, id, kKindJson, text_bytes(text)), id};
}

// Checks a request against the phone's session, takes its sequence number and reads it.
ReceiveOutcome take_request(LinkState& state, const PhoneId& id, const json& value) {
  LinkSession* session = find_session(state, id);
  if (session == nullptr || !value.is_object()) return Ignore{};
  const auto i = value.find("i");
  const auto s = value.find("s");
  if (i == value.end() || s == value.end() || !s->is_string()) return Ignore{};
  const auto number = json_integer<std::uint64_t>(*i);
  if (!number || s->get_ref<const std::string&>() != base::hex_encode(session->session_id)) {
    return Ignore{};
  }
  if (*number <= session->last) return Ignore{};
  // Used up even when the request then fails to read.
  session->last = *number;
  auto ask = ask_read(value);
  if (!ask) return Ignore{};
  return receive::Request{std::move(*ask), id};
}

}  // namespace

std::vector<std::uint8_t> link_seal(base::Random& random, const PhoneKey& key, const PhoneId& id,
                                    std::uint8_t kind, std::span<const std::uint8_t> payload) {
  std::array<std::uint8_t, kGcmNonceSize> nonce;
  random.fill(nonce);
  std::vector<std::uint8_t> plaintext;
  plaintext.reserve(1 + payload.size());
  plaintext.push_back(kind);
  plaintext.insert(plaintext.end(), payload.begin(), payload.end());

  std::vector<std::uint8_t> frame;
  frame.reserve(id.size() + nonce.size() + plaintext.size() + kGcmTagSize);
  frame.insert(frame.end(), id.begin(), id.end());
  frame.insert(frame.end(), nonce.begin(), nonce.end());
  gcm_seal(key, nonce, additional_data(kFromPc, id), plaintext, frame);
  return frame;
}

std::optional<std::vector<std::uint8_t>> link_open(const PhoneKey& key,
                                                   std::span<const std::uint8_t> frame) {
  if (frame.size() < kMinFrameSize) return std::nullopt;
  PhoneId id;
  std::copy_n(frame.begin(), id.size(), id.begin());
  return gcm_open(key, frame.subspan(id.size()).first<kGcmNonceSize>(),
                  additional_data(kFromPhone, id), frame.subspan(id.size() + kGcmNonceSize));
}

std::string pairing_code_new(LinkState& state, const PcId& pc) {
  PendingPairing offer;
  state.random.fill(offer.phone_id);
  state.random.fill(offer.code_key);
  state.random.fill(offer.phone_key);
  offer.created = state.clock.monotonic_now();

  std::vector<std::uint8_t> code(pc.begin(), pc.end());
  code.insert(code.end(), offer.phone_id.begin(), offer.phone_id.end());
  code.insert(code.end(), offer.code_key.begin(), offer.code_key.end());
  state.pending = offer;
  return base::base64url_encode(code);
}

ReceiveOutcome link_receive(LinkState& state, std::span<const std::uint8_t> frame,
                            std::string_view pc_name) {
  if (frame.size() < 8) return Ignore{};
  PhoneId id;
  std::copy_n(frame.begin(), id.size(), id.begin());
  expire_offer(state);

  std::optional<std::vector<std::uint8_t>> plaintext;
  PhoneKey reply_key;
  std::optional<PhoneKey> new_key;  // set while the phone is still proving the code
  if (const Phone* phone = find_phone(state, id)) {
    plaintext = link_open(phone->key, frame);
    if (!plaintext) return Ignore{};
    reply_key = phone->key;
  } else {
    if (!state.pending || state.pending->phone_id != id) return Ignore{};
    const PendingPairing offer = *state.pending;
    if ((plaintext = link_open(offer.phone_key, frame))) {
      // The phone has the key it was handed: the pairing is complete, whatever follows.
      state.phones.push_back(Phone{id, offer.phone_key, wall_seconds(state.clock)});
      state.pending.reset();
      reply_key = offer.phone_key;
    } else if ((plaintext = link_open(offer.code_key, frame))) {
      reply_key = offer.code_key;
      new_key = offer.phone_key;
    } else {
      return Ignore{};
    }
  }

  if (plaintext->front() != kKindJson) return Ignore{};
  const std::string_view text(reinterpret_cast<const char*>(plaintext->data()) + 1,
                              plaintext->size() - 1);
  const auto value = base::json_parse(text);
  if (!value) return Ignore{};
  if (is_hello(*value)) return answer_hello(state, id, *value, reply_key, new_key, pc_name);
  // Under the code key only a hello is accepted.
  if (new_key) return Ignore{};
  return take_request(state, id, *value);
}

std::optional<std::vector<std::uint8_t>> phone_message(LinkState& state, const PhoneId& id,
                                                       json object) {
  const LinkSession* session = find_session(state, id);
  const Phone* phone = find_phone(state, id);
  if (session == nullptr || phone == nullptr) return std::nullopt;
  object["s"] = base::hex_encode(session->session_id);
  const std::string text = base::json_write(object);
  return link_seal(state.random, phone->key, id, kKindJson, text_bytes(text));
}

std::optional<std::vector<std::uint8_t>> phone_frame(LinkState& state, const PhoneId& id,
                                                     std::span<const std::uint8_t> bytes) {
  const LinkSession* session = find_session(state, id);
  const Phone* phone = find_phone(state, id);
  if (session == nullptr || phone == nullptr) return std::nullopt;
  std::vector<std::uint8_t> payload(session->session_id.begin(), session->session_id.end());
  payload.insert(payload.end(), bytes.begin(), bytes.end());
  return link_seal(state.random, phone->key, id, kKindScreen, payload);
}

std::vector<std::vector<std::uint8_t>> sessions_end_all(LinkState& state) {
  std::vector<std::vector<std::uint8_t>> byes;
  for (const LinkSession& session : state.sessions) {
    if (auto bye = phone_message(state, session.phone_id, json{{"t", "bye"}})) {
      byes.push_back(std::move(*bye));
    }
  }
  state.sessions.clear();
  return byes;
}

void sessions_drop_phone(LinkState& state, const PhoneId& id) {
  std::erase_if(state.sessions, [&](const LinkSession& session) { return session.phone_id == id; });
}

}  // namespace pelko::core
