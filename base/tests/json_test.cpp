/*
 * Fixes the behaviour of a JSON layer over nlohmann::json: compact writing, parsing under a depth
 * cap, and writing a string as pure ASCII. Parsing reports failure as nullopt, and writing repairs
 * invalid UTF-8 instead of throwing, with utf8_lossy as the reference for the repair. Several
 * tests feed one function's output into another, so a change on either side shows up.
 */
#include "pelko/base/json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "pelko/base/utf8.hpp"

namespace pelko::base {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A depth of 2 gives "[[]]". The innermost array is empty, so the depth is exactly the number of
// arrays.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(Json, WritesCompactlyWithNamesInByteOrder) {
  // Members of json are sorted by the bytes of their names, so Z (0x5A) precedes a (0x61) and the
  // name starting with 0xC3 comes last. The member "c", added later, still lands in its sorted
  // place.
  json value = {{"b", 1}, {"a", {{"z", true}, {"y", nullptr}}}, {"\xC3\xA9", "x"}, {"Z", 0.5}};
  value["c"] = json::array({1, "two", json::object()});
  EXPECT_EQ(json_write(value), R"({"Z":0.5,"a":{"y":null,"z":true},"b":1,"c":[1,"two",{}],)"
                               "\"\xC3\xA9\":\"x\"}");

  // ordered_json keeps the order of insertion instead, so id, key and added stay as written here.
  ordered_json record;
  record["id"] = {1, 2};
  record["key"] = "k";
  record["added"] = 5;
  EXPECT_EQ(json_write(record), R"({"id":[1,2],"key":"k","added":5})");
}

TEST(Json, WritesTextAsUtf8AndEscapesOnlyWhatJsonNeeds) {
  const json value = std::string("caf\xC3\xA9 \xF0\x9F\x98\x80 \"q\" \\ \n\t\x01/", 21);
  EXPECT_EQ(json_write(value), "\"caf\xC3\xA9 \xF0\x9F\x98\x80 \\\"q\\\" \\\\ \\n\\t\\u0001/\"");
  // JSON has no form for NaN, so it is written as null.
  EXPECT_EQ(json_write(json(std::numeric_limits<double>::quiet_NaN())), "null");
}

TEST(Json, WritingInvalidUtf8ReplacesItAsUtf8LossyDoes) {
  for (const std::string& bad : std::initializer_list<std::string>{
           "\xFF",
           "a\xC3",
           "\xE2\x82\x41",
           "\xED\xA0\x80",
           "\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41",
           "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
           "\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42",
       }) {
    json value;
    // The bad text serves as name, value and list element, since the repair must reach each of
    // them. Both objects list their members in the same order: U+FFFD starts with 0xEF and sorts
    // after "list", as do the bad first bytes, while the one name starting with a stays before it.
    value[bad] = bad;
    value["list"] = {bad};
    const std::string fixed = utf8_lossy(bad);
    json expected;
    expected[fixed] = fixed;
    expected["list"] = {fixed};
    std::string written;
    ASSERT_NO_THROW(written = json_write(value));
    EXPECT_EQ(written, json_write(expected)) << testing::PrintToString(bad);
    // The ordered type is a separate instantiation, so it is checked for throwing as well.
    EXPECT_NO_THROW(json_write(ordered_json(bad)));
  }
}

TEST(Json, ParserFactsThatReadersRelyOn) {
  // A repeated member keeps its last value.
  EXPECT_EQ(json_parse(R"({"a":1,"b":2,"a":3})"), json({{"a", 3}, {"b", 2}}));

  const struct {
    std::string text;
    json::value_t type;
  } numbers[] = {
      {"0", json::value_t::number_unsigned},
      {"-0", json::value_t::number_integer},
      {"1080", json::value_t::number_unsigned},
      {"-1", json::value_t::number_integer},
      {"18446744073709551615", json::value_t::number_unsigned},  // 2^64 - 1
      {"-9223372036854775808", json::value_t::number_integer},
      {"1.0", json::value_t::number_float},
      {"1080.0", json::value_t::number_float},
      {"1e2", json::value_t::number_float},
      {"1E+2", json::value_t::number_float},
      {"18446744073709551616", json::value_t::number_float},  // 2^64
      {"-9223372036854775809", json::value_t::number_float},
  };
  // The stored type follows the spelling, not the value: "1080" is unsigned but "1080.0" is a
  // float, and "-0" is a signed integer. Integers outside the 64-bit ranges silently become
  // floats, as 2^64 does, so a reader that needs an exact integer has to check the type.
  for (const auto& row : numbers) {
    const auto value = json_parse(row.text);
    ASSERT_TRUE(value.has_value()) << row.text;
    EXPECT_EQ(value->type(), row.type) << row.text;
  }
  EXPECT_EQ(json_parse("18446744073709551615"), json(18446744073709551615u));
  EXPECT_EQ(json_parse("18446744073709551616"), json(18446744073709551616.0));
  // A number too large for a double is refused; one too small for it reads as zero.
  EXPECT_EQ(json_parse("1e400"), std::nullopt);
  EXPECT_EQ(json_parse("-1e400"), std::nullopt);
  EXPECT_EQ(json_parse("1e-400"), json(0.0));
}

TEST(Json, ParseTakesOneValueAndJsonWhiteSpaceOnly) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"{}", true},
      {" \t\r\n[1, 2]\n\r\t ", true},
      {"\xEF\xBB\xBF{}", true},  // a leading byte order mark is skipped
      {"\"caf\xC3\xA9\"", true},
      {R"("\u00e9\ud83d\ude00")", true},
      {"", false},
      {"   ", false},
      {"{} x", false},
      {"{}{}", false},
      {"1 2", false},
      {"{}\xC2\xA0", false},  // white space outside JSON's four
      {"{}\x0B", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"// note\n{}", false},
      {"{} /* note */", false},
      {"01", false},
      {"NaN", false},
      {"'a'", false},
      {"\"\xFF\"", false},  // invalid UTF-8 inside a string
      {"\"\xED\xA0\x80\"", false},
      {R"("\ud800")", false},  // an unpaired surrogate escape
      {R"("\ude00\ud83d")", false},
      {"\"a\nb\"", false},  // a raw control character
  };
  for (const auto& row : cases) {
    // Checks only whether a value came back, not what it holds. PrintToString keeps control and
    // invalid bytes readable in a failure message.
    EXPECT_EQ(json_parse(row.text).has_value(), row.ok) << testing::PrintToString(row.text);
  }
}

TEST(Json, DepthIsCappedAt128) {
  const auto deep128 = json_parse(nested_arrays(128));
  ASSERT_TRUE(deep128.has_value());
  EXPECT_EQ(json_write(*deep128), nested_arrays(128));
  EXPECT_FALSE(json_parse(nested_arrays(129)).has_value());

  std::string objects;
  // Builds 128 nested objects around the number 1. The number adds no depth, so this sits exactly
  // at the cap.
  for (int i = 0; i < 128; ++i) objects += R"({"a":)";
  objects += "1" + std::string(128, '}');
  EXPECT_TRUE(json_parse(objects).has_value());
  // One more level of either kind makes 129, so objects and arrays must share a single count.
  EXPECT_FALSE(json_parse(R"({"a":)" + objects + "}").has_value());
  EXPECT_FALSE(json_parse("[" + objects + "]").has_value());

  // Closing brackets give their depth back: siblings at the limit are fine.
  const std::string sibling = nested_arrays(127);
  // The outer array and one sibling make 1 + 127 = 128. If closing brackets were not subtracted,
  // the second sibling would already reach 255.
  EXPECT_TRUE(json_parse("[" + sibling + "," + sibling + "," + sibling + "]").has_value());

  // The second argument replaces the default cap. "[[1]]" needs 2, while a bare number needs no
  // depth and passes even with a cap of 0.
  EXPECT_TRUE(json_parse("[[1]]", 2).has_value());
  EXPECT_FALSE(json_parse("[[1]]", 1).has_value());
  EXPECT_TRUE(json_parse("1", 0).has_value());
}

TEST(Json, HundredThousandDeepInputIsRefusedWithoutHarm) {
  // Code that recurses once per level could exhaust the stack on such input. The unclosed inputs
  // are malformed in any case, so what counts for them is that the call returns.
  constexpr std::size_t kDeep = 100'000;
  EXPECT_FALSE(json_parse(nested_arrays(kDeep)).has_value());
  EXPECT_FALSE(json_parse(std::string(kDeep, '[')).has_value());
  std::string objects;
  for (std::size_t i = 0; i < kDeep; ++i) objects += R"({"a":)";
  EXPECT_FALSE(json_parse(objects).has_value());
}

TEST(JsonAsciiString, WritesOnlyPrintableAsciiThatReadsBackAsTheText) {
  struct Case {
    std::string_view text;
    std::string_view json;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"a\r\nb\t\x01\x7f", R"("a\u000d\u000ab\u0009\u0001\u007f")"},
      {"\u00e9\u2028\u2029", R"("\u00e9\u2028\u2029")"},
      {"\U0001F600", R"("\ud83d\ude00")"},
      {"x\xffy\xe2\x82", R"("x\ufffdy\ufffd")"},
      {"</script>", R"("</script>")"},
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    const std::string json = json_ascii_string(c.text);
    EXPECT_EQ(json, c.json);
    for (char ch : json) ASSERT_TRUE(ch >= 0x20 && ch < 0x7f) << json;
    const auto back = json_parse(json);
    ASSERT_TRUE(back.has_value()) << json;
    // Compared with the repaired text, since invalid bytes do not survive: the lone 0xFF and the
    // cut-short pair E2 82 each come back as one U+FFFD.
    EXPECT_EQ(back->get<std::string>(), utf8_lossy(c.text));
  }
}

}  // namespace
}  // namespace pelko::base
