/*
 * Drives the X11 display source and input sink against a private Xvfb server and checks the
 * outcome over a second connection, so the asserts read the server's own state and events. The
 * fixture shares one server across its tests but builds fresh backend objects for each, which is
 * why tests put back what they change on it, such as the button mapping or Caps Lock. The failure
 * tests build their own platform, one on a display name without a server and one on a server
 * stopped midway. The EDID and key code tests at the end need no server and check plain
 * conversions.
 */
#include <gtest/gtest.h>

// After gtest: Xlib defines macros (None, Bool, Status) that clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "need_server.hpp"
#include "pelko/media/display.hpp"
#include "pelko/media/input.hpp"
#include "x11/edid.hpp"
#include "x11/keycodes.hpp"
#include "x11/x11_platform.hpp"

namespace pelko::media::x11 {
namespace {

using x11test::XvfbServer;

// unique_ptr calls its deleter for non-null pointers only, so a failed XOpenDisplay never reaches
// XCloseDisplay.
struct XDisplayCloser {
  void operator()(::Display* d) const { XCloseDisplay(d); }
};
using XConnection = std::unique_ptr<::Display, XDisplayCloser>;

// The X11 backend on a private server, with a connection of the test's own to look at it.
class X11Backend : public ::testing::Test {
 protected:
  // The server outlives the single test: whatever a test leaves on it (properties, mappings, lock
  // state) is what the next one starts with.
  static void SetUpTestSuite() { server_ = new XvfbServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // On a missing server the macro returns from SetUp. GoogleTest then leaves out the test body
    // but still runs TearDown, with look_ null.
    PELKO_NEED_X_SERVER(*server_);
    look_.reset(XOpenDisplay(server_->name().c_str()));
    ASSERT_TRUE(look_);
    displays_ = std::make_unique<X11DisplaySource>(server_->name());
    input_ = std::make_unique<X11InputSink>(server_->name());
    platform_ = std::make_unique<MediaPlatform>(
        MediaPlatform{*displays_, *input_, desktops_, ctrl_alt_del_, dpi_, base::system_clock()});
  }

  void TearDown() override {
    // Removes the Xft.dpi a test may have set. Left in place, 144 dpi would give the scale test
    // 1.5 where it first expects 1.0.
    if (look_) {
      XDeleteProperty(look_.get(), DefaultRootWindow(look_.get()), XA_RESOURCE_MANAGER);
      XSync(look_.get(), False);
    }
  }

  ::Display* look() { return look_.get(); }

  // The server answers with 256 bits, one for each key code, lowest bit first. Key code 38 is bit
  // 6 of byte 4, and 50 is bit 2 of byte 6.
  bool key_down(int keycode) {
    char keys[32] = {};
    XQueryKeymap(look(), keys);
    return (keys[keycode / 8] >> (keycode % 8)) & 1;
  }

  // Asks the server with a round trip, so the answer is its current state in root window
  // coordinates. The mask holds buttons as well as modifiers, after the button mapping has been
  // applied.
  std::pair<int, int> pointer(unsigned* mask = nullptr) {
    Window root = None;
    Window child = None;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned m = 0;
    XQueryPointer(look(), DefaultRootWindow(look()), &root, &child, &x, &y, &wx, &wy, &m);
    if (mask) *mask = m;
    return {x, y};
  }

  // A window of the whole screen with the keyboard focus, reporting keys and buttons.
  Window focused_window() {
    const Window w =
        XCreateSimpleWindow(look(), DefaultRootWindow(look()), 0, 0, 1280, 1024, 0, 0, 0);
    XSelectInput(look(), w, KeyPressMask | ButtonPressMask);
    XMapWindow(look(), w);
    XSync(look(), False);
    // Comes after the mapping because focusing a window that is not viewable raises BadMatch, and
    // Xlib's default error handler ends the process.
    XSetInputFocus(look(), w, RevertToParent, CurrentTime);
    // Makes sure the focus is in force before the backend injects over its own connection; the
    // server keeps no order between requests of different clients that are still unsent.
    XSync(look(), False);
    return w;
  }

  // Key presses and button presses that reached the test's window, in order.
  struct Seen {
    std::vector<KeySym> keys;
    std::vector<unsigned> buttons;
  };
  // The round trip brings in the events the server has already sent, and the loop then empties the
  // queue without blocking. Tests also call this and drop the result, to clear earlier events
  // before the ones they want to compare.
  Seen seen_events() {
    XSync(look(), False);
    Seen seen;
    while (XPending(look()) > 0) {
      XEvent event;
      XNextEvent(look(), &event);
      // Xlib caches the keyboard map. Without the refresh, a key press that follows a change of
      // the map would be looked up in the old one and give the wrong symbol.
      if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
      if (event.type == KeyPress) {
        KeySym keysym = NoSymbol;
        char text[8];
        XLookupString(&event.xkey, text, sizeof text, &keysym, nullptr);
        // Modifiers are left out, so a capital typed with Shift shows up as one symbol.
        if (!IsModifierKey(keysym)) seen.keys.push_back(keysym);
      }
      if (event.type == ButtonPress) seen.buttons.push_back(event.xbutton.button);
    }
    return seen;
  }

  static XvfbServer* server_;
  XConnection look_;
  std::unique_ptr<X11DisplaySource> displays_;
  std::unique_ptr<X11InputSink> input_;
  NoInputDesktops desktops_;
  NoCtrlAltDel ctrl_alt_del_;
  FixedDpiAwareness dpi_;
  // Declared last and so destroyed first, before the objects it was built from.
  std::unique_ptr<MediaPlatform> platform_;
};

XvfbServer* X11Backend::server_ = nullptr;

TEST_F(X11Backend, ListsTheScreenAsOnePrimaryDisplayScaledByXftDpi) {
  const auto list = list_displays(*platform_);
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), 1u);
  const Display& d = list->front().display;
  EXPECT_EQ(list->front().device_name, "screen");
  EXPECT_EQ(d.name, "screen");
  EXPECT_EQ(d.width, 1280u);
  EXPECT_EQ(d.height, 1024u);
  EXPECT_EQ(d.left, 0);
  EXPECT_EQ(d.top, 0);
  EXPECT_TRUE(d.primary);
  EXPECT_EQ(d.scale, 1.0f);
  EXPECT_NE(d.id, 0u);

  // The setting sits on the second line, so the reader has to find it among other resources. The
  // scale is taken against 96 dpi: 144 / 96 = 1.5.
  const std::string resources = "Xft.antialias:\t1\nXft.dpi:\t144\n";
  XChangeProperty(look(), DefaultRootWindow(look()), XA_RESOURCE_MANAGER, XA_STRING, 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(resources.data()),
                  static_cast<int>(resources.size()));
  XSync(look(), False);
  // The same display source is asked again, so the new dpi must be picked up without reopening
  // anything, and the id must not depend on the scale.
  const auto scaled = display_by_id(*platform_, d.id);
  ASSERT_TRUE(scaled.has_value()) << scaled.error();
  EXPECT_EQ(scaled->display.scale, 1.5f);
  EXPECT_EQ(scaled->display.id, d.id);
}

TEST_F(X11Backend, MovesClicksAndScrollsThePointer) {
  const Window window = focused_window();
  SendInputInjector injector(*platform_);
  const auto list = list_displays(*platform_);
  ASSERT_TRUE(list.has_value() && !list->empty());
  const Display screen = list->front().display;

  // Positions are fractions of the display: 0.25 × 1280 = 320 and 0.5 × 1024 = 512. The far edge,
  // 1.0, lands on the last pixel (1279, 1023), not one past it.
  ASSERT_TRUE(injector.inject_mouse_move(screen, 0.25f, 0.5f).has_value());
  EXPECT_EQ(pointer(), std::make_pair(320, 512));
  ASSERT_TRUE(injector.inject_mouse_move(screen, 1.0f, 1.0f).has_value());
  EXPECT_EQ(pointer(), std::make_pair(1279, 1023));

  unsigned mask = 0;
  ASSERT_TRUE(injector.inject_mouse_button(kButtonPrimary, true).has_value());
  pointer(&mask);
  EXPECT_TRUE(mask & Button1Mask);
  ASSERT_TRUE(injector.inject_release_all().has_value());
  pointer(&mask);
  EXPECT_FALSE(mask & Button1Mask);
  // Throws away the primary button's press, which would otherwise head the list compared below.
  seen_events();

  ASSERT_TRUE(injector.inject_scroll(0.0f, 2 * -100.0f).has_value());  // two notches forward
  ASSERT_TRUE(injector.inject_scroll(-100.0f, 100.0f).has_value());    // one left, one back
  ASSERT_TRUE(injector.inject_mouse_button(kButtonX2, true).has_value());
  ASSERT_TRUE(injector.inject_release_all().has_value());
  // Wheel notches arrive as button presses: 4 forward, 5 back, 6 left. The first scroll gives 4,
  // 4; the second gives 5 and then 6, vertical before horizontal; the X2 button is 9. Releases are
  // not selected by the window and add nothing.
  EXPECT_EQ(seen_events().buttons, (std::vector<unsigned>{4, 4, 5, 6, 9}));
  XDestroyWindow(look(), window);
}

TEST_F(X11Backend, OneWheelInputTurnsAThousandNotchesAtMost) {
  const Window window = focused_window();
  seen_events();
  // In order: a part of a notch carries over unless the input was cut to 1000 notches.
  struct Case {
    std::int32_t amount;
    std::size_t clicks;
  };
  // A notch is 120 units, and the sink keeps the remainder between sends, so the cases depend on
  // their order. 120060 turns 1000 notches and keeps 60, which the next 60 completes to one click.
  // 1001 × 120 + 60 is cut to 1000 and its rest is dropped, so the last 60 yields none.
  const Case cases[] = {
      {1000 * 120, 1000},
      {1001 * 120, 1000},
      {-1001 * 120, 1000},
      {1000 * 120 + 60, 1000},
      {60, 1},
      {1001 * 120 + 60, 1000},
      {60, 0},
  };
  for (const Case c : cases) {
    const InputRecord wheel = MouseInput{0, 0, c.amount, kMouseWheel};
    // A capped input still counts as inserted; the limit is not reported as a failure.
    ASSERT_EQ(input_->send({&wheel, 1}).inserted, 1u);
    const std::vector<unsigned> buttons = seen_events().buttons;
    EXPECT_EQ(buttons.size(), c.clicks) << c.amount;
    // Here a positive amount is forward, button 4, the opposite sign to inject_scroll. With no
    // clicks both sides are 0.
    EXPECT_EQ(std::count(buttons.begin(), buttons.end(), c.amount > 0 ? 4u : 5u),
              static_cast<std::ptrdiff_t>(buttons.size()))
        << c.amount;
  }
  XDestroyWindow(look(), window);
}

TEST_F(X11Backend, SwappedButtonsAreReportedAndHonoured) {
  unsigned char normal[32] = {};
  const int buttons = XGetPointerMapping(look(), normal, sizeof normal);
  ASSERT_GE(buttons, 3);
  unsigned char swapped[32];
  std::copy(std::begin(normal), std::end(normal), swapped);
  // The first physical button now acts as button 3 and the third as button 1. The primary button
  // must still show up as Button1Mask, so the injection has to allow for the mapping.
  std::swap(swapped[0], swapped[2]);
  ASSERT_EQ(XSetPointerMapping(look(), swapped, buttons), MappingSuccess);
  XSync(look(), False);
  EXPECT_TRUE(input_->buttons_swapped());
  SendInputInjector injector(*platform_);
  ASSERT_TRUE(injector.inject_mouse_button(kButtonPrimary, true).has_value());
  unsigned mask = 0;
  pointer(&mask);
  EXPECT_TRUE(mask & Button1Mask);
  // Must come before the mapping is restored: the server answers MappingBusy while a button to be
  // remapped is held down.
  ASSERT_TRUE(injector.inject_release_all().has_value());

  ASSERT_EQ(XSetPointerMapping(look(), normal, buttons), MappingSuccess);
  XSync(look(), False);
  EXPECT_FALSE(input_->buttons_swapped());
}

TEST_F(X11Backend, PressesKeysByPositionAndReleasesThemAll) {
  SendInputInjector injector(*platform_);
  // X key codes are the Linux key codes plus 8: KeyA 38, ShiftLeft 50, ArrowUp 111, NumLock 77.
  for (const char* code : {"ShiftLeft", "KeyA", "ArrowUp", "NumLock"}) {
    ASSERT_TRUE(injector.inject_key(code, true).has_value()) << code;
  }
  // Looks at the server's key state rather than at events, so this test needs no focused window.
  for (int keycode : {50, 38, 111, 77}) EXPECT_TRUE(key_down(keycode)) << keycode;
  ASSERT_TRUE(injector.inject_release_all().has_value());
  for (int keycode : {50, 38, 111, 77}) EXPECT_FALSE(key_down(keycode)) << keycode;
}

TEST_F(X11Backend, KeysReachTheFocusedWindowAsTheirSymbols) {
  const Window window = focused_window();
  SendInputInjector injector(*platform_);
  for (const char* code : {"KeyA", "Digit7", "ArrowUp", "Enter", "Escape", "NumpadEnter"}) {
    ASSERT_TRUE(injector.inject_key(code, true).has_value()) << code;
    ASSERT_TRUE(injector.inject_key(code, false).has_value()) << code;
  }
  // Shift is still held when KeyA goes down, so the last symbol expected is a capital A. Releasing
  // everything then covers both keys.
  ASSERT_TRUE(injector.inject_key("ShiftLeft", true).has_value());
  ASSERT_TRUE(injector.inject_key("KeyA", true).has_value());
  ASSERT_TRUE(injector.inject_release_all().has_value());
  EXPECT_EQ(seen_events().keys,
            (std::vector<KeySym>{XK_a, XK_7, XK_Up, XK_Return, XK_Escape, XK_KP_Enter, XK_A}));
  XDestroyWindow(look(), window);
}

TEST_F(X11Backend, TypesAnyCharacterAndLeavesTheKeyboardMapAsItWas) {
  int min_keycode = 0;
  int max_keycode = 0;
  XDisplayKeycodes(look(), &min_keycode, &max_keycode);
  // Copies the whole map, per_keycode symbols for each key code, so that two snapshots can be
  // compared after Xlib's array is freed.
  auto map_now = [&] {
    int per_keycode = 0;
    KeySym* map = XGetKeyboardMapping(look(), static_cast<KeyCode>(min_keycode),
                                      max_keycode - min_keycode + 1, &per_keycode);
    std::vector<KeySym> copy(map, map + (max_keycode - min_keycode + 1) * per_keycode);
    XFree(map);
    return copy;
  };
  const auto before = map_now();
  const Window window = focused_window();
  {
    SendInputInjector injector(*platform_);
    // The bytes are UTF-8 for é, € and U+1F600. Characters expected by their Unicode symbol are
    // 0x1000000 plus the code point, so € (U+20AC) is 0x10020AC, while é has a symbol of its own.
    ASSERT_TRUE(injector.inject_text("aZ!\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\t\n").has_value());
    EXPECT_EQ(seen_events().keys, (std::vector<KeySym>{XK_a, XK_Z, XK_exclam, XK_eacute, 0x10020AC,
                                                       0x101F600, XK_Tab, XK_Return}));
    // Typing does not leave Shift down.
    EXPECT_FALSE(key_down(50));
  }
  // The comparison waits for the sink to be destroyed, so changes to the map may last as long as
  // the sink does. The injector's scope ends first because it works through that sink.
  input_.reset();
  EXPECT_EQ(map_now(), before);
  XDestroyWindow(look(), window);
}

TEST_F(X11Backend, TypesLettersInTheirCaseUnderCapsLock) {
  const Window window = focused_window();
  SendInputInjector injector(*platform_);
  // A press and a release turn the lock on. The same pair at the end turns it off again for the
  // tests that share the server.
  ASSERT_TRUE(injector.inject_key("CapsLock", true).has_value());
  ASSERT_TRUE(injector.inject_key("CapsLock", false).has_value());
  seen_events();
  // Letters of both cases, inside and outside ASCII, must come out as written although the lock
  // inverts them; the digit checks a key the lock leaves alone.
  ASSERT_TRUE(injector.inject_text("aB1\xC3\xA9\xC3\x89").has_value());
  EXPECT_EQ(seen_events().keys, (std::vector<KeySym>{XK_a, XK_B, XK_1, XK_eacute, XK_Eacute}));
  ASSERT_TRUE(injector.inject_key("CapsLock", true).has_value());
  ASSERT_TRUE(injector.inject_key("CapsLock", false).has_value());
  XDestroyWindow(look(), window);
}

TEST(X11BackendFailures, NoServerMeansFailedEnumerationAndRefusedInput) {
  // Construction succeeds without a server. The failure surfaces in the calls, as error values.
  X11DisplaySource displays(":31999");
  X11InputSink input(":31999");
  NoInputDesktops desktops;
  NoCtrlAltDel ctrl_alt_del;
  FixedDpiAwareness dpi;
  const MediaPlatform platform{displays, input, desktops, ctrl_alt_del, dpi, base::system_clock()};

  const auto list = list_displays(platform);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().text(), "EnumDisplayMonitors failed");

  SendInputInjector injector(platform);
  const auto typed = injector.inject_text("a");
  ASSERT_FALSE(typed.has_value());
  EXPECT_EQ(typed.error().text(), "SendInput: cannot connect to the X server (0x80004005)");
  EXPECT_EQ(injector.inject_ctrl_alt_del().error().text(),
            "not supported on this system: Ctrl+Alt+Del needs the Telorin service (running as "
            "SYSTEM)");
}

TEST(X11BackendFailures, AServerThatGoesAwayFailsTheNextCallsWithoutEndingTheProcess) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "libX11 unlocks its display lock twice when it recovers from a lost connection,"
                  " which ThreadSanitizer reports";
#endif
  // Has a server of its own, since stopping the shared one would take it from the other tests.
  XvfbServer server({.screens = {"640x480x24"}});
  PELKO_NEED_X_SERVER(server);
  X11DisplaySource displays(server.name());
  X11InputSink input(server.name());
  NoInputDesktops desktops;
  NoCtrlAltDel ctrl_alt_del;
  FixedDpiAwareness dpi;
  const MediaPlatform platform{displays, input, desktops, ctrl_alt_del, dpi, base::system_clock()};
  SendInputInjector injector(platform);
  ASSERT_TRUE(list_displays(platform).has_value());
  ASSERT_TRUE(injector.inject_key("KeyA", true).has_value());

  server.stop();
  // Xlib's default handler for a lost connection exits the process, so reaching these asserts is
  // part of what is tested.
  EXPECT_FALSE(list_displays(platform).has_value());
  const auto released = injector.inject_release_all();
  ASSERT_FALSE(released.has_value());
  EXPECT_EQ(released.error().kind(), MediaError::Kind::Os);
  // A failed release does not forget the key: KeyA stays in the held list.
  EXPECT_EQ(injector.held_keys().size(), 1u);
}

TEST(Edid, ReadsTheMonitorNameAndIdentity) {
  std::vector<std::uint8_t> edid(128, 0);
  const std::uint8_t header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::copy(std::begin(header), std::end(header), edid.begin());
  const std::uint8_t identity[] = {0x10, 0xAC, 0xF4, 0x40, 0x4C, 0x53, 0x34, 0x41};
  std::copy(std::begin(identity), std::end(identity), edid.begin() + 8);
  const std::string name = "DELL U2720Q\n ";
  // Descriptors are 18 bytes long, starting at byte 54, so 72 is the second. Byte 3 holds the
  // type, 0xFC for a monitor name, and the 13 bytes of text start at byte 5. The newline ends the
  // name and the space is padding.
  edid[72 + 3] = 0xFC;
  std::copy(name.begin(), name.end(), edid.begin() + 72 + 5);

  const auto names = read_edid(edid);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(names->monitor_name, "DELL U2720Q");
  // The identity is bytes 8 to 15 in lower-case hex.
  EXPECT_EQ(names->identity, "10acf4404c533441");

  edid[72 + 3] = 0xFE;  // another descriptor: no name
  EXPECT_EQ(read_edid(edid)->monitor_name, "");
  // One byte short of the 128-byte base block is refused, as is a wrong header below; a missing
  // name merely leaves the name empty.
  EXPECT_FALSE(read_edid(std::span(edid).first(127)).has_value());
  edid[0] = 1;
  EXPECT_FALSE(read_edid(edid).has_value());
}

TEST(Keycodes, EveryMappedKeyHasItsOwnLinuxKeyCode) {
  std::map<std::uint16_t, std::string> seen;
  // Further names in the key map that are left out of the uniqueness check, since a code shared
  // with another name would count as a clash.
  std::set<std::string> aliases{"OSLeft", "OSRight", "VolumeMute", "VolumeDown", "VolumeUp"};
  for (const auto& [name, value] : key_map()) {
    if (aliases.count(name)) continue;
    std::uint16_t evdev = 0;
    if (const auto* scan = std::get_if<ScanCode>(&value)) {
      evdev = evdev_from_scan_code(scan->s);
    } else {
      evdev = evdev_from_virtual_key(std::get<VirtualKey>(value).v);
    }
    EXPECT_NE(evdev, 0) << name;
    // On a duplicate, emplace keeps the old entry and returns it, so the message can name both
    // keys.
    const auto [at, fresh] = seen.emplace(evdev, name);
    EXPECT_TRUE(fresh) << name << " and " << at->second << " share " << evdev;
  }
  // Plain scan codes can keep their number (0x1E is 30), while those with the E0 prefix are
  // translated. Unknown codes give 0, the value the loop above rejects.
  EXPECT_EQ(evdev_from_scan_code(0x1E), 30);     // KeyA
  EXPECT_EQ(evdev_from_scan_code(0xE048), 103);  // ArrowUp
  EXPECT_EQ(evdev_from_scan_code(0x00), 0);
  EXPECT_EQ(evdev_from_scan_code(0xE0FF), 0);
}

}  // namespace
}  // namespace pelko::media::x11
