/*
 * Builds D-Bus answers by hand with libdbus and gives them to the readers of AT-SPI replies, which
 * turn a message into a role, a state set, children, a name or a rectangle. No bus is needed,
 * since the messages are never sent. The builders can also produce wrong types and wrong counts,
 * for which a reader must return nothing, or 0 for states. Other tests cover calls that must not
 * be built or sent, and the last one feeds the readers cut and altered bytes.
 */
#include "linux/atspi_messages.hpp"

#include <atspi/atspi-constants.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace pelko::core::linux_backend {
namespace {

// An answer whose body `fill` appends.
Message answer(const std::function<void(DBusMessageIter&)>& fill) {
  Message message(dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_RETURN));
  // A method return has to carry the serial of the call it answers, and libdbus doesn't accept 0
  // as a serial. Without these two the message couldn't be read back from its bytes in the last
  // test.
  dbus_message_set_reply_serial(message.get(), 1);
  dbus_message_set_serial(message.get(), 2);  // a message off the wire always has one
  DBusMessageIter body;
  dbus_message_iter_init_append(message.get(), &body);
  fill(body);
  return message;
}

void put_u32(DBusMessageIter& to, dbus_uint32_t value) {
  dbus_message_iter_append_basic(&to, DBUS_TYPE_UINT32, &value);
}
void put_i32(DBusMessageIter& to, dbus_int32_t value) {
  dbus_message_iter_append_basic(&to, DBUS_TYPE_INT32, &value);
}
void put_string(DBusMessageIter& to, const char* value) {
  // For a string libdbus wants the address of the pointer to the text, not the pointer itself.
  dbus_message_iter_append_basic(&to, DBUS_TYPE_STRING, &value);
}

// With the type "i" the same words go in as signed numbers, which makes a well-formed answer of
// the wrong type. An empty list still gives an array of the stated type.
Message u32_array(const std::vector<dbus_uint32_t>& words, const char* type = "u") {
  return answer([&](DBusMessageIter& body) {
    DBusMessageIter array;
    dbus_message_iter_open_container(&body, DBUS_TYPE_ARRAY, type, &array);
    for (dbus_uint32_t word : words) {
      if (type[0] == DBUS_TYPE_INT32) {
        put_i32(array, static_cast<dbus_int32_t>(word));
      } else {
        put_u32(array, word);
      }
    }
    dbus_message_iter_close_container(&body, &array);
  });
}

Message children(const std::vector<std::string>& paths, const char* path_type = "o",
                 const char* bus_name = ":1.7") {
  // "(so)", a bus name and an object path, is the right shape; a path type of "s" gives "(ss)",
  // with the same text but the wrong type.
  const std::string item = std::string("(s") + path_type + ")";
  return answer([&](DBusMessageIter& body) {
    DBusMessageIter array;
    dbus_message_iter_open_container(&body, DBUS_TYPE_ARRAY, item.c_str(), &array);
    for (const std::string& path : paths) {
      DBusMessageIter fields;
      // A struct takes its signature from the fields put in it, so libdbus wants null here, unlike
      // for arrays and variants.
      dbus_message_iter_open_container(&array, DBUS_TYPE_STRUCT, nullptr, &fields);
      put_string(fields, bus_name);
      const char* text = path.c_str();
      dbus_message_iter_append_basic(&fields, path_type[0], &text);
      dbus_message_iter_close_container(&array, &fields);
    }
    dbus_message_iter_close_container(&body, &array);
  });
}

Message variant(int type, const std::function<void(DBusMessageIter&)>& fill) {
  return answer([&](DBusMessageIter& body) {
    // One type character and its terminator, so this builds variants of basic types only.
    const char signature[2] = {static_cast<char>(type), 0};
    DBusMessageIter value;
    dbus_message_iter_open_container(&body, DBUS_TYPE_VARIANT, signature, &value);
    fill(value);
    dbus_message_iter_close_container(&body, &value);
  });
}

// Takes any number of values, so that a rectangle with too few or too many can be made.
Message rect(const std::vector<dbus_int32_t>& values) {
  return answer([&](DBusMessageIter& body) {
    DBusMessageIter fields;
    dbus_message_iter_open_container(&body, DBUS_TYPE_STRUCT, nullptr, &fields);
    for (dbus_int32_t value : values) put_i32(fields, value);
    dbus_message_iter_close_container(&body, &fields);
  });
}

TEST(AtspiAnswers, RoleIsOneUnsignedWord) {
  EXPECT_EQ(role_in(answer([](auto& body) { put_u32(body, ATSPI_ROLE_PUSH_BUTTON); })),
            ATSPI_ROLE_PUSH_BUTTON);
  // The type must match exactly: 42 as a signed word is refused, as are two words, an empty body
  // and no message at all.
  EXPECT_FALSE(role_in(answer([](auto& body) { put_i32(body, 42); })));
  EXPECT_FALSE(role_in(answer([](auto& body) { put_u32(body, 1), put_u32(body, 2); })));
  EXPECT_FALSE(role_in(answer([](auto&) {})));
  EXPECT_FALSE(role_in(Message()));
}

TEST(AtspiAnswers, StatesAreTwoWordsTheFirstHoldingTheLowStates) {
  const std::uint64_t states =
      states_in(u32_array({1u << ATSPI_STATE_SHOWING, 1u << (ATSPI_STATE_CHECKABLE - 32)}));
  EXPECT_TRUE(has_state(states, ATSPI_STATE_SHOWING));
  EXPECT_TRUE(has_state(states, ATSPI_STATE_CHECKABLE));
  EXPECT_FALSE(has_state(states, ATSPI_STATE_VISIBLE));
  // The bit for CHECKABLE sits in the second word. If the words were swapped or merged, it would
  // show up as this low state.
  EXPECT_FALSE(has_state(states, ATSPI_STATE_CHECKABLE - 32));
  // Shifting a 64-bit value by 64 is undefined in C++, so the limit has to be checked before the
  // shift.
  EXPECT_FALSE(has_state(~0ULL, 64)) << "no state past the second word";
  // 1 is the low word and 2 the high one: 1 + 2 × 2^32 = 0x200000001.
  EXPECT_EQ(states_in(u32_array({1, 2, 4})), 0x200000001ULL) << "a third word is ignored";
  EXPECT_EQ(states_in(u32_array({})), 0u);
  EXPECT_EQ(states_in(u32_array({1, 2}, "i")), 0u) << "signed words are not a state set";
  EXPECT_EQ(states_in(Message()), 0u);
}

TEST(AtspiAnswers, ChildrenInOrderUpToTheMostAndNoneForANullObject) {
  const auto two = children_in(children({"/a/1", "/a/2"}), 10);
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].bus_name, ":1.7");
  EXPECT_EQ((*two)[0].path, "/a/1");
  EXPECT_EQ((*two)[1].path, "/a/2");

  // Reaching the limit isn't a failure: the list is cut to the first child.
  const auto first = children_in(children({"/a/1", "/a/2"}), 1);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].path, "/a/1");

  // An object without children gives an empty list, which is different from the missing value for
  // an unusable answer.
  EXPECT_TRUE(children_in(children({}), 10).has_value());
  // One null object spoils the whole answer, even with a good child before it.
  EXPECT_FALSE(children_in(children({"/a/1", ATSPI_DBUS_PATH_NULL}), 10));
  EXPECT_FALSE(children_in(children({"/a/1"}, "s"), 10)) << "a path given as a string";
  // These break the D-Bus rules for names in turn: empty, without a dot and with spaces, with an
  // empty part, and with a part that starts with a digit. The last is allowed only in unique names
  // such as ":1.7".
  for (const char* bus_name : {"", "not a name", "a..b", "1a.b"}) {
    EXPECT_FALSE(children_in(children({"/a/1"}, "o", bus_name), 10)) << '"' << bus_name << '"';
  }
  EXPECT_TRUE(children_in(children({"/a/1"}, "o", "org.example.App"), 10));
  EXPECT_FALSE(children_in(u32_array({1}), 10));
  EXPECT_FALSE(children_in(Message(), 10));
}

TEST(AtspiAnswers, NoCallIsMadeForAMalformedNameOrPath) {
  // Building a message needs no connection, so null will do here. The names are checked beforehand
  // because libdbus treats a malformed one as a programming error and may end the process.
  EXPECT_TRUE(method_call({nullptr, ":1.7", "/a/1"}, kAccessibleInterface, "GetRole"));
  EXPECT_FALSE(method_call({nullptr, "", "/a/1"}, kAccessibleInterface, "GetRole"));
  EXPECT_FALSE(method_call({nullptr, ":1.7", ""}, kAccessibleInterface, "GetRole"));
  EXPECT_FALSE(method_call({nullptr, ":1.7", "a/1"}, kAccessibleInterface, "GetRole"));
  EXPECT_FALSE(name_call({nullptr, "not a name", "/a/1"}));
  // Two slashes in a row leave an empty part, which an object path may not have.
  EXPECT_FALSE(extents_call({nullptr, ":1.7", "/a//1"}));
}

TEST(AtspiAnswers, NameIsAStringInAVariant) {
  EXPECT_EQ(name_in(variant(DBUS_TYPE_STRING, [](auto& value) { put_string(value, "Save"); })),
            "Save");
  // An empty name is still an answer and must not be confused with a missing one.
  EXPECT_EQ(name_in(variant(DBUS_TYPE_STRING, [](auto& value) { put_string(value, ""); })), "");
  EXPECT_FALSE(name_in(variant(DBUS_TYPE_INT32, [](auto& value) { put_i32(value, 1); })));
  EXPECT_FALSE(name_in(answer([](auto& body) { put_string(body, "Save"); })))
      << "a bare string is not the property's answer";
  EXPECT_FALSE(name_in(Message()));
}

TEST(AtspiAnswers, RectangleFromCornerAndSizeWithoutOverflow) {
  const auto got = rect_in(rect({10, 20, 30, 40}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->left, 10);
  // The answer holds a corner and a size, so the far edges are sums: 10 + 30 = 40 and 20 + 40 =
  // 60.
  EXPECT_EQ(got->top, 20);
  EXPECT_EQ(got->right, 40);
  EXPECT_EQ(got->bottom, 60);
  const auto far = rect_in(rect({INT_MAX, INT_MAX, INT_MAX, INT_MAX}));
  ASSERT_TRUE(far.has_value());
  // The sum is 4,294,967,294, too large for 32 bits, so it must be added in 64.
  EXPECT_EQ(far->right, 2 * static_cast<std::int64_t>(INT_MAX));
  EXPECT_FALSE(rect_in(rect({1, 2, 3})));
  EXPECT_FALSE(rect_in(rect({1, 2, 3, 4, 5})));
  EXPECT_FALSE(rect_in(Message()));
}

TEST(PipelinedCallsTest, ACallWithoutAConnectionOrAMessageFailsWithoutBeingSent) {
  PipelinedCalls calls(1000);
  const auto no_connection =
      calls.add(nullptr, method_call({nullptr, ":1.7", "/a/1"}, kAccessibleInterface, "GetRole"));
  const auto no_message = calls.add(nullptr, Message());
  // add returns something to take even for a call that couldn't be sent, so the caller handles
  // that like any other failed call. Results may be taken in a different order from the adds.
  EXPECT_EQ(calls.take(no_message), nullptr);
  EXPECT_EQ(calls.take(no_connection), nullptr);
}

// Every reader on whatever libdbus accepts of damaged and cut answers.
void read_all(const Message& message) {
  (void)role_in(message);
  (void)states_in(message);
  (void)children_in(message, 100);
  (void)name_in(message);
  (void)rect_in(message);
}

TEST(AtspiAnswers, DamagedAndTruncatedAnswersAreReadWithoutHarm) {
  const std::vector<Message> answers = [] {
    std::vector<Message> all;
    all.push_back(answer([](auto& body) { put_u32(body, ATSPI_ROLE_LABEL); }));
    all.push_back(u32_array({0x7fffffff, 3}));
    all.push_back(children({"/a/1", "/a/2", "/a/3"}));
    all.push_back(variant(DBUS_TYPE_STRING, [](auto& value) { put_string(value, "Save as"); }));
    all.push_back(rect({1, 2, 3, 4}));
    return all;
  }();
  // A fixed seed, so a failing run can be repeated with the same damage.
  std::mt19937 random(7);
  for (const Message& original : answers) {
    char* raw = nullptr;
    int length = 0;
    ASSERT_TRUE(dbus_message_marshal(original.get(), &raw, &length));
    // libdbus allocated the buffer, so the bytes are copied and it is given back with dbus_free.
    const std::string bytes(raw, static_cast<std::size_t>(length));
    dbus_free(raw);
    // Starts at no bytes and ends with the whole message. Each shorter cut gives a null message,
    // which the readers must accept as well.
    for (int cut = 0; cut <= length; ++cut) {
      Message read(dbus_message_demarshal(bytes.data(), cut, nullptr));
      EXPECT_EQ(read != nullptr, cut == length) << "libdbus takes the whole answer only";
      read_all(read);
    }
    for (int trial = 0; trial < 2000; ++trial) {
      std::string damaged = bytes;
      // Replaces one to four bytes at random places. Some results are still valid messages with
      // odd contents, others are refused and come back null; either way the readers only have to
      // get through, so their results aren't compared.
      for (int flips = 1 + static_cast<int>(random() % 4); flips > 0; --flips) {
        damaged[random() % damaged.size()] = static_cast<char>(random());
      }
      read_all(Message(
          dbus_message_demarshal(damaged.data(), static_cast<int>(damaged.size()), nullptr)));
    }
  }
}

}  // namespace
}  // namespace pelko::core::linux_backend
