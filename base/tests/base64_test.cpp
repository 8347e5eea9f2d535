/*
 * Checks the padded standard base64 codec and the unpadded URL-safe one side by side. Fixed pairs
 * pin the alphabets and the padding, a sweep over lengths pins round trips and output sizes, and
 * two lists of malformed text pin what each decoder refuses. A decoder refuses by returning
 * nullopt, so an empty input, which decodes to an empty vector, stays distinct from a failure.
 */
#include "pelko/base/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelko::base {
namespace {

// Takes the length from the view, so embedded zero bytes are kept. Chars above 0x7F convert to the
// same byte value whether char is signed or not.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

TEST(Base64, EncodesTheStandardVectorsInBothAlphabets) {
  const struct {
    std::string bytes;
    std::string standard;
    std::string url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xFB\xFF", "+/8=", "-_8"},
      {"\xFF\xFF\xFF", "////", "____"},
      {std::string("\0\0\0\0", 4), "AAAAAA==", "AAAAAA"},
  };
  for (const auto& row : cases) {
    const auto bytes = bytes_of(row.bytes);
    EXPECT_EQ(base64_encode(bytes), row.standard);
    EXPECT_EQ(base64url_encode(bytes), row.url);
    EXPECT_EQ(base64_decode(row.standard), bytes) << row.standard;
    EXPECT_EQ(base64url_decode(row.url), bytes) << row.url;
  }
}

TEST(Base64, RoundTripsEveryLengthAndByteValue) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t n = 0; n <= 300; ++n) {
    const std::string standard = base64_encode(bytes);
    const std::string url = base64url_encode(bytes);
    // Standard output is rounded up to whole groups of four, so n = 4 gives (4 + 2) / 3 * 4 = 8.
    // The URL form has no padding, so n = 4 gives (16 + 2) / 3 = 6.
    EXPECT_EQ(standard.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(url.size(), (n * 4 + 2) / 3);
    EXPECT_EQ(base64_decode(standard), bytes) << n;
    EXPECT_EQ(base64url_decode(url), bytes) << n;
    // Appended after the checks, so each pass starts with exactly n bytes. The step of 7 is odd,
    // so any 256 consecutive values cover every byte value.
    bytes.push_back(static_cast<std::uint8_t>(n * 7 + 3));
  }
  // The sizes the pairing code and the phone key use.
  EXPECT_EQ(base64url_encode(std::vector<std::uint8_t>(48, 0xAB)).size(), 64u);
  EXPECT_EQ(base64url_encode(std::vector<std::uint8_t>(32, 0xAB)).size(), 43u);
}

TEST(Base64, StandardDecoderIsStrict) {
  // The entry with a zero byte needs its explicit length, or it would shrink to "Zm". "Zh=="
  // differs from "Zg==" only in bits that belong to no byte: g is 32 (100000), h is 33 (100001),
  // and the byte takes just the top two.
  for (const std::string& text : std::initializer_list<std::string>{
           "Zg",        // padding missing
           "Zg=",       // length not a multiple of 4
           "Zm9vY",     //
           "Z===",      // too much padding
           "====",      //
           "Zg==Zg==",  // padding inside
           "Zm=v",      //
           "Zh==",      // bits after the last byte
           "Zm9=",      //
           "Zm9v\n",    // white space
           " Zm9v",     //
           "Zm9-",      // the other alphabet
           "Zm9_",      //
           "Zm9\xC3\xA9",
           std::string("Zm\0v", 4),
       }) {
    EXPECT_EQ(base64_decode(text), std::nullopt) << text;
  }
}

TEST(Base64, UrlDecoderIsStrict) {
  for (const std::string& text : std::initializer_list<std::string>{
           "Zg==",   // padding is not part of this form
           "Zm8=",   //
           "Z",      // a single dangling digit
           "Zm9vY",  //
           "Zh",     // bits after the last byte
           "Zm9",    //
           "Zm9+",   // the other alphabet
           "Zm9/",   //
           "Zm 9",   //
       }) {
    EXPECT_EQ(base64url_decode(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace pelko::base
