/*
 * Checks gcm_seal and gcm_open against known answers, in both directions. A case is held as
 * decoded bytes; seal and open pass it to the two functions, and joined builds the expected sealed
 * form, which is the ciphertext followed by the tag. Two cases are written out here and the others
 * are read from a JSON file at run time. Altered or too short input must come back as nullopt.
 */
#include "gcm.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "pelko/base/hex.hpp"
#include "pelko/base/json.hpp"

namespace pelko::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

// When decoding fails, value() throws, so a bad constant fails the test instead of passing on as
// empty bytes.
Bytes hex(std::string_view text) { return base::hex_decode(text).value(); }

struct Vector {
  Bytes key, nonce, aad, plaintext, ciphertext, tag;
};

Bytes seal(const Vector& v) {
  Bytes out;
  // The spans have fixed sizes and the conversion doesn't check the vector's length, so the key
  // must hold exactly 32 bytes and the nonce 12.
  gcm_seal(std::span<const std::uint8_t, 32>(v.key), std::span<const std::uint8_t, 12>(v.nonce),
           v.aad, v.plaintext, out);
  return out;
}

std::optional<Bytes> open(const Vector& v, const Bytes& sealed) {
  return gcm_open(std::span<const std::uint8_t, 32>(v.key),
                  std::span<const std::uint8_t, 12>(v.nonce), v.aad, sealed);
}

Bytes joined(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST(Gcm, MatchesThePublishedCasesForA256BitKey) {
  const Vector empty{Bytes(32, 0), Bytes(12, 0), {},
                     {},           {},           hex("530f8afbc74536b9a963b4f1c4cb738b")};
  const Vector full{
      hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"),
      hex("cafebabefacedbaddecaf888"),
      hex("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
      hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf"
          "0e2449a6b525b16aedf5aa0de657ba637b39"),
      hex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b0"
          "8b1056828838c5f61e6393ba7a0abcc9f662"),
      hex("76fc6ece0f4e1768cddf8853bb2d551b")};
  for (const Vector& v : {empty, full}) {
    const Bytes sealed = joined(v.ciphertext, v.tag);
    EXPECT_EQ(seal(v), sealed);
    // An empty plaintext must come back as an optional that holds no bytes, which isn't equal to
    // nullopt.
    EXPECT_EQ(open(v, sealed), v.plaintext);
    Bytes altered = sealed;
    // Flips the lowest bit of the tag's last byte: 8b becomes 8a in the empty case.
    altered.back() ^= 1;
    EXPECT_EQ(open(v, altered), std::nullopt);
  }
}

TEST(Gcm, AppendsToWhatTheBufferHolds) {
  const Vector v{Bytes(32, 0), Bytes(12, 0), {}, {}, {}, {}};
  Bytes out = {1, 2, 3};
  gcm_seal(std::span<const std::uint8_t, 32>(v.key), std::span<const std::uint8_t, 12>(v.nonce), {},
           {}, out);
  EXPECT_EQ(out, joined({1, 2, 3}, hex("530f8afbc74536b9a963b4f1c4cb738b")));
  // Fifteen bytes are one too few for the tag alone.
  EXPECT_EQ(open(v, Bytes(15, 0)), std::nullopt);
}

// The public test vectors' groups with the sizes the phone link uses: 256-bit keys, 96-bit
// nonces, 128-bit tags.
TEST(Gcm, PassesThePublishedVectorFile) {
  std::ifstream file(PELKO_SHARED_DIR "/testdata/wycheproof/aes_gcm_test.json");
  ASSERT_TRUE(file) << "missing " PELKO_SHARED_DIR "/testdata/wycheproof/aes_gcm_test.json";
  const nlohmann::json all = nlohmann::json::parse(file);
  bool any = false;
  for (const auto& group : all.at("testGroups")) {
    // These sizes are in bits. The filter also upholds the fixed span sizes in seal and open: 256
    // bits are 32 bytes, 96 are 12.
    if (group.at("keySize") != 256 || group.at("ivSize") != 96 || group.at("tagSize") != 128) {
      continue;
    }
    for (const auto& test : group.at("tests")) {
      // Stays false when the filter lets no case through, so the test can't succeed by checking
      // nothing.
      any = true;
      const Vector v{
          hex(test.at("key").get<std::string>()), hex(test.at("iv").get<std::string>()),
          hex(test.at("aad").get<std::string>()), hex(test.at("msg").get<std::string>()),
          hex(test.at("ct").get<std::string>()),  hex(test.at("tag").get<std::string>())};
      const std::string result = test.at("result");
      const Bytes sealed = joined(v.ciphertext, v.tag);
      SCOPED_TRACE(testing::Message() << "case " << test.at("tcId") << ": " << test.at("comment"));
      if (result == "valid") {
        EXPECT_EQ(seal(v), sealed);
        EXPECT_EQ(open(v, sealed), v.plaintext);
      } else if (result == "invalid") {
        EXPECT_EQ(open(v, sealed), std::nullopt);
      }
    }
  }
  EXPECT_TRUE(any);
}

}  // namespace
}  // namespace pelko::core
