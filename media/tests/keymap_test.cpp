#include "pelko/media/keymap.hpp"

#include <gtest/gtest.h>

namespace pelko::media {
namespace {

TEST(KeyMap, NamesGiveTheirKeys) {
  const std::pair<const char*, KeyValue> cases[] = {
      {"KeyA", ScanCode{0x1E}},          {"ArrowUp", ScanCode{0xE048}},
      {"Escape", ScanCode{0x01}},        {"Digit0", ScanCode{0x0B}},
      {"Backquote", ScanCode{0x29}},     {"F10", ScanCode{0x44}},
      {"F11", ScanCode{0x57}},           {"F13", ScanCode{0x64}},
      {"F23", ScanCode{0x6E}},           {"F24", ScanCode{0x76}},
      {"NumpadComma", ScanCode{0x7E}},   {"NumpadEnter", ScanCode{0xE01C}},
      {"PrintScreen", ScanCode{0xE037}}, {"MetaLeft", ScanCode{0xE05B}},
      {"MediaSelect", ScanCode{0xE06D}}, {"NumLock", VirtualKey{0x90, 0xE045}},
      {"Pause", VirtualKey{0x13, 0x45}},
  };
  for (const auto& [name, value] : cases) {
    EXPECT_EQ(key_code_lookup(name), value) << name;
  }
}

TEST(KeyMap, AliasesTakeTheirTargetsValues) {
  const std::pair<const char*, const char*> aliases[] = {{"OSLeft", "MetaLeft"},
                                                         {"OSRight", "MetaRight"},
                                                         {"VolumeMute", "AudioVolumeMute"},
                                                         {"VolumeDown", "AudioVolumeDown"},
                                                         {"VolumeUp", "AudioVolumeUp"}};
  for (const auto& [alias, target] : aliases) {
    ASSERT_TRUE(key_code_lookup(target)) << target;
    EXPECT_EQ(key_code_lookup(alias), key_code_lookup(target)) << alias;
  }
  EXPECT_EQ(key_code_lookup("OSLeft"), KeyValue{ScanCode{0xE05B}});
}

TEST(KeyMap, UnknownOrMisspelledNamesAreNotFound) {
  for (const char* name :
       {"Fn", "FnLock", "keya", "KEYA", "arrowup", "", " KeyA", "KeyA ", "Key", "F25", "Meta"}) {
    EXPECT_FALSE(key_code_lookup(name)) << '"' << name << '"';
  }
}

TEST(KeyMap, HoldsEveryNameAndAliasOnce) {
  EXPECT_EQ(key_map().size(), 152u);
  EXPECT_EQ(&key_map(), &key_map());
}

TEST(KeyMap, ScanCodesAreOneByteOrPrefixed) {
  for (const auto& [name, value] : key_map()) {
    const auto s = std::visit([](auto key) { return key.s; }, value);
    EXPECT_TRUE(s >= 0x01 && (s <= 0x7E || (s & 0xFF00) == 0xE000)) << name;
  }
}

}  // namespace
}  // namespace pelko::media
