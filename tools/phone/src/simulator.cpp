#include "pelko/phone/simulator.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <turbojpeg.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "pelko/base/base64.hpp"
#include "pelko/base/hex.hpp"

namespace pelko::phone {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::uint8_t kFromPc = 'D';
constexpr std::uint8_t kKindJson = 0;
constexpr std::uint8_t kKindScreen = 1;

void random_fill(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    throw std::runtime_error("no random bytes");
  }
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext cipher_context() { return {EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free}; }

std::array<std::uint8_t, 9> additional_data(std::uint8_t direction, const Id& id) {
  std::array<std::uint8_t, 9> aad{direction};
  std::copy(id.begin(), id.end(), aad.begin() + 1);
  return aad;
}

std::optional<json> json_object(std::span<const std::uint8_t> text) {
  json value = json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

bool lower_hex(std::string_view text) {
  return std::ranges::all_of(
      text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string text_member(const json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::optional<Bytes> open_from_pc(const Key& key, const Id& id,
                                  std::span<const std::uint8_t> frame) {
  if (frame.size() < id.size() + kNonceSize + 1 + kTagSize) return std::nullopt;
  if (!std::equal(id.begin(), id.end(), frame.begin())) return std::nullopt;
  const auto nonce = frame.subspan(id.size(), kNonceSize);
  const auto body = frame.subspan(id.size() + kNonceSize);
  const auto cipher = body.first(body.size() - kTagSize);
  Bytes tag(body.end() - kTagSize, body.end());
  const auto aad = additional_data(kFromPc, id);

  auto ctx = cipher_context();
  Bytes plain(cipher.size());
  int n = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(),
                                      nonce.data()) == 1;
  ok = ok && EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), aad.size()) == 1;
  ok = ok && EVP_DecryptUpdate(ctx.get(), plain.data(), &n, cipher.data(),
                               static_cast<int>(cipher.size())) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1;
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), plain.data() + plain.size(), &n) == 1;
  if (!ok) return std::nullopt;
  return plain;
}

std::optional<std::pair<int, int>> jpeg_size(std::span<const std::uint8_t> jpeg) {
  if (jpeg.empty()) return std::nullopt;
  std::unique_ptr<void, decltype(&tjDestroy)> handle(tjInitDecompress(), tjDestroy);
  if (!handle) return std::nullopt;
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colourspace = 0;
  auto* data = const_cast<unsigned char*>(jpeg.data());
  const auto size = static_cast<unsigned long>(jpeg.size());
  if (tjDecompressHeader3(handle.get(), data, size, &width, &height, &subsampling, &colourspace) !=
          0 ||
      width <= 0 || height <= 0 || width > 16384 || height > 16384) {
    return std::nullopt;
  }
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3);
  if (tjDecompress2(handle.get(), data, size, pixels.data(), width, 0, height, TJPF_RGB, 0) != 0) {
    return std::nullopt;
  }
  return std::pair{width, height};
}

PhoneSimulator::PhoneSimulator(const Id& id, PhoneTransport& transport)
    : transport_(&transport), id_(id) {}

PhoneSimulator::PhoneSimulator(const Id& id, const Key& key, PhoneTransport& transport)
    : transport_(&transport), id_(id), key_(key) {}

std::optional<PhoneSimulator> PhoneSimulator::from_link(std::string_view link,
                                                        PhoneTransport& transport) {
  const auto hash = link.find("/remote#");
  if (hash == std::string_view::npos) return std::nullopt;
  const std::string_view code = link.substr(hash + 8);
  if (code.size() != 64) return std::nullopt;
  const auto bytes = base::base64url_decode(code);
  if (!bytes || bytes->size() != 48) return std::nullopt;
  Id id;
  std::copy_n(bytes->begin() + 8, 8, id.begin());
  PhoneSimulator phone(id, transport);
  std::copy_n(bytes->begin(), 8, phone.pc_.begin());
  Key code_key;
  std::copy_n(bytes->begin() + 16, 32, code_key.begin());
  phone.code_key_ = code_key;
  phone.pairing_key_ = code_key;
  return phone;
}

Bytes PhoneSimulator::seal(std::span<const std::uint8_t> plaintext, const Key& key,
                           std::uint8_t direction) {
  std::array<std::uint8_t, kNonceSize> nonce;
  random_fill(nonce);
  const auto aad = additional_data(direction, id_);
  Bytes frame(id_.begin(), id_.end());
  frame.insert(frame.end(), nonce.begin(), nonce.end());
  const std::size_t at = frame.size();
  frame.resize(at + plaintext.size() + kTagSize);

  auto ctx = cipher_context();
  int n = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(),
                                      nonce.data()) == 1;
  ok = ok && EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), aad.size()) == 1;
  ok = ok && EVP_EncryptUpdate(ctx.get(), frame.data() + at, &n, plaintext.data(),
                               static_cast<int>(plaintext.size())) == 1;
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), frame.data() + at + plaintext.size(), &n) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                                 frame.data() + at + plaintext.size()) == 1;
  if (!ok) throw std::runtime_error("AES-GCM sealing failed");
  return frame;
}

void PhoneSimulator::send(Bytes frame) {
  transport_->send(frame);
  last_sent_ = std::move(frame);
}

std::expected<std::string, std::string> PhoneSimulator::hello(std::chrono::milliseconds wait) {
  std::array<std::uint8_t, 16> n_bytes;
  random_fill(n_bytes);
  const std::string n = base::hex_encode(n_bytes);
  const std::string text = json{{"n", n}, {"t", "hello"}}.dump();
  Bytes plain{kKindJson};
  plain.insert(plain.end(), text.begin(), text.end());
  const Key& key = code_key_ ? *code_key_ : key_;
  send(seal(plain, key, 'P'));

  const auto deadline = Clock::now() + wait;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected("no welcome came");
    const auto frame = transport_->receive(left);
    if (!frame) return std::unexpected("no welcome came");
    const auto opened = open_from_pc(key, id_, *frame);
    if (!opened || opened->empty() || opened->front() != kKindJson) continue;
    const auto welcome = json_object(std::span(*opened).subspan(1));
    if (!welcome || text_member(*welcome, "t") != "welcome") continue;

    if (welcome->value("can", json()) != json::array({"find", "task", "reply", "job"})) {
      return std::unexpected("the welcome's \"can\" is wrong");
    }
    if (text_member(*welcome, "n") != n) return std::unexpected("the welcome's \"n\" is wrong");
    const auto name = welcome->find("name");
    if (name == welcome->end() || !name->is_string()) {
      return std::unexpected("the welcome has no \"name\"");
    }
    const std::string s = text_member(*welcome, "s");
    if (s.size() != 32 || !lower_hex(s)) return std::unexpected("the welcome's \"s\" is wrong");
    const bool has_k = welcome->contains("k");
    if (has_k != code_key_.has_value()) {
      return std::unexpected("the welcome's \"k\" does not fit the key of the hello");
    }
    if (has_k) {
      const std::string k = text_member(*welcome, "k");
      const auto phone_key = base::base64url_decode(k);
      if (k.size() != 43 || !phone_key || phone_key->size() != 32) {
        return std::unexpected("the welcome's \"k\" is wrong");
      }
      std::copy(phone_key->begin(), phone_key->end(), key_.begin());
      code_key_.reset();
    }
    previous_session_ = std::exchange(session_, s);
    number_ = 0;
    return name->get<std::string>();
  }
}

Bytes PhoneSimulator::seal_request(json ask, const SealAs& as) {
  ask["i"] = as.number ? *as.number : ++number_;
  ask["s"] = as.session ? *as.session : session_;
  const std::string text = ask.dump();
  Bytes plain{kKindJson};
  plain.insert(plain.end(), text.begin(), text.end());
  const Key& key = as.code_key && pairing_key_ ? *pairing_key_ : key_;
  return seal(plain, key, as.direction);
}

void PhoneSimulator::request(json ask) { send(seal_request(std::move(ask))); }

void PhoneSimulator::tap(double x, double y, std::string_view button) {
  request({{"t", "tap"}, {"x", x}, {"y", y}, {"b", button}});
}

void PhoneSimulator::next(std::uint32_t width) { request({{"t", "next"}, {"w", width}}); }

std::expected<FromPc, std::string> PhoneSimulator::receive(std::chrono::milliseconds wait) {
  const auto frame = transport_->receive(wait);
  if (!frame) return std::unexpected("nothing came");
  const auto opened = open_from_pc(key_, id_, *frame);
  if (!opened) return std::unexpected("a frame that does not open under the phone's key");
  if (opened->empty()) return std::unexpected("an empty plaintext");
  const auto payload = std::span(*opened).subspan(1);
  if (opened->front() == kKindJson) {
    auto message = json_object(payload);
    if (!message) return std::unexpected("a message that is not a JSON object");
    if (text_member(*message, "s") != session_) {
      return std::unexpected("a message for another session");
    }
    return FromPc{std::move(*message)};
  }
  if (opened->front() != kKindScreen) return std::unexpected("an unknown kind");
  const auto session = base::hex_decode(session_);
  if (!session || payload.size() < session->size() ||
      !std::equal(session->begin(), session->end(), payload.begin())) {
    return std::unexpected("a screen frame for another session");
  }
  ScreenFrame screen;
  screen.jpeg.assign(payload.begin() + static_cast<std::ptrdiff_t>(session->size()), payload.end());
  const auto size = jpeg_size(screen.jpeg);
  if (!size) return std::unexpected("a screen frame that is not a JPEG");
  screen.width = size->first;
  screen.height = size->second;
  return FromPc{std::move(screen)};
}

std::expected<json, std::string> PhoneSimulator::message(std::chrono::milliseconds wait) {
  auto got = receive(wait);
  if (!got) return std::unexpected(got.error());
  if (auto* message = std::get_if<json>(&*got)) return std::move(*message);
  return std::unexpected("a screen frame where a message was due");
}

std::expected<ScreenFrame, std::string> PhoneSimulator::frame(std::uint32_t width,
                                                              std::chrono::milliseconds wait) {
  auto got = receive(wait);
  if (!got) return std::unexpected(got.error());
  auto* screen = std::get_if<ScreenFrame>(&*got);
  if (!screen)
    return std::unexpected("a message where a screen frame was due: " +
                           std::get<json>(*got).dump());
  if (screen->width != static_cast<int>(width)) {
    return std::unexpected("a screen frame " + std::to_string(screen->width) + " wide");
  }
  return std::move(*screen);
}

void PhoneSimulator::send_raw(std::span<const std::uint8_t> bytes) {
  send(Bytes(bytes.begin(), bytes.end()));
}

void PhoneSimulator::replay() { transport_->send(last_sent_); }

void PhoneSimulator::send_reordered(json first, json second) {
  Bytes early = seal_request(std::move(first));
  Bytes late = seal_request(std::move(second));
  send(std::move(late));
  send(std::move(early));
}

}  // namespace pelko::phone
