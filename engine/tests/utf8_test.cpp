/*
 * Runs a table of byte strings through utf8_lossy and utf8_valid and compares both results, so the
 * repaired text and the verdict are pinned for the same input.
 */
#include "utf8.hpp"

#include <gtest/gtest.h>

namespace pelko::engine {
namespace {

TEST(Utf8, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string_view in;
    std::string_view out;
    bool valid;
  };
  // "a\xff" and "b" are separate literals because a hex escape takes in every hex digit after it,
  // and b is one. F4 90 would lie above U+10FFFF, so its four bytes give four replacements.
  const Case cases[] = {
      {"", "", true},
      {"plain", "plain", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b",
       false},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd", false},                  // overlong lead bytes
      {"\xe0\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", false},  // overlong 3-byte form
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", false},  // surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", false},
      {"\xe2\x82", "\xef\xbf\xbd", false},  // truncated: one replacement
      {"\xe2\x82x", "\xef\xbf\xbdx", false},
      {"\xf0\x9f\x98", "\xef\xbf\xbd", false},
      {"\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd", false},  // lone continuation bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << testing::PrintToString(std::string(c.in));
    EXPECT_EQ(utf8_valid(c.in), c.valid) << testing::PrintToString(std::string(c.in));
  }
}

}  // namespace
}  // namespace pelko::engine
