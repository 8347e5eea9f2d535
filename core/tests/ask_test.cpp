#include "pelko/core/ask.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelko/base/json.hpp"

namespace pelko::core {
namespace {

struct AskCase {
  std::string text;
  std::optional<Ask> expected;  // nullopt: the reader refuses
};

std::optional<Ask> read_text(const std::string& text) {
  const auto value = base::json_parse(text);
  if (!value) ADD_FAILURE() << "not JSON: " << text;
  return value ? ask_read(*value) : std::nullopt;
}

TEST(AskRead, ReadsEveryKindWithItsFields) {
  const std::vector<AskCase> cases = {
      {R"({"t":"next","w":1080})", ask::Next{1080}},
      {R"({"t":"next","w":0})", ask::Next{0}},
      {R"({"t":"next","w":4294967295})", ask::Next{4294967295u}},
      {R"({"t":"tap","x":0.5,"y":0.25,"b":"left"})", ask::Tap{0.5, 0.25, Button::left}},
      {R"({"t":"tap","x":1,"y":0.25,"b":"left"})", ask::Tap{1.0, 0.25, Button::left}},
      {R"({"t":"tap","x":1e308,"y":-7,"b":"right"})", ask::Tap{1e308, -7.0, Button::right}},
      {R"({"t":"tap","x":18446744073709551615,"y":0,"b":"left"})",
       ask::Tap{18446744073709551615.0, 0, Button::left}},
      {R"({"t":"tap","x":0.5,"y":0.25,"b":{"right":null}})", ask::Tap{0.5, 0.25, Button::right}},
      {R"({"t":"tap","x":0.5,"y":0.25,"b":{"left":{}}})", ask::Tap{0.5, 0.25, Button::left}},
      {R"({"t":"scroll","x":0,"y":0,"d":-3})", ask::Scroll{0, 0, -3}},
      {R"({"t":"scroll","x":0,"y":0,"d":-2147483648})", ask::Scroll{0, 0, -2147483647 - 1}},
      {R"({"t":"scroll","x":0,"y":0,"d":2147483647})", ask::Scroll{0, 0, 2147483647}},
      {R"({"t":"text","v":""})", ask::Text{""}},
      {R"({"t":"text","v":"h\u00e9 \ud83d\ude00"})", ask::Text{"h\xC3\xA9 \xF0\x9F\x98\x80"}},
      {R"({"t":"key","k":"Control+c"})", ask::Key{"Control+c"}},
      {R"({"t":"find","q":"Save","extra":[1,2]})", ask::Find{"Save"}},
      {R"({"t":"task","v":"write a note"})", ask::Task{"write a note"}},
      {R"({"t":"heard","n":0})", ask::Heard{0}},
      {R"({"t":"heard","n":18446744073709551615})", ask::Heard{18446744073709551615u}},
      // The link's own members and anything a newer phone adds are skipped.
      {R"({"i":7,"s":"00ff","t":"next","w":5,"new":{"x":null}})", ask::Next{5}},
      // A repeated member keeps its last value, as the parsed object does.
      {R"({"t":"next","w":"wide","w":5})", ask::Next{5}},
  };
  for (const AskCase& c : cases) EXPECT_EQ(read_text(c.text), c.expected) << c.text;
}

TEST(AskRead, RefusesWhatBreaksARule) {
  const std::vector<std::string> refused = {
      // not an object, or no usable tag
      "null",
      "[]",
      R"(["t","next"])",
      R"("next")",
      "{}",
      R"({"w":1})",
      R"({"t":null,"w":1})",
      R"({"t":5,"w":1})",
      R"({"t":"Tap","x":0,"y":0,"b":"left"})",
      R"({"t":"hello"})",
      R"({"t":"next ","w":1})",
      R"({"t":"","w":1})",
      // unsigned 32-bit
      R"({"t":"next"})",
      R"({"t":"next","w":1080.0})",
      R"({"t":"next","w":1e3})",
      R"({"t":"next","w":-1})",
      R"({"t":"next","w":4294967296})",
      R"({"t":"next","w":"5"})",
      R"({"t":"next","w":null})",
      R"({"t":"next","w":true})",
      // signed 32-bit
      R"({"t":"scroll","x":0,"y":0})",
      R"({"t":"scroll","x":0,"y":0,"d":2147483648})",
      R"({"t":"scroll","x":0,"y":0,"d":-2147483649})",
      R"({"t":"scroll","x":0,"y":0,"d":-3.0})",
      R"({"t":"scroll","y":0,"d":1})",
      // unsigned 64-bit: 2^64 is read as a float
      R"({"t":"heard","n":-1})",
      R"({"t":"heard","n":18446744073709551616})",
      R"({"t":"heard","n":0.0})",
      R"({"t":"heard"})",
      // numbers
      R"({"t":"tap","x":"0.5","y":0.25,"b":"left"})",
      R"({"t":"tap","x":0.5,"y":null,"b":"left"})",
      R"({"t":"tap","y":0.25,"b":"left"})",
      // the button
      R"({"t":"tap","x":0.5,"y":0.25})",
      R"({"t":"tap","x":0.5,"y":0.25,"b":"middle"})",
      R"({"t":"tap","x":0.5,"y":0.25,"b":"Left"})",
      R"({"t":"tap","x":0.5,"y":0.25,"b":{"left":null,"right":null}})",
      R"({"t":"tap","x":0.5,"y":0.25,"b":{}})",
      R"({"t":"tap","x":0.5,"y":0.25,"b":{"up":null}})",
      R"({"t":"tap","x":0.5,"y":0.25,"b":{"left":1}})",
      R"({"t":"tap","x":0.5,"y":0.25,"b":{"left":[]}})",
      R"({"t":"tap","x":0.5,"y":0.25,"b":{"left":{"a":1}}})",
      R"({"t":"tap","x":0.5,"y":0.25,"b":null})",
      R"({"t":"tap","x":0.5,"y":0.25,"b":0})",
      R"({"t":"tap","x":0.5,"y":0.25,"b":["left"]})",
      // texts
      R"({"t":"text"})",
      R"({"t":"text","v":null})",
      R"({"t":"text","v":5})",
      R"({"t":"key","v":"Enter"})",
      R"({"t":"find","q":["Save"]})",
      R"({"t":"task","v":{}})",
  };
  for (const std::string& text : refused) EXPECT_EQ(read_text(text), std::nullopt) << text;
}

TEST(AskRead, TakesIntegersOfEitherSignednessFromABuiltValue) {
  nlohmann::json value = {{"t", "next"}, {"w", std::int64_t{1080}}};
  EXPECT_EQ(ask_read(value), Ask(ask::Next{1080}));
  value["w"] = std::int64_t{-1};
  EXPECT_EQ(ask_read(value), std::nullopt);
  value = {{"t", "scroll"}, {"x", 0}, {"y", 0}, {"d", std::uint64_t{5}}};
  EXPECT_EQ(ask_read(value), Ask(ask::Scroll{0, 0, 5}));
}

TEST(AskRead, VariantOrderIsTheDeclaredOne) {
  EXPECT_EQ(Ask(ask::Next{}).index(), 0u);
  EXPECT_EQ(Ask(ask::Tap{}).index(), 1u);
  EXPECT_EQ(Ask(ask::Scroll{}).index(), 2u);
  EXPECT_EQ(Ask(ask::Text{}).index(), 3u);
  EXPECT_EQ(Ask(ask::Key{}).index(), 4u);
  EXPECT_EQ(Ask(ask::Find{}).index(), 5u);
  EXPECT_EQ(Ask(ask::Task{}).index(), 6u);
  EXPECT_EQ(Ask(ask::Heard{}).index(), 7u);
}

}  // namespace
}  // namespace pelko::core
