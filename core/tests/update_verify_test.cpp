/*
 * Checks ecdsa_p256_verify with signatures from three sources: fixed known answers, fresh ones
 * from UpdateSigner and a file of published vectors. Small helpers turn hex and big numbers into
 * the fixed 32-byte halves that keys and signatures are made of. EcdsaTable keeps one valid r and
 * s, from which the tests build variants that must verify or must be refused.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "pelko/base/hex.hpp"
#include "pelko/core/update.hpp"
#include "update_signer.hpp"

namespace pelko::core {
namespace {

using testing::sha256_of;
using testing::UpdateSigner;
using Bytes = std::vector<std::uint8_t>;

// The order n of the P-256 group. A valid r and s each lie between 1 and n - 1, so n and n + 1
// serve as the first values out of range.
constexpr std::string_view kOrder =
    "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";

Bytes hex(std::string_view text) {
  auto bytes = base::hex_decode(text);
  if (!bytes) throw std::invalid_argument("bad hex in a test");
  return *bytes;
}

// A published big-endian number as exactly 32 bytes (leading zero bytes dropped or added).
std::array<std::uint8_t, 32> fixed32(const Bytes& bytes) {
  // Counts the leading zeros to drop: 33 bytes that start with 00 give 1. A number still longer
  // than 32 bytes is refused rather than cut.
  std::size_t skip = 0;
  while (bytes.size() - skip > 32 && bytes[skip] == 0) ++skip;
  if (bytes.size() - skip > 32) throw std::invalid_argument("number longer than 32 bytes");
  std::array<std::uint8_t, 32> out{};
  // Aligned to the end, so a 31-byte number fills out[1] to out[31] and out[0] stays zero.
  std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(skip), bytes.end(),
            out.end() - static_cast<std::ptrdiff_t>(bytes.size() - skip));
  return out;
}

// X fills the first 32 bytes and Y the last, the same layout as UpdateSigner::public_key().
UpdateKey key_of(const Bytes& x, const Bytes& y) {
  UpdateKey key{};
  const auto fx = fixed32(x);
  const auto fy = fixed32(y);
  std::copy(fx.begin(), fx.end(), key.begin());
  std::copy(fy.begin(), fy.end(), key.begin() + 32);
  return key;
}

Bytes joined(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

struct BignumFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
using Bignum = std::unique_ptr<BIGNUM, BignumFree>;

Bignum bignum(std::span<const std::uint8_t> bytes) {
  return Bignum(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// Pads on the left with zeros, so a small number still fills its half of a signature.
Bytes bytes32(const BIGNUM* n) {
  Bytes out(32);
  if (BN_bn2binpad(n, out.data(), 32) != 32) throw std::runtime_error("number too long");
  return out;
}

// The order n plus `add` (0 or 1) as 32 bytes.
Bytes order_plus(int add) {
  Bignum n = bignum(hex(kOrder));
  BN_add_word(n.get(), static_cast<BN_ULONG>(add));
  return bytes32(n.get());
}

// n − s.
Bytes negated(std::span<const std::uint8_t> s) {
  // If (r, s) verifies, so does (r, n - s). With s between 1 and n - 1 the difference stays in
  // that range and fits 32 bytes.
  Bignum n = bignum(hex(kOrder));
  Bignum value = bignum(s);
  BN_sub(n.get(), n.get(), value.get());
  return bytes32(n.get());
}

bool verify(const UpdateKey& key, std::span<const std::uint8_t, 32> digest, const Bytes& sig) {
  return ecdsa_p256_verify(key, digest, sig);
}

TEST(EcdsaVerify, AcceptsTheKnownAnswersOfDeterministicSigning) {
  const UpdateKey key =
      key_of(hex("60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"),
             hex("7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299"));
  const Bytes sample =
      hex("EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716"
          "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8");
  const Bytes test =
      hex("F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367"
          "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083");
  // One key signed both messages. Crossing them shows that a good signature counts only for its
  // own digest.
  EXPECT_TRUE(verify(key, sha256_of("sample"), sample));
  EXPECT_TRUE(verify(key, sha256_of("test"), test));
  EXPECT_FALSE(verify(key, sha256_of("test"), sample));
  EXPECT_FALSE(verify(key, sha256_of("sample"), test));
}

// A fresh key and one valid (r, s), with the signatures made from them that must verify or not.
class EcdsaTable : public ::testing::Test {
 public:
  EcdsaTable() {
    const auto rs = signer.sign_rs(digest);
    r.assign(rs.begin(), rs.begin() + 32);
    s.assign(rs.begin() + 32, rs.end());
  }

  // Signs until the wanted half starts with a zero byte (about 1 in 256 signatures).
  Bytes with_leading_zero(bool in_r) {
    // ECDSA draws a new random number for each signature, so the same digest keeps giving other
    // values of r and s. At 1 in 256, running out of attempts is practically impossible.
    for (int attempt = 0; attempt < 100'000; ++attempt) {
      const auto rs = signer.sign_rs(digest);
      if (rs[in_r ? 0 : 32] == 0) return Bytes(rs.begin(), rs.end());
    }
    throw std::runtime_error("no signature with a leading zero byte");
  }

  // The order matters: `key` is read from `signer`, and the constructor's body signs `digest`, so
  // all three must be ready by then.
  UpdateSigner signer;
  UpdateKey key = signer.public_key();
  std::array<std::uint8_t, 32> digest = sha256_of("pelko-update 0.3.8 1 x");
  Bytes r, s;
};

TEST_F(EcdsaTable, AcceptsValidFormsOfTheSignature) {
  struct Row {
    const char* name;
    Bytes signature;
  };
  // n - s is the other valid s for the same r. The zero-byte rows show that halves are read at
  // their fixed width, with leading zeros allowed.
  const Row rows[] = {
      {"the signature", joined(r, s)},
      {"high S (n - s)", joined(r, negated(s))},
      {"r with a leading zero byte", with_leading_zero(true)},
      {"s with a leading zero byte", with_leading_zero(false)},
  };
  for (const Row& row : rows) {
    EXPECT_TRUE(verify(key, digest, row.signature)) << row.name;
  }
}

TEST_F(EcdsaTable, RefusesEverythingElse) {
  const Bytes zero(32, 0);
  Bytes one(32, 0);
  one[31] = 1;
  auto flipped = digest;
  flipped[5] ^= 0x10;
  UpdateSigner other;
  UpdateKey off_curve = key;
  // Changes Y by one. An X has at most two matching values of Y, so the new point is off the curve
  // for practically every key.
  off_curve[63] ^= 0x01;
  Bytes longer = joined(r, s);
  longer.push_back(0);
  Bytes prefixed = joined({0}, joined(r, s));
  Bytes shorter = joined(r, s);
  shorter.pop_back();

  struct Row {
    const char* name;
    UpdateKey key;
    std::array<std::uint8_t, 32> digest;
    Bytes signature;
  };
  // Each row departs from a triple of key, digest and signature that verifies. n and n + 1 equal 0
  // and 1 modulo n, so they must be refused for their range and not reduced first.
  const Row rows[] = {
      {"r = 0", key, digest, joined(zero, s)},
      {"r = n", key, digest, joined(order_plus(0), s)},
      {"r = n + 1", key, digest, joined(order_plus(1), s)},
      {"s = 0", key, digest, joined(r, zero)},
      {"s = n", key, digest, joined(r, order_plus(0))},
      {"s = n + 1", key, digest, joined(r, order_plus(1))},
      {"r = s = 0", key, digest, joined(zero, zero)},
      {"r = 1, s = 0", key, digest, joined(one, zero)},
      {"64 bytes of 0x00", key, digest, Bytes(64, 0x00)},
      {"64 bytes of 0xFF", key, digest, Bytes(64, 0xFF)},
      {"63 bytes", key, digest, shorter},
      {"65 bytes, a zero after", key, digest, longer},
      {"65 bytes, a zero before", key, digest, prefixed},
      {"empty", key, digest, {}},
      {"the DER form", key, digest, signer.sign_der(digest)},
      {"r and s swapped", key, digest, joined(s, r)},
      {"one digest bit flipped", key, flipped, joined(r, s)},
      {"another key", other.public_key(), digest, joined(r, s)},
      {"a key off the curve", off_curve, digest, joined(r, s)},
      {"a key of zeros", UpdateKey{}, digest, joined(r, s)},
  };
  for (const Row& row : rows) {
    EXPECT_FALSE(verify(row.key, row.digest, row.signature)) << row.name;
  }
  // The untouched triple must still verify; otherwise the refusals above would prove nothing.
  EXPECT_TRUE(verify(key, digest, joined(r, s)));
}

// The published r‖s vectors for P-256 with SHA-256: every valid case verifies, no invalid one.
TEST(EcdsaVerify, PassesThePublishedVectorFile) {
  const char* path = PELKO_SHARED_DIR "/testdata/wycheproof/ecdsa_secp256r1_sha256_p1363_test.json";
  std::ifstream file(path);
  // Ends the test with a failure if the file is missing, rather than passing with no cases read.
  ASSERT_TRUE(file) << "missing " << path;
  const nlohmann::json all = nlohmann::json::parse(file);
  // These two flags make the test fail if the file held no valid or no invalid case.
  bool valid_seen = false;
  bool invalid_seen = false;
  for (const auto& group : all.at("testGroups")) {
    const auto& public_key = group.at("publicKey");
    // The file's coordinates may carry a leading zero byte or be short; key_of() brings both to 32
    // bytes.
    const UpdateKey key = key_of(hex(public_key.at("wx").get<std::string>()),
                                 hex(public_key.at("wy").get<std::string>()));
    for (const auto& test : group.at("tests")) {
      const Bytes message = hex(test.at("msg").get<std::string>());
      const auto digest = sha256_of(
          std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
      const std::string result = test.at("result");
      SCOPED_TRACE(::testing::Message()
                   << "case " << test.at("tcId") << ": " << test.at("comment"));
      const bool verified = verify(key, digest, hex(test.at("sig").get<std::string>()));
      // A case with any other result sets neither flag and is not judged.
      if (result == "valid") {
        valid_seen = true;
        EXPECT_TRUE(verified);
      } else if (result == "invalid") {
        invalid_seen = true;
        EXPECT_FALSE(verified);
      }
    }
  }
  EXPECT_TRUE(valid_seen && invalid_seen);
}

}  // namespace
}  // namespace pelko::core
