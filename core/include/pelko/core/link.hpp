#pragma once

// Sealed phone messages, pairing by a one-time code, and link sessions. Every operation works on
// the service loop's LinkState on that loop's thread and does no input or output: the caller
// sends what they return.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pelko/base/clock.hpp"
#include "pelko/base/random.hpp"
#include "pelko/core/ask.hpp"
#include "pelko/core/ids.hpp"
#include "pelko/core/phone.hpp"

namespace pelko::core {

using SessionId = std::array<std::uint8_t, 16>;

// Plaintext kinds: a JSON object as UTF-8 text, or (PC to phone only) a screen frame.
inline constexpr std::uint8_t kKindJson = 0;
inline constexpr std::uint8_t kKindScreen = 1;
// Phone id, nonce, one kind byte and the tag.
inline constexpr std::size_t kMinFrameSize = 8 + 12 + 1 + 16;
// A pairing code's offer is usable this long after it was made (and at exactly this age).
inline constexpr std::chrono::seconds kPairingOfferLife{300};

struct LinkSession {
  SessionId session_id{};
  PhoneId phone_id{};
  // The highest sequence number "i" accepted in this session; 0 when it opens.
  std::uint64_t last = 0;
  bool operator==(const LinkSession&) const = default;
};

// The offer behind the newest pairing code.
struct PendingPairing {
  // In the code; opens only the phone's first hello and seals the welcome answering it.
  PhoneKey code_key{};
  // Never in the code; handed over in that welcome, the new phone's key once it uses it.
  PhoneKey phone_key{};
  PhoneId phone_id{};
  // Monotonic time when the code was made.
  std::chrono::nanoseconds created{};
  bool operator==(const PendingPairing&) const = default;
};

// The link's state, owned by the service loop. `random` gives every key, id and nonce; `clock`
// ages the offer (monotonic) and dates new phones (wall clock). Both must outlive the state.
struct LinkState {
  LinkState(base::Random& random_source, base::Clock& time) : random(random_source), clock(time) {}

  std::vector<Phone> phones;
  // At most one per phone id, in the order they were opened.
  std::vector<LinkSession> sessions;
  std::optional<PendingPairing> pending;
  base::Random& random;
  base::Clock& clock;
};

namespace receive {
// The message was dropped: nothing to do.
struct Ignore {};
// A sealed welcome to send back to the phone.
struct Reply {
  std::vector<std::uint8_t> frame;
  PhoneId phone_id{};
};
// A request of a phone with a link session.
struct Request {
  Ask ask;
  PhoneId phone_id{};
};
}  // namespace receive

using ReceiveOutcome = std::variant<receive::Ignore, receive::Reply, receive::Request>;

// Seals kind and payload for the phone `id` under `key`: id | 12-byte random nonce | ciphertext
// and tag, with "D" and the id as additional data.
std::vector<std::uint8_t> link_seal(base::Random& random, const PhoneKey& key, const PhoneId& id,
                                    std::uint8_t kind, std::span<const std::uint8_t> payload);

// Opens a frame a phone sealed (additional data "P" and the frame's id): the kind byte and the
// payload, or nullopt when the frame is shorter than kMinFrameSize or does not authenticate.
std::optional<std::vector<std::uint8_t>> link_open(const PhoneKey& key,
                                                   std::span<const std::uint8_t> frame);

// Makes a new offer in place of any older one and returns its code: base64url without padding
// of PC id | phone id | code key, 64 characters.
std::string pairing_code_new(LinkState& state, const PcId& pc);

// Handles one binary message from the relay: pairing, hellos and requests. Every refusal is
// an Ignore with no trace; what happened before the refusal stays (an expired offer, a
// completed pairing, a used sequence number).
ReceiveOutcome link_receive(LinkState& state, std::span<const std::uint8_t> frame,
                            std::string_view pc_name);

// `object` (a JSON object) with "s" set to the phone's session id, sealed as kind 0 under the
// phone's key; nullopt when the phone has no link session or is not paired.
std::optional<std::vector<std::uint8_t>> phone_message(LinkState& state, const PhoneId& id,
                                                       nlohmann::json object);

// The session id followed by `bytes`, sealed as kind 1; nullopt as for phone_message.
std::optional<std::vector<std::uint8_t>> phone_frame(LinkState& state, const PhoneId& id,
                                                     std::span<const std::uint8_t> bytes);

// Ends every session; returns, in session order, a sealed bye for each whose phone is paired.
std::vector<std::vector<std::uint8_t>> sessions_end_all(LinkState& state);

// Removes every session of the phone, keeping the others in order.
void sessions_drop_phone(LinkState& state, const PhoneId& id);

}  // namespace pelko::core
