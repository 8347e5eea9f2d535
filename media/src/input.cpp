#include "pelko/media/input.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "pelko/base/log.hpp"
#include "pelko/base/utf8.hpp"
#include "pelko/media/input_desktop.hpp"
#include "text_units.hpp"

namespace pelko::media {

namespace {

constexpr const char* kLogTarget = "media::windows::input";

// The most records handed to the input sink in one call.
constexpr std::size_t kBatchSize = 256;

constexpr std::string_view kUnknownButton = "unknown mouse button";
constexpr std::string_view kNeedsService =
    "Ctrl+Alt+Del needs the Telorin service (running as SYSTEM)";
constexpr std::string_view kBlockedByPolicy =
    "Ctrl+Alt+Del is blocked by the SoftwareSASGeneration policy (set it to 1 for services)";
constexpr std::string_view kNoSendSas = "SendSAS not available on this Windows edition";

constexpr std::uint16_t kScanTab = 0x0F;
constexpr std::uint16_t kScanEnter = 0x1C;

std::expected<void, MediaError> ok() { return {}; }

// A fraction of a display side, clamped to 0 … 1; NaN counts as 0 (and ±∞ lands on an edge).
float unit_fraction(float value) {
  return std::isnan(value) ? 0.0f : std::clamp(value, 0.0f, 1.0f);
}

// The pixel at a fraction of a side: truncated, and never past the last pixel.
std::uint32_t pixel_at(float fraction, std::uint32_t size) {
  const float scaled = fraction * static_cast<float>(size);
  const std::uint32_t pixel = scaled >= 0x1p32f ? std::numeric_limits<std::uint32_t>::max()
                                                : static_cast<std::uint32_t>(scaled);
  return std::min(pixel, size == 0 ? 0 : size - 1);
}

// A virtual-screen offset in 0 … side − 1, as an absolute coordinate 0 … 65535 (rounded up).
std::int32_t absolute_coordinate(std::int64_t offset, std::int32_t side) {
  const std::int64_t span = side < 2 ? 1 : side;
  const auto v = static_cast<std::uint64_t>(std::clamp<std::int64_t>(offset, 0, span - 1));
  const auto s = static_cast<std::uint64_t>(span);
  return static_cast<std::int32_t>((v * 65536 + s - 1) / s);
}

struct WheelStep {
  std::int32_t amount;  // what is sent now
  float remainder;      // what is carried to the next turn
};

// Whole wheel units of a total: rounded when within 0.001 of a whole number, else truncated.
// The amount saturates to the 32-bit range; an infinite total carries nothing.
WheelStep wheel_step(float total) {
  const float nearest = std::round(total);
  const float whole = std::fabs(total - nearest) < 0.001f ? nearest : std::trunc(total);
  WheelStep step{0, std::isfinite(total) ? total - whole : 0.0f};
  if (whole >= 0x1p31f) {
    step.amount = std::numeric_limits<std::int32_t>::max();
  } else if (whole < -0x1p31f) {
    step.amount = std::numeric_limits<std::int32_t>::min();
  } else {
    step.amount = static_cast<std::int32_t>(whole);
  }
  return step;
}

float finite_or_zero(float value) { return std::isfinite(value) ? value : 0.0f; }

KeyboardInput key_input(const KeyValue& value, bool pressed) {
  KeyboardInput input;
  std::uint16_t scan = 0;
  if (const auto* code = std::get_if<ScanCode>(&value)) {
    scan = code->s;
    input.flags = kKeyScanCode;
  } else {
    const auto& key = std::get<VirtualKey>(value);
    input.virtual_key = key.v;
    scan = key.s;
  }
  input.scan = scan & 0xFF;
  if (scan >= 0x2000) input.flags |= kKeyExtended;
  if (!pressed) input.flags |= kKeyUp;
  return input;
}

void push_keystroke(std::vector<InputRecord>& inputs, KeyboardInput press) {
  inputs.push_back(press);
  press.flags |= kKeyUp;
  inputs.push_back(press);
}

}  // namespace

SendInputInjector::SendInputInjector(const MediaPlatform& platform) : platform_(platform) {}

SendInputInjector::Sent SendInputInjector::send_inputs(std::span<const InputRecord> records) {
  Sent sent;
  for (std::size_t start = 0; start < records.size(); start += kBatchSize) {
    const auto batch = records.subspan(start, std::min(kBatchSize, records.size() - start));
    const SendResult first = platform_.input.send(batch);
    std::size_t taken = std::min<std::size_t>(first.inserted, batch.size());
    if (taken < batch.size()) {
      OsFault fault = first.fault;
      // Input is refused while another desktop (the secure one, the lock screen) has the
      // keyboard; on that desktop the rest may go in.
      if (attach_input_desktop(platform_.desktops)) {
        const SendResult retry = platform_.input.send(batch.subspan(taken));
        taken += std::min<std::size_t>(retry.inserted, batch.size() - taken);
        fault = retry.fault;
      }
      if (taken < batch.size()) {
        sent.taken += static_cast<std::uint32_t>(taken);
        sent.result = std::unexpected(send_input_error(fault));
        return sent;
      }
    }
    sent.taken += static_cast<std::uint32_t>(taken);
  }
  return sent;
}

std::expected<void, MediaError> SendInputInjector::inject_mouse_move(const Display& display,
                                                                     float x, float y) {
  DpiAwarenessScope awareness(platform_.dpi);
  const std::uint32_t px = pixel_at(unit_fraction(x), display.width);
  const std::uint32_t py = pixel_at(unit_fraction(y), display.height);
  const VirtualScreen screen = platform_.input.virtual_screen();
  const MouseInput move{
      absolute_coordinate(std::int64_t{display.left} - screen.left + px, screen.width),
      absolute_coordinate(std::int64_t{display.top} - screen.top + py, screen.height), 0,
      kMouseMove | kMouseVirtualDesk | kMouseAbsolute};
  const InputRecord record = move;
  return send_inputs({&record, 1}).result;
}

std::expected<void, MediaError> SendInputInjector::send_button(std::uint8_t button, bool pressed) {
  const bool swapped = platform_.input.buttons_swapped();
  MouseInput input;
  const auto pair = [&](std::uint32_t down, std::uint32_t up) {
    input.flags = pressed ? down : up;
  };
  switch (button) {
    case kButtonPrimary:
      swapped ? pair(kMouseRightDown, kMouseRightUp) : pair(kMouseLeftDown, kMouseLeftUp);
      break;
    case kButtonSecondary:
      swapped ? pair(kMouseLeftDown, kMouseLeftUp) : pair(kMouseRightDown, kMouseRightUp);
      break;
    case kButtonMiddle:
      pair(kMouseMiddleDown, kMouseMiddleUp);
      break;
    case kButtonX1:
    case kButtonX2:
      pair(kMouseXDown, kMouseXUp);
      input.mouse_data = button == kButtonX1 ? kXButton1 : kXButton2;
      break;
    default:
      return std::unexpected(not_supported(kUnknownButton));
  }
  const InputRecord record = input;
  return send_inputs({&record, 1}).result;
}

std::expected<void, MediaError> SendInputInjector::inject_mouse_button(std::uint8_t button,
                                                                       bool pressed) {
  auto sent = send_button(button, pressed);
  if (!sent) return sent;
  std::erase(held_buttons_, button);
  if (pressed) held_buttons_.push_back(button);
  return ok();
}

std::expected<void, MediaError> SendInputInjector::inject_scroll(float dx, float dy) {
  // The vertical wheel turns the other way: a positive dy scrolls the view down.
  const WheelStep x = wheel_step(scroll_remainder_x_ + finite_or_zero(dx) * 1.2f);
  const WheelStep y = wheel_step(scroll_remainder_y_ - finite_or_zero(dy) * 1.2f);
  scroll_remainder_x_ = x.remainder;
  scroll_remainder_y_ = y.remainder;
  std::vector<InputRecord> inputs;
  if (y.amount != 0) inputs.push_back(MouseInput{0, 0, y.amount, kMouseWheel});
  if (x.amount != 0) inputs.push_back(MouseInput{0, 0, x.amount, kMouseHWheel});
  return send_inputs(inputs).result;
}

std::expected<void, MediaError> SendInputInjector::inject_key(std::string_view code, bool pressed) {
  const auto value = key_code_lookup(code);
  if (!value) {
    base::logger(kLogTarget)->debug("unknown key code {}", code);
    return ok();
  }
  const InputRecord record = key_input(*value, pressed);
  auto sent = send_inputs({&record, 1}).result;
  if (!sent) return sent;
  std::erase(held_keys_, *value);
  if (pressed) held_keys_.push_back(*value);
  return ok();
}

std::expected<void, MediaError> SendInputInjector::inject_text(std::string_view text) {
  std::vector<InputRecord> inputs;
  inputs.reserve(text.size() * 2);
  std::u16string units;
  while (!text.empty()) {
    const base::Utf8Char decoded = base::utf8_decode(text);
    text.remove_prefix(decoded.length);
    const char32_t c = decoded.value;
    if (c == U'\t') {
      push_keystroke(inputs, {0, kScanTab, kKeyScanCode});
    } else if (c == U'\n' || c == U'\r') {
      push_keystroke(inputs, {0, kScanEnter, kKeyScanCode});
      // CR LF is one line break.
      if (c == U'\r' && text.starts_with('\n')) text.remove_prefix(1);
    } else {
      // Each UTF-16 unit (the high surrogate first) is pressed and released.
      units.clear();
      utf16_append(units, c);
      for (char16_t unit : units) push_keystroke(inputs, {0, unit, kKeyUnicode});
    }
  }
  // Sent in batches: a failing batch ends the typing, what went before stays typed.
  return send_inputs(inputs).result;
}

std::expected<void, MediaError> SendInputInjector::inject_release_all() {
  std::vector<KeyValue> keys = std::exchange(held_keys_, {});
  std::vector<std::uint8_t> buttons = std::exchange(held_buttons_, {});
  scroll_remainder_x_ = 0.0f;
  scroll_remainder_y_ = 0.0f;

  std::vector<InputRecord> releases;
  releases.reserve(keys.size());
  for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
    releases.push_back(key_input(*key, false));
  }
  Sent sent = send_inputs(releases);
  if (!sent.result) {
    // The releases that went in were those of the last-pressed keys; the others are still down,
    // and so is every button.
    keys.resize(keys.size() - sent.taken);
    held_keys_ = std::move(keys);
    held_buttons_ = std::move(buttons);
    return sent.result;
  }
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    auto released = send_button(buttons[i], false);
    if (!released) {
      held_buttons_.assign(buttons.begin() + static_cast<std::ptrdiff_t>(i), buttons.end());
      return released;
    }
  }
  return ok();
}

std::expected<void, MediaError> SendInputInjector::inject_ctrl_alt_del() {
  CtrlAltDelGate& gate = platform_.ctrl_alt_del;
  if (!gate.running_as_local_system()) return std::unexpected(not_supported(kNeedsService));
  // 1 and 3 let services raise the sequence.
  const auto policy = gate.software_sas_policy();
  if (!policy || (*policy & ~2u) != 1) return std::unexpected(not_supported(kBlockedByPolicy));
  const auto loaded = gate.load_send_sas();
  if (!loaded) return std::unexpected(os_error("sas.dll", loaded.error()));
  if (!*loaded) return std::unexpected(not_supported(kNoSendSas));
  gate.send_sas(false);
  return ok();
}

}  // namespace pelko::media
