#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "pelko/base/base64.hpp"
#include "pelko/base/utf8.hpp"
#include "pelko/core/update.hpp"
#include "update_unsigned.hpp"

// The update manifest's signature and fields, and the order of versions.
namespace pelko::core {
namespace {

constexpr std::string_view kProductTag = "pelko-update";
constexpr std::uint64_t kProgramCap = 209'715'200;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct SignatureFree {
  void operator()(ECDSA_SIG* signature) const { ECDSA_SIG_free(signature); }
};
struct BignumFree {
  void operator()(BIGNUM* number) const { BN_free(number); }
};
struct OpensslFree {
  void operator()(unsigned char* bytes) const { OPENSSL_free(bytes); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree>;

// The public key from its coordinates, only when it is a valid point of P-256.
Pkey import_p256(std::span<const std::uint8_t, 64> key_xy) {
  std::array<unsigned char, 65> point{};
  point[0] = 0x04;  // uncompressed: X then Y
  std::copy(key_xy.begin(), key_xy.end(), point.begin() + 1);
  char group[] = "prime256v1";
  const std::array<OSSL_PARAM, 3> params{
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end()};

  PkeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!context || EVP_PKEY_fromdata_init(context.get()) != 1) return nullptr;
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(context.get(), &raw, EVP_PKEY_PUBLIC_KEY,
                        const_cast<OSSL_PARAM*>(params.data())) != 1) {
    return nullptr;
  }
  Pkey key(raw);
  PkeyContext check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

// r‖s as the DER form OpenSSL verifies; r and s are taken as they are, range checks included
// in the verification.
std::vector<unsigned char> der_signature(std::span<const std::uint8_t> sig_rs) {
  std::unique_ptr<BIGNUM, BignumFree> r(BN_bin2bn(sig_rs.data(), 32, nullptr));
  std::unique_ptr<BIGNUM, BignumFree> s(BN_bin2bn(sig_rs.data() + 32, 32, nullptr));
  std::unique_ptr<ECDSA_SIG, SignatureFree> signature(ECDSA_SIG_new());
  if (!r || !s || !signature) return {};
  if (ECDSA_SIG_set0(signature.get(), r.get(), s.get()) != 1) return {};
  (void)r.release();  // now owned by the signature
  (void)s.release();
  unsigned char* raw = nullptr;
  const int length = i2d_ECDSA_SIG(signature.get(), &raw);
  if (length <= 0) return {};
  std::unique_ptr<unsigned char, OpensslFree> der(raw);
  return std::vector<unsigned char>(raw, raw + length);
}

// Digits with an optional leading "+", nothing else, within the type.
template <typename Number>
std::optional<Number> read_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  Number value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool valid_version(std::string_view text) {
  const auto parts = split(text, '.');
  return parts.size() == 3 && std::ranges::all_of(parts, [](std::string_view part) {
           return read_unsigned<std::uint32_t>(part).has_value();
         });
}

// The fields of a signed line, when it has exactly the four and each passes its rule.
std::optional<UpdateManifest> read_fields(std::string_view line) {
  const auto fields = split(line, ' ');
  if (fields.size() != 4 || fields[0] != kProductTag || !valid_version(fields[1])) {
    return std::nullopt;
  }
  const auto size = read_unsigned<std::uint64_t>(fields[2]);
  if (!size || *size > kProgramCap || fields[3].size() != 64) return std::nullopt;
  return UpdateManifest{std::string(fields[1]), *size, std::string(fields[3])};
}

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    digest.fill(0);  // matches no signature a key made
  }
  return digest;
}

}  // namespace

bool ecdsa_p256_verify(std::span<const std::uint8_t, 64> key_xy,
                       std::span<const std::uint8_t, 32> digest,
                       std::span<const std::uint8_t> sig_rs) {
  if (sig_rs.size() != 64) return false;
  const Pkey key = import_p256(key_xy);
  if (!key) return false;
  const std::vector<unsigned char> der = der_signature(sig_rs);
  if (der.empty()) return false;
  PkeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!context || EVP_PKEY_verify_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) != 1) {
    return false;
  }
  // 0 is a wrong signature and a negative value an error: both refuse.
  return EVP_PKEY_verify(context.get(), der.data(), der.size(), digest.data(), digest.size()) == 1;
}

std::expected<UpdateManifest, std::string> update_manifest_check(std::string_view text,
                                                                 const UpdateKey& key) {
  const auto refuse = [] { return std::unexpected(std::string(kUpdateUnsigned)); };
  const std::string_view trimmed = base::utf8_trim(text);
  const std::size_t feed = trimmed.find('\n');
  if (feed == std::string_view::npos) return refuse();
  const std::string_view line = base::utf8_trim_end(trimmed.substr(0, feed));
  const std::string_view signature_text = base::utf8_trim(trimmed.substr(feed + 1));

  const auto signature = base::base64_decode(signature_text);
  if (!signature || signature->size() != 64) return refuse();
  if (!ecdsa_p256_verify(key, sha256(line), *signature)) return refuse();

  auto manifest = read_fields(line);
  if (!manifest) return refuse();
  return std::move(*manifest);
}

std::strong_ordering update_version_compare(std::string_view a, std::string_view b) {
  const auto numbers = [](std::string_view text) {
    std::vector<std::uint32_t> parts;
    for (std::string_view part : split(text, '.')) {
      parts.push_back(read_unsigned<std::uint32_t>(part).value_or(0));
    }
    return parts;
  };
  const std::vector<std::uint32_t> left = numbers(a);
  const std::vector<std::uint32_t> right = numbers(b);
  return std::lexicographical_compare_three_way(left.begin(), left.end(), right.begin(),
                                                right.end());
}

}  // namespace pelko::core
