// Damaged request and phone texts: random bytes, every truncation and random edits of valid
// texts. The readers must never crash, and what they accept must say what the text says.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pelko/base/json.hpp"
#include "pelko/core/ask.hpp"
#include "pelko/core/phone.hpp"

namespace pelko::core {
namespace {

using nlohmann::json;

constexpr std::string_view kJsonBytes = "{}[],:\"0123456789-+.eE tfnrul\\/abxyz\x01\xC3\xA9\xFF";

// One to three edits: a byte replaced, removed, inserted or a span repeated.
std::string mutate(std::string text, std::mt19937& rng) {
  const int edits = std::uniform_int_distribution<int>(1, 3)(rng);
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = text.empty() ? 0 : rng() % text.size();
    const char byte =
        rng() % 4 == 0 ? static_cast<char>(rng()) : kJsonBytes[rng() % kJsonBytes.size()];
    switch (rng() % 4) {
      case 0:
        if (!text.empty()) text[at] = byte;
        break;
      case 1:
        if (!text.empty()) text.erase(at, 1);
        break;
      case 2:
        text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), byte);
        break;
      default:
        text.insert(at, text.substr(at, rng() % 8));
        break;
    }
  }
  return text;
}

std::string random_bytes(std::mt19937& rng) {
  std::string text(rng() % 64, '\0');
  for (char& c : text)
    c = rng() % 2 ? kJsonBytes[rng() % kJsonBytes.size()] : static_cast<char>(rng());
  return text;
}

// Whether an accepted request holds what the object says, member by member.
bool says(const json& value, const Ask& ask) {
  const std::string& t = value.at("t").get_ref<const std::string&>();
  auto number = [&](const char* name, double expected) {
    return value.at(name).is_number() && value.at(name).get<double>() == expected;
  };
  auto integer = [&](const char* name, auto expected) {
    return value.at(name).is_number_integer() && value.at(name) == expected;
  };
  auto text = [&](const char* name, const std::string& expected) {
    return value.at(name).is_string() && value.at(name) == expected;
  };
  auto button = [&](Button b) {
    const json& v = value.at("b");
    const std::string name = b == Button::left ? "left" : "right";
    return v == name || (v.is_object() && v.size() == 1 && v.contains(name));
  };
  switch (ask.index()) {
    case 0:
      return t == "next" && integer("w", std::get<ask::Next>(ask).w);
    case 1: {
      const auto& tap = std::get<ask::Tap>(ask);
      return t == "tap" && number("x", tap.x) && number("y", tap.y) && button(tap.b);
    }
    case 2: {
      const auto& scroll = std::get<ask::Scroll>(ask);
      return t == "scroll" && number("x", scroll.x) && number("y", scroll.y) &&
             integer("d", scroll.d);
    }
    case 3:
      return t == "text" && text("v", std::get<ask::Text>(ask).v);
    case 4:
      return t == "key" && text("k", std::get<ask::Key>(ask).k);
    case 5:
      return t == "find" && text("q", std::get<ask::Find>(ask).q);
    case 6:
      return t == "task" && text("v", std::get<ask::Task>(ask).v);
    default:
      return t == "heard" && integer("n", std::get<ask::Heard>(ask).n);
  }
}

void check_request_text(const std::string& text) {
  const auto value = base::json_parse(text);
  if (!value) return;
  const auto ask = ask_read(*value);
  if (ask) {
    EXPECT_TRUE(says(*value, *ask)) << testing::PrintToString(text);
  }
}

TEST(RecordsFuzz, RequestReaderAcceptsOnlyWhatTheTextSays) {
  const std::vector<std::string> valid = {
      R"({"t":"next","w":1080,"i":3,"s":"00"})",
      R"({"t":"tap","x":0.5,"y":0.25,"b":{"right":null}})",
      R"({"t":"scroll","x":0,"y":1,"d":-2147483648})",
      R"({"t":"text","v":"h\u00e9llo"})",
      R"({"t":"key","k":"Enter"})",
      R"({"t":"find","q":"Save","extra":[1,2]})",
      R"({"t":"task","v":""})",
      R"({"t":"heard","n":18446744073709551615})",
  };
  std::mt19937 rng(17);
  for (const std::string& text : valid) {
    ASSERT_TRUE(ask_read(*base::json_parse(text))) << text;
    for (std::size_t size = 0; size < text.size(); ++size) {
      EXPECT_FALSE(base::json_parse(text.substr(0, size))) << size;
    }
    for (int round = 0; round < 3000; ++round) check_request_text(mutate(text, rng));
  }
  for (int round = 0; round < 3000; ++round) check_request_text(random_bytes(rng));
}

// The phone a DOM parse of the text gives (the reader refuses repeats, so last-wins is fine).
std::optional<Phone> dom_phone(const std::string& text) {
  const json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  try {
    const bool array = value.is_array();
    const json& id = array ? value.at(0) : value.at("id");
    const json& key = array ? value.at(1) : value.at("key");
    const json& added = array ? value.at(2) : value.at("added");
    Phone phone;
    if (id.size() != 8 || key.size() != 32 || !added.is_number_unsigned()) return std::nullopt;
    for (std::size_t i = 0; i < 8; ++i) phone.id[i] = id.at(i).get<std::uint8_t>();
    for (std::size_t i = 0; i < 32; ++i) phone.key[i] = key.at(i).get<std::uint8_t>();
    phone.added = added.get<std::uint64_t>();
    return phone;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

void check_phone_text(const std::string& text) {
  const auto phone = phone_read(text);
  if (phone) {
    EXPECT_EQ(dom_phone(text), phone) << testing::PrintToString(text);
  }
}

TEST(RecordsFuzz, PhoneReaderAcceptsOnlyWhatTheTextSays) {
  Phone phone;
  for (std::size_t i = 0; i < 8; ++i) phone.id[i] = static_cast<std::uint8_t>(250 + i);
  for (std::size_t i = 0; i < 32; ++i) phone.key[i] = static_cast<std::uint8_t>(7 * i);
  phone.added = 1'700'000'123;
  std::string object;
  phone_write(object, phone);
  std::string array = "[" + json(phone.id).dump() + "," + json(phone.key).dump() + ",5]";
  std::mt19937 rng(29);
  for (const std::string& text : {object, array}) {
    ASSERT_TRUE(phone_read(text)) << text;
    for (std::size_t size = 0; size < text.size(); ++size) {
      EXPECT_FALSE(phone_read(text.substr(0, size))) << size;
    }
    for (int round = 0; round < 5000; ++round) check_phone_text(mutate(text, rng));
  }
  for (int round = 0; round < 3000; ++round) check_phone_text(random_bytes(rng));
}

}  // namespace
}  // namespace pelko::core
