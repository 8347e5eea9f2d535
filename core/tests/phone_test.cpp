#include "pelko/core/phone.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelko/base/json.hpp"

namespace pelko::core {
namespace {

std::string byte_list(std::size_t count, int first = 0) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += ',';
    out += std::to_string((first + static_cast<int>(i)) % 256);
  }
  return out + "]";
}

const std::string kId8 = byte_list(8, 1);
const std::string kKey32 = byte_list(32, 100);

Phone sample_phone() {
  Phone phone;
  for (std::size_t i = 0; i < 8; ++i) phone.id[i] = static_cast<std::uint8_t>(1 + i);
  for (std::size_t i = 0; i < 32; ++i) phone.key[i] = static_cast<std::uint8_t>(100 + i);
  phone.added = 5;
  return phone;
}

TEST(PhoneWrite, IsCompactInDeclaredOrderAndReadsBack) {
  Phone phone;
  phone.id = {0, 1, 2, 3, 4, 5, 6, 255};
  for (std::size_t i = 0; i < 32; ++i) phone.key[i] = static_cast<std::uint8_t>(i * 8);
  phone.added = 1'700'000'000;
  std::string out = "prefix:";
  phone_write(out, phone);
  EXPECT_EQ(out,
            "prefix:{\"id\":[0,1,2,3,4,5,6,255],\"key\":[0,8,16,24,32,40,48,56,64,72,80,88,96,104,"
            "112,120,128,136,144,152,160,168,176,184,192,200,208,216,224,232,240,248],"
            "\"added\":1700000000}");
  EXPECT_EQ(phone_read(out.substr(7)), phone);

  phone.added = 18446744073709551615u;
  std::string largest;
  phone_write(largest, phone);
  EXPECT_EQ(phone_read(largest), phone);
}

TEST(PhoneRead, AcceptsEitherFormWithMembersInAnyOrder) {
  const std::vector<std::string> accepted = {
      R"({"id":)" + kId8 + R"(,"key":)" + kKey32 + R"(,"added":5})",
      R"({"added":5,"key":)" + kKey32 + R"(,"id":)" + kId8 + R"(,"name":"x"})",
      "[" + kId8 + "," + kKey32 + ",5]",
      " \t\r\n{ \"key\" : " + kKey32 + " ,\n \"id\" :" + kId8 + ", \"added\" : 5 }\n ",
      // Values of other members are parsed and dropped, without checks of their own.
      R"({"x":{"a":1,"a":[2,{"b":null}]},"id":)" + kId8 + R"(,"y":[[],{}],"key":)" + kKey32 +
          R"(,"added":5,"z":"t"})",
      // 128 levels in all: the phone's object and 127 arrays in a skipped member.
      R"({"deep":)" + std::string(127, '[') + std::string(127, ']') + R"(,"id":)" + kId8 +
          R"(,"key":)" + kKey32 + R"(,"added":5})",
  };
  for (const std::string& text : accepted) EXPECT_EQ(phone_read(text), sample_phone()) << text;
}

TEST(PhoneRead, RefusesWhatBreaksARule) {
  const std::string key = R"("key":)" + kKey32;
  const std::string id = R"("id":)" + kId8;
  const std::vector<std::string> refused = {
      "",
      "null",
      "5",
      R"("phone")",
      "{}",
      "[]",
      // missing or repeated members
      "{" + id + "," + key + "}",
      "{" + key + R"(,"added":5})",
      "{" + id + R"(,"added":5})",
      "{" + id + "," + id + "," + key + R"(,"added":5})",
      "{" + id + "," + key + "," + key + R"(,"added":5})",
      "{" + id + "," + key + R"(,"added":5,"added":5})",
      // wrong lengths and elements
      R"({"id":)" + byte_list(7) + "," + key + R"(,"added":5})",
      R"({"id":)" + byte_list(9) + "," + key + R"(,"added":5})",
      "{" + id + R"(,"key":)" + byte_list(31) + R"(,"added":5})",
      "{" + id + R"(,"key":)" + byte_list(33) + R"(,"added":5})",
      R"({"id":[1,2,3,4,5,6,7,256],)" + key + R"(,"added":5})",
      R"({"id":[1,2,3,4,5,6,7,-1],)" + key + R"(,"added":5})",
      R"({"id":[1,2,3,4,5,6,7,8.0],)" + key + R"(,"added":5})",
      R"({"id":[1,2,3,4,5,6,7,"8"],)" + key + R"(,"added":5})",
      R"({"id":[1,2,3,4,5,6,7,null],)" + key + R"(,"added":5})",
      R"({"id":[1,2,3,4,5,6,7,[8]],)" + key + R"(,"added":5})",
      R"({"id":{"0":1},)" + key + R"(,"added":5})",
      R"({"id":"AQIDBAUGBwg",)" + key + R"(,"added":5})",
      // "added"
      "{" + id + "," + key + R"(,"added":-1})",
      "{" + id + "," + key + R"(,"added":5.0})",
      "{" + id + "," + key + R"(,"added":1e2})",
      "{" + id + "," + key + R"(,"added":18446744073709551616})",
      "{" + id + "," + key + R"(,"added":"5"})",
      "{" + id + "," + key + R"(,"added":[5]})",
      "{" + id + "," + key + R"(,"added":null})",
      // the array form
      "[" + kId8 + "," + kKey32 + "]",
      "[" + kId8 + "," + kKey32 + ",5,5]",
      "[5," + kKey32 + "," + kId8 + "]",
      "[" + kKey32 + "," + kId8 + ",5]",
      "[[" + kId8 + "]," + kKey32 + ",5]",
      // around the value
      "[" + kId8 + "," + kKey32 + ",5] x",
      "[" + kId8 + "," + kKey32 + ",5][]",
      "[" + kId8 + "," + kKey32 + ",5]\f",
      "[" + kId8 + "," + kKey32 + ",5] // note",
      // 129 levels
      R"({"deep":)" + std::string(128, '[') + std::string(128, ']') + "," + id + "," + key +
          R"(,"added":5})",
  };
  for (const std::string& text : refused) EXPECT_EQ(phone_read(text), std::nullopt) << text;
}

// A reader of a list of phones hands each element's events to a fresh PhoneReader, the way the
// saved state's reader uses it.
struct PhoneListReader {
  using json = nlohmann::json;
  std::vector<Phone> phones;
  std::optional<PhoneReader> current;
  bool in_list = false;

  template <class Event>
  bool element(Event event) {
    if (!current) current.emplace();
    if (!event(*current)) return false;
    if (current->done()) {
      phones.push_back(current->phone());
      current.reset();
    }
    return true;
  }
  bool null() {
    return element([](PhoneReader& r) { return r.null(); });
  }
  bool boolean(bool v) {
    return element([&](PhoneReader& r) { return r.boolean(v); });
  }
  bool number_integer(json::number_integer_t v) {
    return element([&](PhoneReader& r) { return r.number_integer(v); });
  }
  bool number_unsigned(json::number_unsigned_t v) {
    return element([&](PhoneReader& r) { return r.number_unsigned(v); });
  }
  bool number_float(json::number_float_t v, const json::string_t& s) {
    return element([&](PhoneReader& r) { return r.number_float(v, s); });
  }
  bool string(json::string_t& v) {
    return element([&](PhoneReader& r) { return r.string(v); });
  }
  bool binary(json::binary_t& v) {
    return element([&](PhoneReader& r) { return r.binary(v); });
  }
  bool key(json::string_t& v) {
    return element([&](PhoneReader& r) { return r.key(v); });
  }
  bool start_object(std::size_t n) {
    return element([&](PhoneReader& r) { return r.start_object(n); });
  }
  bool end_object() {
    return element([](PhoneReader& r) { return r.end_object(); });
  }
  bool start_array(std::size_t n) {
    if (!in_list) return in_list = true;
    return element([&](PhoneReader& r) { return r.start_array(n); });
  }
  bool end_array() {
    if (!current) return true;  // the list's own end
    return element([](PhoneReader& r) { return r.end_array(); });
  }
  bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }
};

TEST(PhoneReader, ReadsPhonesInsideALargerValue) {
  std::string list = "[";
  phone_write(list, sample_phone());
  list += ",[" + kId8 + "," + kKey32 + ",6]]";
  PhoneListReader reader;
  ASSERT_TRUE(nlohmann::json::sax_parse(list, &reader));
  ASSERT_EQ(reader.phones.size(), 2u);
  EXPECT_EQ(reader.phones[0], sample_phone());
  EXPECT_EQ(reader.phones[1].added, 6u);

  PhoneListReader refusing;
  EXPECT_FALSE(nlohmann::json::sax_parse("[[" + kId8 + "," + kKey32 + ",-6]]", &refusing));
}

TEST(PhoneReader, RefusesEventsAfterThePhone) {
  PhoneReader reader;
  std::string text = "[" + kId8 + "," + kKey32 + ",5]";
  ASSERT_TRUE(nlohmann::json::sax_parse(text, &reader));
  ASSERT_TRUE(reader.done());
  EXPECT_FALSE(reader.number_unsigned(1));
  EXPECT_FALSE(reader.done());
}

}  // namespace
}  // namespace pelko::core
