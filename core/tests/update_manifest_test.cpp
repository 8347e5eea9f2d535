/*
 * Exercises the version comparison, the built-in update key and the manifest check without any
 * download. ManifestFuzz signs one line with a key made for the test, wraps line and signature in
 * white space, and records where each begins and ends. The fuzz tests feed random, shortened and
 * altered texts to update_manifest_check with that key, and use the recorded positions to decide
 * whether the answer must be a refusal or the original's fields.
 */
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <compare>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "pelko/base/base64.hpp"
#include "pelko/core/update.hpp"
#include "update_signer.hpp"

namespace pelko::core {
namespace {

using testing::UpdateSigner;

TEST(UpdateVersion, ComparesNumericPartsInOrder) {
  struct Row {
    std::string_view a, b;
    std::strong_ordering expected;
  };
  // Parts compare as numbers, so 0.10.0 beats 0.9.9. When the shared parts tie, the version with
  // fewer parts is the lesser. A part that is not a 32-bit number counts as 0: "x", the empty text
  // and 4294967296 all do, while 4294967295 still counts in full.
  const Row rows[] = {
      {"0.10.0", "0.9.9", std::strong_ordering::greater},
      {"0.3.7", "0.3.7", std::strong_ordering::equal},
      {"0.3.8", "0.3.7", std::strong_ordering::greater},
      {"0.3.7", "0.4.0", std::strong_ordering::less},
      {"1.0.0", "0.99.99", std::strong_ordering::greater},
      {"1.0", "1.0.0", std::strong_ordering::less},
      {"1.0.0.0", "1.0.0", std::strong_ordering::greater},
      {"1.x.3", "1.0.3", std::strong_ordering::equal},
      {"+1.01.3", "1.1.3", std::strong_ordering::equal},
      {"4294967295.0.0", "4294967294.9.9", std::strong_ordering::greater},
      {"4294967296.0.0", "0.0.0", std::strong_ordering::equal},
      {"", "0", std::strong_ordering::equal},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(update_version_compare(row.a, row.b), row.expected) << row.a << " vs " << row.b;
  }
}

TEST(UpdateKeySetting, IsAPointOfTheCurve) {
  // The setting holds only X and Y, 64 bytes. OpenSSL wants the uncompressed form, which is a 0x04
  // byte followed by those 64.
  std::array<unsigned char, 65> point{0x04};
  std::copy(update_public_key().begin(), update_public_key().end(), point.begin() + 1);
  char group[] = "prime256v1";
  // The parameters point into `group` and `point` rather than copying them, so both must live
  // until the key is built.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  ASSERT_EQ(EVP_PKEY_fromdata_init(context), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params), 1);
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  EXPECT_EQ(EVP_PKEY_public_check(check), 1);
  EVP_PKEY_CTX_free(check);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(context);
  EXPECT_EQ(kUpdateBase.substr(0, 8), "https://");
}

// A valid manifest with white space around its parts, so that some changes keep it valid.
class ManifestFuzz : public ::testing::Test {
 public:
  ManifestFuzz() {
    const std::string signature = base::base64_encode(signer.sign_rs(testing::sha256_of(line)));
    text = " \n" + line + "\r\n " + signature + " \n";
    // The text opens with two bytes of white space, and "\r\n " puts three between the line and
    // the signature. With a 90-byte line and 88 base64 characters the line starts at 2, the
    // signature at 95, and it ends at 183 of 185 bytes.
    line_at = 2;
    signature_at = line_at + line.size() + 3;
    signature_end = signature_at + signature.size();
  }

  // Declared before `key`, whose initializer asks it for the public key.
  UpdateSigner signer;
  UpdateKey key = signer.public_key();
  std::string line = "pelko-update 0.3.8 123456 " + std::string(64, 'e');
  UpdateManifest original{"0.3.8", 123456, std::string(64, 'e')};
  std::string text;
  std::size_t line_at, signature_at, signature_end;
};

TEST_F(ManifestFuzz, TheOriginalPasses) { EXPECT_EQ(update_manifest_check(text, key), original); }

TEST_F(ManifestFuzz, RandomBytesNeverPass) {
  // The fixed seed gives the same random sequence in each run, so a reported input number can be
  // found again.
  std::mt19937 random(31);
  for (int i = 0; i < 3000; ++i) {
    std::string bytes(random() % 400, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    // Some inputs keep the shape of a manifest: the product tag, a line feed and a signature of
    // the right length, so they reach the verification.
    if (i % 3 == 0) bytes = "pelko-update " + bytes + "\n" + bytes;
    if (i % 3 == 1) {
      std::array<std::uint8_t, 64> signature{};
      for (auto& b : signature) b = static_cast<std::uint8_t>(random());
      bytes = "pelko-update 0.3.8 1 " + bytes + "\n" + base::base64_encode(signature);
    }
    EXPECT_FALSE(update_manifest_check(bytes, key).has_value()) << "input " << i;
  }
}

TEST_F(ManifestFuzz, EveryTruncationPassesOnlyWithTheWholeSignature) {
  for (std::size_t length = 0; length < text.size(); ++length) {
    const auto result = update_manifest_check(std::string_view(text).substr(0, length), key);
    // Only the closing white space is missing from here on: lengths 183 and 184 pass, 182 has lost
    // the last "=".
    if (length >= signature_end) {
      EXPECT_EQ(result, original) << "length " << length;
    } else {
      EXPECT_FALSE(result.has_value()) << "length " << length;
    }
  }
}

// A change inside the signed line or the signature always refuses; a change elsewhere passes
// only when it leaves white space where white space was, with the original's fields.
TEST_F(ManifestFuzz, EveryOneByteChangeKeepsTheLineAndSignatureOrRefuses) {
  // The length is given because the literal contains a zero byte, at which the view would
  // otherwise end.
  const std::string_view replacements{" \n\r\t=+/Ae0\x00\xFF\x7F", 13};
  for (std::size_t at = 0; at < text.size(); ++at) {
    std::string values(replacements.begin(), replacements.end());
    for (int bit = 0; bit < 8; ++bit) values.push_back(static_cast<char>(text[at] ^ (1 << bit)));
    for (char value : values) {
      if (value == text[at]) continue;
      std::string changed = text;
      changed[at] = value;
      const auto result = update_manifest_check(changed, key);
      const bool inside = (at >= line_at && at < line_at + line.size()) ||
                          (at >= signature_at && at < signature_end);
      // The ASCII members of Unicode White_Space: tab, line feed, line and form feeds, return.
      const bool spacing = value == ' ' || (value >= '\t' && value <= '\r');
      // Inside the signature this also covers base64's spare bits. The last character before "=="
      // carries four unused bits, so Q changed to S would give a lenient decoder the same 64
      // bytes, yet it must be refused.
      if (inside || !spacing) {
        EXPECT_FALSE(result.has_value()) << "byte " << at << " set to " << int(value);
      } else if (result) {
        // A refusal is allowed here too: turning the only line feed between line and signature
        // into a space leaves no second line.
        EXPECT_EQ(*result, original) << "byte " << at << " set to " << int(value);
      }
    }
  }
}

}  // namespace
}  // namespace pelko::core
