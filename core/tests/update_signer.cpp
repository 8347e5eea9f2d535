/*
 * Makes real ECDSA signatures with OpenSSL for the update tests. The constructor generates a P-256
 * key pair that stays for the signer's life; manifest() hashes a line, sign_rs() signs the digest
 * through sign_der(), and rs_of_der() turns the result into the fixed 64 bytes that go into
 * base64. Failures of OpenSSL calls are thrown as std::runtime_error.
 */
#include "update_signer.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "pelko/base/base64.hpp"

namespace pelko::core::testing {

struct UpdateSigner::Key {
  EVP_PKEY* pkey = nullptr;
  // Freeing null does nothing, so this also holds when key generation failed and the constructor
  // throws.
  ~Key() { EVP_PKEY_free(pkey); }
};

std::array<std::uint8_t, 32> sha256_of(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return digest;
}

UpdateSigner::UpdateSigner() : key_(std::make_unique<Key>()) {
  key_->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key_->pkey == nullptr) throw std::runtime_error("P-256 key generation failed");
}

// Defined here because the unique_ptr needs the complete Key to delete it.
UpdateSigner::~UpdateSigner() = default;

UpdateKey UpdateSigner::public_key() const {
  std::array<std::uint8_t, 65> point{};
  std::size_t length = 0;
  // Asks for 0x04, X and Y; a compressed point has 33 bytes and fails the length check.
  if (EVP_PKEY_get_octet_string_param(key_->pkey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(),
                                      point.size(), &length) != 1 ||
      length != point.size() || point[0] != 0x04) {
    throw std::runtime_error("cannot read the public key");
  }
  UpdateKey key{};
  std::copy(point.begin() + 1, point.end(), key.begin());
  return key;
}

std::vector<std::uint8_t> UpdateSigner::sign_der(std::span<const std::uint8_t, 32> digest) const {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, key_->pkey, nullptr);
  // A P-256 signature in DER takes at most 72 bytes. `length` goes in as the room available and
  // comes back as the size used.
  std::vector<std::uint8_t> der(80);
  std::size_t length = der.size();
  const bool signed_ok =
      context != nullptr && EVP_PKEY_sign_init(context) == 1 &&
      EVP_PKEY_CTX_set_signature_md(context, EVP_sha256()) == 1 &&
      EVP_PKEY_sign(context, der.data(), &length, digest.data(), digest.size()) == 1;
  // Freed before the throw, so a failure doesn't leak it; null is accepted.
  EVP_PKEY_CTX_free(context);
  if (!signed_ok) throw std::runtime_error("signing failed");
  der.resize(length);
  return der;
}

std::array<std::uint8_t, 64> rs_of_der(std::span<const std::uint8_t> der) {
  const unsigned char* at = der.data();
  ECDSA_SIG* signature = d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(der.size()));
  if (signature == nullptr) throw std::runtime_error("not a DER signature");
  std::array<std::uint8_t, 64> rs{};
  // DER numbers vary in length, so each is padded on the left: a 31-byte r becomes a zero byte and
  // those 31. The numbers belong to `signature` and must be read before it is freed.
  const bool ok = BN_bn2binpad(ECDSA_SIG_get0_r(signature), rs.data(), 32) == 32 &&
                  BN_bn2binpad(ECDSA_SIG_get0_s(signature), rs.data() + 32, 32) == 32;
  ECDSA_SIG_free(signature);
  if (!ok) throw std::runtime_error("r or s too long");
  return rs;
}

std::array<std::uint8_t, 64> UpdateSigner::sign_rs(std::span<const std::uint8_t, 32> digest) const {
  return rs_of_der(sign_der(digest));
}

std::string UpdateSigner::manifest(std::string_view line) const {
  const auto rs = sign_rs(sha256_of(line));
  return std::string(line) + "\n" + base::base64_encode(rs) + "\n";
}

}  // namespace pelko::core::testing
