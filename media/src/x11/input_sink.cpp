#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "keycodes.hpp"
#include "monitors.hpp"
#include "x11_platform.hpp"

namespace pelko::media::x11 {

namespace {

constexpr int kButtonLeft = 1;
constexpr int kButtonMiddle = 2;
constexpr int kButtonRight = 3;
constexpr int kWheelUp = 4;
constexpr int kWheelDown = 5;
constexpr int kWheelLeft = 6;
constexpr int kWheelRight = 7;
constexpr int kButtonBack = 8;
constexpr int kButtonForward = 9;

constexpr std::int64_t kWheelDelta = 120;
// Notches one input may turn; a larger amount is cut to this, so that an absurd wheel amount
// cannot flood the server with clicks.
constexpr std::int64_t kMaxNotches = 1000;

OsFault x_fault(const char* message) { return OsFault{kGenericFailureCode, message}; }

void click(::Display* display, int button, std::int64_t times) {
  for (std::int64_t i = 0; i < times; ++i) {
    XTestFakeButtonEvent(display, button, True, CurrentTime);
    XTestFakeButtonEvent(display, button, False, CurrentTime);
  }
}

// Turns whole notches of an accumulated wheel amount, keeping the part of a notch.
void turn_wheel(::Display* display, std::int64_t& accumulated, std::int32_t amount, int forward,
                int backward) {
  accumulated += amount;
  std::int64_t notches = accumulated / kWheelDelta;
  accumulated -= notches * kWheelDelta;
  if (notches > kMaxNotches || notches < -kMaxNotches) {
    notches = std::clamp(notches, -kMaxNotches, kMaxNotches);
    accumulated = 0;
  }
  click(display, notches > 0 ? forward : backward, std::abs(notches));
}

// The keysym of a character: Latin-1 characters are their own, all others in the Unicode range.
KeySym keysym_of(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x01000000 | c;
}

// The virtual screen is the root window.
VirtualScreen root_screen(::Display* display) {
  const auto root = root_size(display);
  if (!root) return {};
  return {0, 0, static_cast<std::int32_t>(root->width), static_cast<std::int32_t>(root->height)};
}

bool is_high_surrogate(std::uint16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(std::uint16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

X11InputSink::X11InputSink(std::string display_name) : connection_(std::move(display_name)) {}

X11InputSink::~X11InputSink() {
  auto lock = connection_.lock();
  if (connection_.connected() && prepared_for_) {
    unbind_spares(prepared_for_);
    connection_.sync();
  }
}

void X11InputSink::unbind_spares(::Display* display) {
  for (Spare& spare : spares_) {
    if (spare.keysym == NoSymbol) continue;
    KeySym none[1] = {NoSymbol};
    XChangeKeyboardMapping(display, static_cast<int>(spare.keycode), 1, none, 1);
    spare.keysym = NoSymbol;
  }
}

void X11InputSink::prepare(::Display* display) {
  if (prepared_for_ == display) return;
  prepared_for_ = display;
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  has_xtest_ = XTestQueryExtension(display, &event_base, &error_base, &major, &minor);
  XDisplayKeycodes(display, &min_keycode_, &max_keycode_);
  spares_.clear();
  down_.reset();
  pending_high_ = 0;
  wheel_x_ = 0;
  wheel_y_ = 0;
  // The key codes without any symbol serve for the characters the map lacks.
  int per_keycode = 0;
  KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_keycode_),
                                    max_keycode_ - min_keycode_ + 1, &per_keycode);
  if (map) {
    for (int code = max_keycode_; code >= min_keycode_; --code) {
      const KeySym* syms = map + static_cast<std::ptrdiff_t>(code - min_keycode_) * per_keycode;
      if (std::all_of(syms, syms + per_keycode, [](KeySym s) { return s == NoSymbol; })) {
        spares_.push_back({static_cast<unsigned>(code), NoSymbol, 0});
      }
    }
    XFree(map);
  }
  read_keyboard_map(display);
}

void X11InputSink::read_keyboard_map(::Display* display) {
  keyboard_map_.clear();
  shift_keycode_ = 0;
  int per_keycode = 0;
  KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_keycode_),
                                    max_keycode_ - min_keycode_ + 1, &per_keycode);
  if (!map) return;
  for (int code = min_keycode_; code <= max_keycode_; ++code) {
    const auto keycode = static_cast<unsigned>(code);
    if (std::any_of(spares_.begin(), spares_.end(),
                    [&](const Spare& s) { return s.keycode == keycode; })) {
      continue;
    }
    const KeySym* syms = map + static_cast<std::ptrdiff_t>(code - min_keycode_) * per_keycode;
    // The first group's plain and shifted symbols; the lowest key code wins.
    for (int level = 0; level < std::min(per_keycode, 2); ++level) {
      if (syms[level] != NoSymbol)
        keyboard_map_.try_emplace(syms[level], KeyPlace{keycode, level == 1});
    }
    if (shift_keycode_ == 0 && per_keycode > 0 && syms[0] == XK_Shift_L) shift_keycode_ = keycode;
  }
  XFree(map);
}

std::optional<X11InputSink::KeyPlace> X11InputSink::place_for(::Display* display,
                                                              unsigned long keysym) {
  KeySym lower = NoSymbol;
  KeySym upper = NoSymbol;
  XConvertCase(keysym, &lower, &upper);
  const bool cased = lower != upper;
  // With Caps Lock on, Shift gives a letter key its lower case.
  const auto with_case = [&](KeyPlace place) -> std::optional<KeyPlace> {
    if (cased && caps_locked_) place.shift = !place.shift;
    if (place.shift && shift_keycode_ == 0) return std::nullopt;
    return place;
  };
  if (!other_group_) {
    const auto found = keyboard_map_.find(keysym);
    if (found != keyboard_map_.end()) {
      if (auto place = with_case(found->second)) return place;
    }
  }
  if (spares_.empty()) return std::nullopt;
  // A letter is bound with both its cases, so that Caps Lock treats it as on any letter key;
  // anything else with the same symbol on both levels, so that Shift does not change it.
  const KeySym first = cased ? lower : keysym;
  auto spare = std::find_if(spares_.begin(), spares_.end(),
                            [&](const Spare& s) { return s.keysym == first; });
  if (spare == spares_.end()) {
    spare = std::min_element(spares_.begin(), spares_.end(),
                             [](const Spare& a, const Spare& b) { return a.used < b.used; });
    KeySym syms[2] = {first, cased ? upper : keysym};
    XChangeKeyboardMapping(display, static_cast<int>(spare->keycode), 2, syms, 1);
    spare->keysym = first;
  }
  spare->used = ++typed_;
  return with_case(KeyPlace{spare->keycode, cased && keysym == upper});
}

bool X11InputSink::apply(::Display* display, const MouseInput& input) {
  const std::uint32_t flags = input.flags;
  if (flags & kMouseMove) {
    if (flags & kMouseAbsolute) {
      const VirtualScreen screen = root_screen(display);
      const auto to_pixel = [](std::int32_t coordinate, std::int32_t side) {
        const std::int64_t pixel = (std::int64_t{coordinate} * side) >> 16;
        return static_cast<int>(std::clamp<std::int64_t>(pixel, 0, std::max(side, 1) - 1));
      };
      XTestFakeMotionEvent(display, DefaultScreen(display), to_pixel(input.dx, screen.width),
                           to_pixel(input.dy, screen.height), CurrentTime);
    } else {
      XTestFakeRelativeMotionEvent(display, input.dx, input.dy, CurrentTime);
    }
  }
  const struct {
    std::uint32_t flag;
    int button;
    bool press;
  } buttons[] = {
      {kMouseLeftDown, kButtonLeft, true},     {kMouseLeftUp, kButtonLeft, false},
      {kMouseRightDown, kButtonRight, true},   {kMouseRightUp, kButtonRight, false},
      {kMouseMiddleDown, kButtonMiddle, true}, {kMouseMiddleUp, kButtonMiddle, false},
  };
  for (const auto& b : buttons) {
    if (flags & b.flag) XTestFakeButtonEvent(display, b.button, b.press, CurrentTime);
  }
  for (const std::uint32_t flag : {kMouseXDown, kMouseXUp}) {
    if (!(flags & flag)) continue;
    const bool press = flag == kMouseXDown;
    if (input.mouse_data & kXButton1)
      XTestFakeButtonEvent(display, kButtonBack, press, CurrentTime);
    if (input.mouse_data & kXButton2) {
      XTestFakeButtonEvent(display, kButtonForward, press, CurrentTime);
    }
  }
  if (flags & kMouseWheel) turn_wheel(display, wheel_y_, input.mouse_data, kWheelUp, kWheelDown);
  if (flags & kMouseHWheel) {
    turn_wheel(display, wheel_x_, input.mouse_data, kWheelRight, kWheelLeft);
  }
  return true;
}

bool X11InputSink::type_unit(::Display* display, std::uint16_t unit, bool up) {
  if (is_high_surrogate(unit)) {
    // The character is typed with its low surrogate.
    if (!up) pending_high_ = unit;
    return true;
  }
  if (up) {
    if (down_) {
      XTestFakeKeyEvent(display, down_->keycode, False, CurrentTime);
      if (down_->shift) XTestFakeKeyEvent(display, shift_keycode_, False, CurrentTime);
    }
    down_.reset();
    return true;
  }
  char32_t c = unit;
  if (is_low_surrogate(unit)) {
    c = pending_high_ ? 0x10000 + ((char32_t{pending_high_} - 0xD800) << 10) + (unit - 0xDC00)
                      : 0xFFFD;
  }
  pending_high_ = 0;
  const auto place = place_for(display, keysym_of(c));
  if (!place) return false;
  if (place->shift) XTestFakeKeyEvent(display, shift_keycode_, True, CurrentTime);
  XTestFakeKeyEvent(display, place->keycode, True, CurrentTime);
  down_ = place;
  return true;
}

bool X11InputSink::apply(::Display* display, const KeyboardInput& input) {
  const bool up = (input.flags & kKeyUp) != 0;
  if (input.flags & kKeyUnicode) return type_unit(display, input.scan, up);
  std::uint16_t evdev = 0;
  if (!(input.flags & kKeyScanCode)) evdev = evdev_from_virtual_key(input.virtual_key);
  if (evdev == 0) {
    const std::uint16_t prefix = (input.flags & kKeyExtended) ? 0xE000 : 0;
    evdev = evdev_from_scan_code(static_cast<std::uint16_t>(prefix | (input.scan & 0xFF)));
  }
  // A key this server has no code for has no effect, as on a keyboard without that key.
  const int keycode = evdev + 8;
  if (evdev != 0 && keycode >= min_keycode_ && keycode <= max_keycode_) {
    XTestFakeKeyEvent(display, static_cast<unsigned>(keycode), !up, CurrentTime);
  }
  return true;
}

SendResult X11InputSink::send(std::span<const InputRecord> records) {
  auto lock = connection_.lock();
  ::Display* display = connection_.display();
  if (!display) return {0, x_fault("cannot connect to the X server")};
  prepare(display);
  if (!has_xtest_) return {0, x_fault("the X server has no XTEST extension")};
  if (connection_.drain_events()) read_keyboard_map(display);
  // Another layout group gives every key other symbols, Caps Lock letters another case: those
  // characters then go through a key bound to them alone.
  XkbStateRec state{};
  const bool known = XkbGetState(display, XkbUseCoreKbd, &state) == Success;
  other_group_ = !known || state.group != 0;
  caps_locked_ = !known || (state.locked_mods & LockMask) != 0;
  std::uint32_t applied = 0;
  for (const InputRecord& record : records) {
    const bool ok = std::visit([&](const auto& input) { return apply(display, input); }, record);
    if (!ok) break;
    ++applied;
  }
  if (!connection_.sync()) {
    // The server's errors cannot be matched to single inputs: none of the batch counts.
    if (!connection_.connected()) return {0, x_fault("lost the connection to the X server")};
    return {0, x_fault("the X server refused the input")};
  }
  if (applied < records.size()) return {applied, x_fault("no free key code to type with")};
  return {applied, {}};
}

VirtualScreen X11InputSink::virtual_screen() {
  auto lock = connection_.lock();
  ::Display* display = connection_.display();
  if (!display) return {};
  return root_screen(display);
}

bool X11InputSink::buttons_swapped() {
  auto lock = connection_.lock();
  ::Display* display = connection_.display();
  if (!display) return false;
  unsigned char map[16] = {};
  const int count = XGetPointerMapping(display, map, sizeof map);
  // A left-handed mapping sends the first physical button as the third logical one.
  return count >= 3 && map[0] == kButtonRight;
}

}  // namespace pelko::media::x11
