#pragma once

// A phone as the PC meets it through the relay, for tests and tools: it pairs from a pairing
// link, says hello, checks the welcome, sends requests with growing sequence numbers and checks
// every message and screen frame the PC sends back. It seals and opens with OpenSSL calls of its
// own, so a fault in the PC's sealing cannot hide behind a shared one. On demand it also sends
// the frames a hostile or broken phone would: raw bytes, replays, reordered or wrong-direction
// frames, frames of an ended session and requests under the pairing code's key.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pelko::phone {

using Bytes = std::vector<std::uint8_t>;
using Id = std::array<std::uint8_t, 8>;
using Key = std::array<std::uint8_t, 32>;

// How the phone reaches the PC: one binary relay message each way. Used by one thread.
class PhoneTransport {
 public:
  virtual ~PhoneTransport() = default;
  virtual void send(std::span<const std::uint8_t> message) = 0;
  // The next binary message from the PC, waiting at most `wait`; nothing when none came.
  virtual std::optional<Bytes> receive(std::chrono::milliseconds wait) = 0;
};

// A screen frame the PC sent: the JPEG and the size TurboJPEG decoded it to.
struct ScreenFrame {
  Bytes jpeg;
  int width = 0;
  int height = 0;
};

// What came from the PC: a JSON message (kind 0) or a screen frame (kind 1).
using FromPc = std::variant<nlohmann::json, ScreenFrame>;

// How a request is sealed, for the frames a well-behaved phone would not send.
struct SealAs {
  std::uint8_t direction = 'P';
  bool code_key = false;                // under the pairing code's key
  std::optional<std::string> session;   // another "s" than the current session's
  std::optional<std::uint64_t> number;  // another "i"; the counter is left as it is
};

class PhoneSimulator {
 public:
  // A phone about to pair: the PC id, the phone id and the code key from the pairing link
  // ("…/remote#" and 64 base64url characters). Nothing when the link holds no such code.
  static std::optional<PhoneSimulator> from_link(std::string_view link, PhoneTransport& transport);
  // A phone already paired with this id and key.
  PhoneSimulator(const Id& id, const Key& key, PhoneTransport& transport);

  const Id& id() const { return id_; }
  const Key& key() const { return key_; }
  bool paired() const { return !code_key_; }
  // The PC id of the pairing link (zero for a phone made paired).
  const Id& pc() const { return pc_; }
  // The current session id as the welcome gave it; empty before the first welcome.
  const std::string& session() const { return session_; }
  std::uint64_t last_number() const { return number_; }

  // Says hello (under the code key until the pairing completed) and waits for the welcome. The
  // welcome must carry "can" ["find","task","reply","job"], "k" (43 base64url characters, only
  // and always for a hello under the code key), "n" as sent, a "name" text and "s" (32 lower-case
  // hex digits). Gives the PC's name; an error text for anything else.
  std::expected<std::string, std::string> hello(std::chrono::milliseconds wait);

  // Sends `ask` (an object with "t") with the next "i" and the session's "s".
  void request(nlohmann::json ask);
  void tap(double x, double y, std::string_view button = "left");
  void next(std::uint32_t width);

  // The next message or frame from the PC, checked: it opens under this phone's key with the
  // PC's direction; a message is a JSON object whose "s" is this session's; a frame starts with
  // this session's id and holds a JPEG that decodes. An error text for anything else, and
  // "nothing came" after `wait`.
  std::expected<FromPc, std::string> receive(std::chrono::milliseconds wait);
  // The next item, which must be a message / a frame of `width` pixels.
  std::expected<nlohmann::json, std::string> message(std::chrono::milliseconds wait);
  std::expected<ScreenFrame, std::string> frame(std::uint32_t width,
                                                std::chrono::milliseconds wait);

  // Hostile frames.
  Bytes seal_request(nlohmann::json ask, const SealAs& as = {});
  void send_raw(std::span<const std::uint8_t> bytes);
  // The last frame sent, once more.
  void replay();
  // Seals two requests in order, then sends the second before the first.
  void send_reordered(nlohmann::json first, nlohmann::json second);
  // Keeps the current session id for requests sent after a later hello.
  std::string stale_session() const { return previous_session_; }

 private:
  PhoneSimulator(const Id& id, PhoneTransport& transport);
  Bytes seal(std::span<const std::uint8_t> plaintext, const Key& key, std::uint8_t direction);
  void send(Bytes frame);

  PhoneTransport* transport_;
  Id id_{};
  Id pc_{};
  Key key_{};
  // The pairing code's key while pairing; kept after it for hostile frames.
  std::optional<Key> code_key_;
  std::optional<Key> pairing_key_;
  std::string session_;
  std::string previous_session_;
  std::uint64_t number_ = 0;
  Bytes last_sent_;
};

// The PC's frame opened under `key` with the PC's direction: kind byte and payload. Nothing
// for a frame that is short, for another phone, or does not authenticate.
std::optional<Bytes> open_from_pc(const Key& key, const Id& id,
                                  std::span<const std::uint8_t> frame);

// The size of a JPEG as TurboJPEG decodes it; nothing when it does not decode.
std::optional<std::pair<int, int>> jpeg_size(std::span<const std::uint8_t> jpeg);

}  // namespace pelko::phone
