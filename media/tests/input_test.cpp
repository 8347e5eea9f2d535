#include "pelko/media/input.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pelko/base/log.hpp"
#include "pelko/media/fakes/fake_platform.hpp"

namespace pelko::media {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kInt32Min = std::numeric_limits<std::int32_t>::min();

const OsFault kDenied{0x80070005, "Access is denied."};
const OsFault kBusy{0x800700AA, "The requested resource is in use."};

// The input desktop differs from the thread's, so a short send is retried there.
void put_input_on_secure_desktop(FakePlatform& fake) {
  fake.desktops.input_name = u"Winlogon";
  fake.desktops.thread_name = u"Default";
}

InputRecord key(std::uint16_t scan, std::uint32_t flags, std::uint16_t virtual_key = 0) {
  return KeyboardInput{virtual_key, scan, flags};
}

InputRecord mouse(std::int32_t data, std::uint32_t flags, std::int32_t dx = 0,
                  std::int32_t dy = 0) {
  return MouseInput{dx, dy, data, flags};
}

Display display_at(std::int32_t left, std::int32_t top, std::uint32_t width, std::uint32_t height) {
  return Display{"Display 1", 1, width, height, 1.0f, left, top, true};
}

struct MoveCase {
  const char* name;
  Display display;
  VirtualScreen screen;
  float x, y;
  std::int32_t dx, dy;
};

TEST(InjectMouseMove, PointsBecomeAbsoluteCoordinatesOverTheVirtualScreen) {
  const Display full_hd = display_at(0, 0, 1920, 1080);
  const VirtualScreen one{0, 0, 1920, 1080};
  const MoveCase cases[] = {
      {"top left", full_hd, one, 0.0f, 0.0f, 0, 0},
      {"x = 1, y = 1: the last pixel, not past it", full_hd, one, 1.0f, 1.0f, 65502, 65476},
      {"half of a display at the left of a wider screen",
       full_hd,
       {0, 0, 3840, 1080},
       0.5f,
       0.0f,
       16384,
       0},
      {"display left of the primary: left edge",
       display_at(-1920, 0, 1920, 1080),
       {-1920, 0, 3840, 1080},
       0.0f,
       0.0f,
       0,
       0},
      {"display left of the primary: right edge",
       display_at(-1920, 0, 1920, 1080),
       {-1920, 0, 3840, 1080},
       1.0f,
       0.0f,
       32751,
       0},
      {"beyond 1 is 1, below 0 is 0", full_hd, one, 1.7f, -0.3f, 65502, 0},
      {"NaN is 0", full_hd, one, kNaN, kNaN, 0, 0},
      {"infinities go to the edges", full_hd, one, kInf, -kInf, 65502, 0},
      {"a display past the virtual screen is clamped to it", display_at(1920, 0, 1920, 1080), one,
       0.5f, 0.5f, 65502, 32768},
      {"virtual screen narrower than 2 counts as 1", full_hd, {0, 0, 0, -5}, 0.5f, 0.5f, 0, 0},
      {"display of size 0", display_at(0, 0, 0, 0), one, 1.0f, 1.0f, 0, 0},
      {"the widest display: x = 1 is its last pixel, not 2^32", display_at(0, 0, 0xFFFFFFFF, 1080),
       one, 1.0f, 0.0f, 65502, 0},
  };
  for (const auto& c : cases) {
    FakePlatform fake;
    fake.input.screen = c.screen;
    SendInputInjector injector(fake.platform());
    ASSERT_TRUE(injector.inject_mouse_move(c.display, c.x, c.y).has_value()) << c.name;
    EXPECT_EQ(fake.input.inserted,
              std::vector<InputRecord>{
                  mouse(0, kMouseMove | kMouseVirtualDesk | kMouseAbsolute, c.dx, c.dy)})
        << c.name;
    EXPECT_EQ(std::get<MouseInput>(fake.input.inserted.at(0)).flags, 0xC001u);
  }
}

TEST(InjectMouseMove, RunsPerMonitorAwareAndRestoresTheThread) {
  FakePlatform fake;
  SendInputInjector injector(fake.platform());
  ASSERT_TRUE(injector.inject_mouse_move(display_at(0, 0, 1920, 1080), 0.5f, 0.5f).has_value());
  EXPECT_EQ(fake.input.aware_at_send, std::vector<bool>{true});
  EXPECT_EQ(fake.dpi.current, DpiContext{0x11});
  EXPECT_EQ(fake.dpi.restored, std::vector<DpiContext>{0x11});
}

struct ButtonCase {
  const char* name;
  std::uint8_t button;
  bool pressed;
  bool swapped;
  std::uint32_t flags;
  std::int32_t data;
};

TEST(InjectMouseButton, ButtonsMapToTheirFlagsHonouringSwappedButtons) {
  const ButtonCase cases[] = {
      {"primary down", kButtonPrimary, true, false, kMouseLeftDown, 0},
      {"primary up", kButtonPrimary, false, false, kMouseLeftUp, 0},
      {"secondary down", kButtonSecondary, true, false, kMouseRightDown, 0},
      {"secondary up", kButtonSecondary, false, false, kMouseRightUp, 0},
      {"primary down, swapped", kButtonPrimary, true, true, kMouseRightDown, 0},
      {"primary up, swapped", kButtonPrimary, false, true, kMouseRightUp, 0},
      {"secondary down, swapped", kButtonSecondary, true, true, kMouseLeftDown, 0},
      {"middle down", kButtonMiddle, true, true, kMouseMiddleDown, 0},
      {"middle up", kButtonMiddle, false, false, kMouseMiddleUp, 0},
      {"X1 down", kButtonX1, true, false, kMouseXDown, kXButton1},
      {"X2 up", kButtonX2, false, false, kMouseXUp, kXButton2},
  };
  for (const auto& c : cases) {
    FakePlatform fake;
    fake.input.swapped = c.swapped;
    SendInputInjector injector(fake.platform());
    ASSERT_TRUE(injector.inject_mouse_button(c.button, c.pressed).has_value()) << c.name;
    EXPECT_EQ(fake.input.inserted, std::vector<InputRecord>{mouse(c.data, c.flags)}) << c.name;
  }
}

TEST(InjectMouseButton, HeldButtonsFollowPressesAndReleases) {
  FakePlatform fake;
  SendInputInjector injector(fake.platform());
  ASSERT_TRUE(injector.inject_mouse_button(kButtonPrimary, true).has_value());
  ASSERT_TRUE(injector.inject_mouse_button(kButtonMiddle, true).has_value());
  ASSERT_TRUE(injector.inject_mouse_button(kButtonPrimary, true).has_value());
  EXPECT_EQ(injector.held_buttons(), (std::vector<std::uint8_t>{kButtonMiddle, kButtonPrimary}));
  ASSERT_TRUE(injector.inject_mouse_button(kButtonMiddle, false).has_value());
  EXPECT_EQ(injector.held_buttons(), std::vector<std::uint8_t>{kButtonPrimary});
  // Releasing a button that is not held still sends the release.
  ASSERT_TRUE(injector.inject_mouse_button(kButtonX1, false).has_value());
  EXPECT_EQ(fake.input.inserted.size(), 5u);
}

TEST(InjectMouseButton, FailuresLeaveTheHeldButtonsAsTheyWere) {
  FakePlatform fake;
  SendInputInjector injector(fake.platform());
  ASSERT_TRUE(injector.inject_mouse_button(kButtonPrimary, true).has_value());
  fake.input.refuse_at(1, kDenied);
  const auto refused = injector.inject_mouse_button(kButtonSecondary, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "SendInput: Access is denied. (0x80070005)");
  EXPECT_EQ(injector.held_buttons(), std::vector<std::uint8_t>{kButtonPrimary});

  const auto unknown = injector.inject_mouse_button(5, true);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), MediaError::Kind::NotSupported);
  EXPECT_EQ(injector.held_buttons(), std::vector<std::uint8_t>{kButtonPrimary});
  EXPECT_EQ(fake.input.inserted.size(), 1u);
}

struct ScrollCase {
  const char* name;
  std::vector<std::pair<float, float>> turns;  // (dx, dy), in order
  std::vector<InputRecord> sent;               // by all turns together
  float remainder_x, remainder_y;              // after the last turn
};

TEST(InjectScroll, WheelAmountsCarryTheirRemaindersInSinglePrecision) {
  const ScrollCase cases[] = {
      {"two half steps: nothing, then one unit",
       {{0.0f, -0.5f}, {0.0f, -0.5f}},
       {mouse(1, kMouseWheel)},
       0.0f,
       0.2f},
      {"one phone step forward: one notch, an f32 excess left over",
       {{0.0f, -100.0f}},
       {mouse(120, kMouseWheel)},
       0.0f,
       7.62939453125e-06f},
      {"one phone step backward",
       {{0.0f, 100.0f}},
       {mouse(-120, kMouseWheel)},
       0.0f,
       -7.62939453125e-06f},
      {"within 0.001 of a whole number: rounded",
       {{0.0f, -119.9996f / 1.2f}},
       {mouse(120, kMouseWheel)},
       0.0f,
       -0.000396728515625f},
      {"negative parts truncate toward zero",
       {{0.0f, 0.5f}, {0.0f, 0.5f}},
       {mouse(-1, kMouseWheel)},
       0.0f,
       -0.2f},
      {"horizontal after vertical",
       {{100.0f, -100.0f}},
       {mouse(120, kMouseWheel), mouse(120, kMouseHWheel)},
       7.62939453125e-06f,
       7.62939453125e-06f},
      {"horizontal to the left", {{-1.0f, 0.0f}}, {mouse(-1, kMouseHWheel)}, -0.2f, 0.0f},
      {"no movement sends nothing", {{0.0f, 0.0f}}, {}, 0.0f, 0.0f},
      {"NaN and infinities count as 0", {{kNaN, kInf}, {-kInf, kNaN}}, {}, 0.0f, 0.0f},
      {"a huge amount saturates and carries nothing",
       {{1e30f, -1e30f}},
       {mouse(kInt32Max, kMouseWheel), mouse(kInt32Max, kMouseHWheel)},
       0.0f,
       0.0f},
      {"an amount of exactly 2^31 saturates to the largest",
       {{0.0f, -1789569664.0f}},  // × 1.2 rounds to 2^31 in single precision
       {mouse(kInt32Max, kMouseWheel)},
       0.0f,
       0.0f},
      {"an amount that overflows to infinity saturates",
       {{-3e38f, 3e38f}, {0.0f, -0.5f}},
       {mouse(kInt32Min, kMouseWheel), mouse(kInt32Min, kMouseHWheel)},
       0.0f,
       0.6f},
  };
  for (const auto& c : cases) {
    FakePlatform fake;
    SendInputInjector injector(fake.platform());
    for (const auto& [dx, dy] : c.turns) {
      ASSERT_TRUE(injector.inject_scroll(dx, dy).has_value()) << c.name;
    }
    EXPECT_EQ(fake.input.inserted, c.sent) << c.name;
    EXPECT_NEAR(injector.scroll_remainder_x(), c.remainder_x, 1e-6f) << c.name;
    EXPECT_NEAR(injector.scroll_remainder_y(), c.remainder_y, 1e-6f) << c.name;
  }
}

TEST(InjectScroll, OneTurnIsOneBatchAndRemaindersAreKeptWhenSendingFails) {
  FakePlatform fake;
  SendInputInjector injector(fake.platform());
  ASSERT_TRUE(injector.inject_scroll(1.0f, 1.0f).has_value());
  EXPECT_EQ(fake.input.batches, std::vector<std::size_t>{2});

  SendInputInjector refused(fake.platform());
  fake.input.refuse_at(fake.input.inserted.size(), kDenied);
  const auto failed = refused.inject_scroll(0.0f, -1.5f);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "SendInput: Access is denied. (0x80070005)");
  EXPECT_NEAR(refused.scroll_remainder_y(), 0.8f, 1e-6f);
}

struct KeyCase {
  const char* code;
  bool pressed;
  InputRecord sent;
};

TEST(InjectKey, KeysAreSentByScanCodeOrVirtualKey) {
  const KeyCase cases[] = {
      {"KeyA", true, key(0x1E, kKeyScanCode)},
      {"KeyA", false, key(0x1E, kKeyScanCode | kKeyUp)},
      {"ArrowUp", true, key(0x48, kKeyScanCode | kKeyExtended)},
      {"MetaLeft", false, key(0x5B, kKeyScanCode | kKeyExtended | kKeyUp)},
      {"OSLeft", true, key(0x5B, kKeyScanCode | kKeyExtended)},
      {"NumLock", true, key(0x45, kKeyExtended, 0x90)},
      {"Pause", false, key(0x45, kKeyUp, 0x13)},
  };
  for (const auto& c : cases) {
    FakePlatform fake;
    SendInputInjector injector(fake.platform());
    ASSERT_TRUE(injector.inject_key(c.code, c.pressed).has_value()) << c.code;
    EXPECT_EQ(fake.input.inserted, std::vector<InputRecord>{c.sent}) << c.code;
  }
}

TEST(InjectKey, HeldKeysKeepOneEntryPerKeyInPressingOrder) {
  FakePlatform fake;
  SendInputInjector injector(fake.platform());
  const KeyValue shift = *key_code_lookup("ShiftLeft");
  const KeyValue meta = *key_code_lookup("MetaLeft");
  ASSERT_TRUE(injector.inject_key("ShiftLeft", true).has_value());
  ASSERT_TRUE(injector.inject_key("MetaLeft", true).has_value());
  ASSERT_TRUE(injector.inject_key("ShiftLeft", true).has_value());
  ASSERT_TRUE(injector.inject_key("OSLeft", true).has_value());  // the same key as MetaLeft
  EXPECT_EQ(injector.held_keys(), (std::vector<KeyValue>{shift, meta}));
  ASSERT_TRUE(injector.inject_key("ShiftLeft", false).has_value());
  EXPECT_EQ(injector.held_keys(), std::vector<KeyValue>{meta});

  fake.input.refuse_at(fake.input.inserted.size(), kDenied);
  EXPECT_FALSE(injector.inject_key("MetaLeft", false).has_value());
  EXPECT_EQ(injector.held_keys(), std::vector<KeyValue>{meta});
}

TEST(InjectKey, UnknownNamesAreLoggedAndSendNothing) {
  base::LogCapture log;
  FakePlatform fake;
  SendInputInjector injector(fake.platform());
  for (const char* name : {"Fn", "keya", "", "Key A"}) {
    EXPECT_TRUE(injector.inject_key(name, true).has_value()) << name;
  }
  EXPECT_TRUE(fake.input.batches.empty());
  EXPECT_TRUE(injector.held_keys().empty());
  const auto records = log.records("media::windows::input");
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].level, spdlog::level::debug);
  EXPECT_EQ(records[0].text, "unknown key code Fn");
  EXPECT_EQ(records[2].text, "unknown key code ");
}

std::vector<InputRecord> unicode(std::initializer_list<std::uint16_t> units) {
  std::vector<InputRecord> inputs;
  for (auto unit : units) {
    inputs.push_back(key(unit, kKeyUnicode));
    inputs.push_back(key(unit, kKeyUnicode | kKeyUp));
  }
  return inputs;
}

std::vector<InputRecord> scan(std::uint16_t code) {
  return {key(code, kKeyScanCode), key(code, kKeyScanCode | kKeyUp)};
}

std::vector<InputRecord> joined(std::initializer_list<std::vector<InputRecord>> parts) {
  std::vector<InputRecord> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

struct TextCase {
  const char* name;
  std::string text;
  std::vector<InputRecord> sent;
};

TEST(InjectText, CharactersBecomeUnicodeKeystrokesWithTabAndLineBreaksAsKeys) {
  const auto enter = scan(0x1C);
  const TextCase cases[] = {
      {"CR LF, CR and LF each type one Enter", "a\r\nb\rc\n",
       joined({unicode({'a'}), enter, unicode({'b'}), enter, unicode({'c'}), enter})},
      {"LF CR is two line breaks", "\n\r", joined({enter, enter})},
      {"tab", "x\ty", joined({unicode({'x'}), scan(0x0F), unicode({'y'})})},
      {"two-byte and three-byte characters", "\xC3\xA9\xE2\x82\xAC", unicode({0xE9, 0x20AC})},
      {"above U+FFFF: both surrogates, high first", "\xF0\x9F\x98\x80", unicode({0xD83D, 0xDE00})},
      {"malformed bytes type U+FFFD", "\xFFz\xE2\x82", unicode({0xFFFD, 'z', 0xFFFD})},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    FakePlatform fake;
    SendInputInjector injector(fake.platform());
    ASSERT_TRUE(injector.inject_text(c.text).has_value()) << c.name;
    EXPECT_EQ(fake.input.inserted, c.sent) << c.name;
  }
}

TEST(InjectText, LongTextGoesInBatchesOf256AndLeavesHeldKeysAlone) {
  FakePlatform fake;
  SendInputInjector injector(fake.platform());
  ASSERT_TRUE(injector.inject_key("ShiftLeft", true).has_value());
  fake.input.batches.clear();
  ASSERT_TRUE(injector.inject_text(std::string(300, 'q')).has_value());
  EXPECT_EQ(fake.input.batches, (std::vector<std::size_t>{256, 256, 88}));
  EXPECT_EQ(fake.input.inserted.size(), 601u);
  EXPECT_EQ(injector.held_keys().size(), 1u);
}

struct BatchFailureCase {
  const char* name;
  bool secure_desktop;  // the input desktop differs from the thread's
  int refusals;         // calls refused at record 300
  bool succeeds;
  std::vector<std::size_t> batches;
  std::size_t inserted;
  const char* error;
};

TEST(InjectText, AShortBatchIsResentOnTheInputDesktopOnce) {
  const BatchFailureCase cases[] = {
      {"no other desktop: the first batch to fall short ends the typing",
       false,
       1,
       false,
       {256, 256},
       300,
       "SendInput: Access is denied. (0x80070005)"},
      {"switched and resent: everything goes in", true, 1, true, {256, 256, 212, 88}, 600, ""},
      {"switched, resent and short again: the resend's error",
       true,
       2,
       false,
       {256, 256, 212},
       300,
       "SendInput: The requested resource is in use. (0x800700AA)"},
  };
  for (const auto& c : cases) {
    FakePlatform fake;
    if (c.secure_desktop) put_input_on_secure_desktop(fake);
    fake.input.refuse_at(300, kDenied);
    if (c.refusals > 1) fake.input.refuse_at(300, kBusy);
    SendInputInjector injector(fake.platform());
    const auto typed = injector.inject_text(std::string(300, 'q'));
    EXPECT_EQ(typed.has_value(), c.succeeds) << c.name;
    if (!typed) {
      EXPECT_EQ(typed.error().text(), c.error) << c.name;
    }
    EXPECT_EQ(fake.input.batches, c.batches) << c.name;
    EXPECT_EQ(fake.input.inserted.size(), c.inserted) << c.name;
    EXPECT_EQ(fake.desktops.switched_to.size(), c.secure_desktop ? 1u : 0u) << c.name;
  }
}

TEST(InjectReleaseAll, KeysGoUpLastPressedFirstThenButtonsInPressingOrder) {
  FakePlatform fake;
  SendInputInjector injector(fake.platform());
  ASSERT_TRUE(injector.inject_key("ShiftLeft", true).has_value());
  ASSERT_TRUE(injector.inject_key("KeyA", true).has_value());
  ASSERT_TRUE(injector.inject_mouse_button(kButtonMiddle, true).has_value());
  ASSERT_TRUE(injector.inject_mouse_button(kButtonPrimary, true).has_value());
  ASSERT_TRUE(injector.inject_scroll(0.0f, -0.5f).has_value());
  fake.input.inserted.clear();
  fake.input.batches.clear();

  ASSERT_TRUE(injector.inject_release_all().has_value());
  EXPECT_EQ(
      fake.input.inserted,
      (std::vector<InputRecord>{key(0x1E, kKeyScanCode | kKeyUp), key(0x2A, kKeyScanCode | kKeyUp),
                                mouse(0, kMouseMiddleUp), mouse(0, kMouseLeftUp)}));
  EXPECT_EQ(fake.input.batches, (std::vector<std::size_t>{2, 1, 1}));
  EXPECT_TRUE(injector.held_keys().empty());
  EXPECT_TRUE(injector.held_buttons().empty());
  EXPECT_EQ(injector.scroll_remainder_y(), 0.0f);

  // Nothing held: nothing sent.
  fake.input.batches.clear();
  ASSERT_TRUE(injector.inject_release_all().has_value());
  EXPECT_TRUE(fake.input.batches.empty());
}

struct ReleaseFailureCase {
  const char* name;
  bool secure_desktop;
  std::vector<std::size_t> refused;  // records refused, counted from the first release
  std::vector<std::string> held_keys;
  std::vector<std::uint8_t> held_buttons;
};

TEST(InjectReleaseAll, WhatDidNotGoUpStaysHeld) {
  // Pressed: ShiftLeft, ControlLeft, KeyA; buttons middle, primary, secondary. Releases in order:
  // KeyA, ControlLeft, ShiftLeft, then middle, primary, secondary.
  const std::vector<std::uint8_t> all_buttons{kButtonMiddle, kButtonPrimary, kButtonSecondary};
  const ReleaseFailureCase cases[] = {
      {"first key release refused", false, {0}, {"ShiftLeft", "ControlLeft", "KeyA"}, all_buttons},
      {"second key release refused", false, {1}, {"ShiftLeft", "ControlLeft"}, all_buttons},
      {"resend on the input desktop refused one further", true, {1, 2}, {"ShiftLeft"}, all_buttons},
      {"first button release refused", false, {3}, {}, all_buttons},
      {"second button release refused", false, {4}, {}, {kButtonPrimary, kButtonSecondary}},
      {"last button release refused", false, {5}, {}, {kButtonSecondary}},
  };
  for (const auto& c : cases) {
    FakePlatform fake;
    SendInputInjector injector(fake.platform());
    for (const char* name : {"ShiftLeft", "ControlLeft", "KeyA"}) {
      ASSERT_TRUE(injector.inject_key(name, true).has_value());
    }
    for (auto button : all_buttons) ASSERT_TRUE(injector.inject_mouse_button(button, true));
    ASSERT_TRUE(injector.inject_scroll(0.0f, -0.5f).has_value());
    if (c.secure_desktop) put_input_on_secure_desktop(fake);
    const std::size_t before = fake.input.inserted.size();
    for (std::size_t record : c.refused) fake.input.refuse_at(before + record, kDenied);

    const auto released = injector.inject_release_all();
    ASSERT_FALSE(released.has_value()) << c.name;
    EXPECT_EQ(released.error().text(), "SendInput: Access is denied. (0x80070005)") << c.name;
    std::vector<KeyValue> keys;
    for (const auto& name : c.held_keys) keys.push_back(*key_code_lookup(name));
    EXPECT_EQ(injector.held_keys(), keys) << c.name;
    EXPECT_EQ(injector.held_buttons(), c.held_buttons) << c.name;
    EXPECT_EQ(injector.scroll_remainder_y(), 0.0f) << c.name;
  }
}

TEST(InjectReleaseAll, AFailedKeyReleaseReleasesNoButton) {
  FakePlatform fake;
  SendInputInjector injector(fake.platform());
  ASSERT_TRUE(injector.inject_key("KeyZ", true).has_value());
  ASSERT_TRUE(injector.inject_mouse_button(kButtonPrimary, true).has_value());
  fake.input.refuse_at(2, kDenied);
  fake.input.batches.clear();
  EXPECT_FALSE(injector.inject_release_all().has_value());
  EXPECT_EQ(fake.input.batches, std::vector<std::size_t>{1});

  // The next release-all lets go of both.
  ASSERT_TRUE(injector.inject_release_all().has_value());
  EXPECT_TRUE(injector.held_keys().empty());
  EXPECT_TRUE(injector.held_buttons().empty());
  EXPECT_EQ(fake.input.inserted.back(), mouse(0, kMouseLeftUp));
}

struct CtrlAltDelCase {
  const char* name;
  bool local_system;
  std::optional<std::uint32_t> policy;
  std::expected<bool, OsFault> loaded;
  const char* error;  // empty: raised
};

TEST(InjectCtrlAltDel, OnlyAServiceOfTheSystemAccountAllowedByPolicyRaisesIt) {
  const char* needs_service =
      "not supported on this system: Ctrl+Alt+Del needs the Telorin service (running as SYSTEM)";
  const char* blocked =
      "not supported on this system: Ctrl+Alt+Del is blocked by the SoftwareSASGeneration policy "
      "(set it to 1 for services)";
  const CtrlAltDelCase cases[] = {
      {"a normal user process", false, 1, true, needs_service},
      {"no policy", true, std::nullopt, true, blocked},
      {"policy 0", true, 0, true, blocked},
      {"policy 2 (programs only)", true, 2, true, blocked},
      {"policy 5", true, 5, true, blocked},
      {"library missing", true, 1,
       std::unexpected(OsFault{0x8007007E, "The specified module could not be found.\r\n"}),
       "sas.dll: The specified module could not be found. (0x8007007E)"},
      {"entry point missing", true, 3, false,
       "not supported on this system: SendSAS not available on this Windows edition"},
      {"policy 1", true, 1, true, ""},
      {"policy 3", true, 3, true, ""},
  };
  for (const auto& c : cases) {
    FakePlatform fake;
    fake.ctrl_alt_del.local_system = c.local_system;
    fake.ctrl_alt_del.policy = c.policy;
    fake.ctrl_alt_del.loaded = c.loaded;
    SendInputInjector injector(fake.platform());
    const auto raised = injector.inject_ctrl_alt_del();
    if (*c.error == '\0') {
      EXPECT_TRUE(raised.has_value()) << c.name;
      EXPECT_EQ(fake.ctrl_alt_del.raised, std::vector<bool>{false}) << c.name;
    } else {
      ASSERT_FALSE(raised.has_value()) << c.name;
      EXPECT_EQ(raised.error().text(), c.error) << c.name;
      EXPECT_TRUE(fake.ctrl_alt_del.raised.empty()) << c.name;
    }
  }
}

// What the phone service does for a tap, a scroll, a key chord and typed text, through the
// injector interface.
TEST(SendInputInjector, DrivesThePhoneServicesActionsThroughTheInterface) {
  FakePlatform fake;
  fake.input.screen = {0, 0, 1920, 1080};
  SendInputInjector concrete(fake.platform());
  Injector& injector = concrete;
  const Display screen = display_at(0, 0, 1920, 1080);

  ASSERT_TRUE(injector.inject_mouse_move(screen, 0.5f, 0.5f).has_value());
  ASSERT_TRUE(injector.inject_mouse_button(kButtonPrimary, true).has_value());
  ASSERT_TRUE(injector.inject_mouse_button(kButtonPrimary, false).has_value());
  ASSERT_TRUE(injector.inject_release_all().has_value());

  ASSERT_TRUE(injector.inject_mouse_move(screen, 0.5f, 0.5f).has_value());
  ASSERT_TRUE(injector.inject_scroll(0.0f, 3 * -100.0f).has_value());
  ASSERT_TRUE(injector.inject_release_all().has_value());

  for (const char* k : {"ControlLeft", "KeyC"}) ASSERT_TRUE(injector.inject_key(k, true));
  for (const char* k : {"KeyC", "ControlLeft"}) ASSERT_TRUE(injector.inject_key(k, false));
  ASSERT_TRUE(injector.inject_release_all().has_value());

  ASSERT_TRUE(injector.inject_text("hi\n").has_value());
  ASSERT_TRUE(injector.inject_release_all().has_value());

  const InputRecord centre = mouse(0, 0xC001, 32768, 32768);
  EXPECT_EQ(fake.input.inserted,
            joined({{centre, mouse(0, kMouseLeftDown), mouse(0, kMouseLeftUp)},
                    {centre, mouse(360, kMouseWheel)},
                    {key(0x1D, kKeyScanCode), key(0x2E, kKeyScanCode),
                     key(0x2E, kKeyScanCode | kKeyUp), key(0x1D, kKeyScanCode | kKeyUp)},
                    unicode({'h', 'i'}),
                    scan(0x1C)}));
  EXPECT_TRUE(concrete.held_keys().empty());
  EXPECT_TRUE(concrete.held_buttons().empty());
}

}  // namespace
}  // namespace pelko::media
