#include "gcm.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <stdexcept>

namespace pelko::core {
namespace {

struct ContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextFree>;

// OpenSSL takes lengths as int; longer inputs go in pieces, which GCM allows.
constexpr std::size_t kPiece = std::size_t{1} << 30;

// Sets up a context for one message: cipher, nonce length, key, nonce, additional data.
Context start(bool encrypt, std::span<const std::uint8_t, kGcmKeySize> key,
              std::span<const std::uint8_t, kGcmNonceSize> nonce,
              std::span<const std::uint8_t> additional) {
  Context context(EVP_CIPHER_CTX_new());
  if (!context) return nullptr;
  EVP_CIPHER_CTX* c = context.get();
  if (EVP_CipherInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceSize), nullptr) !=
          1 ||
      EVP_CipherInit_ex(c, nullptr, nullptr, key.data(), nonce.data(), encrypt ? 1 : 0) != 1) {
    return nullptr;
  }
  for (std::size_t at = 0; at < additional.size(); at += kPiece) {
    const int length = static_cast<int>(std::min(kPiece, additional.size() - at));
    int written = 0;
    if (EVP_CipherUpdate(c, nullptr, &written, additional.data() + at, length) != 1) {
      return nullptr;
    }
  }
  return context;
}

// Runs `input` through the cipher into `output` (of the same size).
bool update(EVP_CIPHER_CTX* context, std::span<const std::uint8_t> input, std::uint8_t* output) {
  for (std::size_t at = 0; at < input.size(); at += kPiece) {
    const int length = static_cast<int>(std::min(kPiece, input.size() - at));
    int written = 0;
    if (EVP_CipherUpdate(context, output + at, &written, input.data() + at, length) != 1 ||
        written != length) {
      return false;
    }
  }
  return true;
}

}  // namespace

void gcm_seal(std::span<const std::uint8_t, kGcmKeySize> key,
              std::span<const std::uint8_t, kGcmNonceSize> nonce,
              std::span<const std::uint8_t> additional, std::span<const std::uint8_t> plaintext,
              std::vector<std::uint8_t>& out) {
  const std::size_t start_size = out.size();
  out.resize(start_size + plaintext.size() + kGcmTagSize);
  std::uint8_t* ciphertext = out.data() + start_size;
  std::uint8_t* tag = ciphertext + plaintext.size();
  const Context context = start(true, key, nonce, additional);
  int final_length = 0;
  if (!context || !update(context.get(), plaintext, ciphertext) ||
      EVP_EncryptFinal_ex(context.get(), tag, &final_length) != 1 || final_length != 0 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                          tag) != 1) {
    out.resize(start_size);
    throw std::runtime_error("AES-256-GCM sealing failed");
  }
}

std::optional<std::vector<std::uint8_t>> gcm_open(
    std::span<const std::uint8_t, kGcmKeySize> key,
    std::span<const std::uint8_t, kGcmNonceSize> nonce, std::span<const std::uint8_t> additional,
    std::span<const std::uint8_t> sealed) {
  if (sealed.size() < kGcmTagSize) return std::nullopt;
  const auto ciphertext = sealed.first(sealed.size() - kGcmTagSize);
  // OpenSSL takes the expected tag through a non-const pointer; it only reads it.
  std::uint8_t tag[kGcmTagSize];
  std::copy(sealed.end() - kGcmTagSize, sealed.end(), tag);
  std::vector<std::uint8_t> plaintext(ciphertext.size());
  const Context context = start(false, key, nonce, additional);
  int final_length = 0;
  if (!context || !update(context.get(), ciphertext, plaintext.data()) ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize),
                          tag) != 1 ||
      EVP_DecryptFinal_ex(context.get(), plaintext.data() + plaintext.size(), &final_length) != 1) {
    return std::nullopt;
  }
  return plaintext;
}

}  // namespace pelko::core
