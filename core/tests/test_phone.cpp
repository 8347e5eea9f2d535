#include "test_phone.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace pelko::core::testphone {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One whole AES-256-GCM operation; `tag` is written when sealing and checked when opening.
bool run_gcm(bool seal, const PhoneKey& key, const std::uint8_t* nonce, const Bytes& aad,
             std::span<const std::uint8_t> in, Bytes& out, std::uint8_t* tag) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  int n = 0;
  out.resize(in.size());
  bool ok = ctx && EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce,
                                     seal ? 1 : 0) == 1;
  ok = ok && EVP_CipherUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size()));
  ok = ok && (in.empty() || EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(),
                                             static_cast<int>(in.size())) == 1);
  if (ok && !seal) ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) == 1;
  ok = ok && EVP_CipherFinal_ex(ctx.get(), out.data() + out.size(), &n) == 1;
  if (ok && seal) ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  return ok;
}

}  // namespace

Bytes phone_seal(const PhoneKey& key, const PhoneId& id, std::uint8_t kind,
                 std::span<const std::uint8_t> payload, const Nonce& nonce,
                 std::uint8_t direction) {
  Bytes aad{direction};
  aad.insert(aad.end(), id.begin(), id.end());
  Bytes plain{kind};
  plain.insert(plain.end(), payload.begin(), payload.end());
  Bytes sealed;
  std::uint8_t tag[16];
  if (!run_gcm(true, key, nonce.data(), aad, plain, sealed, tag)) {
    throw std::runtime_error("test phone: sealing failed");
  }
  Bytes frame(id.begin(), id.end());
  frame.insert(frame.end(), nonce.begin(), nonce.end());
  frame.insert(frame.end(), sealed.begin(), sealed.end());
  frame.insert(frame.end(), tag, tag + 16);
  return frame;
}

Bytes phone_seal_text(const PhoneKey& key, const PhoneId& id, std::string_view text,
                      const Nonce& nonce) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return phone_seal(key, id, 0, {bytes, text.size()}, nonce);
}

std::optional<Bytes> phone_open(const PhoneKey& key, std::span<const std::uint8_t> frame) {
  if (frame.size() < 8 + 12 + 16) return std::nullopt;
  Bytes aad{'D'};
  aad.insert(aad.end(), frame.begin(), frame.begin() + 8);
  Bytes tag(frame.end() - 16, frame.end());
  Bytes plain;
  if (!run_gcm(false, key, frame.data() + 8, aad, frame.subspan(20, frame.size() - 36), plain,
               tag.data())) {
    return std::nullopt;
  }
  return plain;
}

}  // namespace pelko::core::testphone
