#pragma once

#include <cstdint>
#include <span>
#include <variant>

#include "pelko/media/error.hpp"

namespace pelko::media {

// Mouse input flags (the values of the system's mouse input records).
inline constexpr std::uint32_t kMouseMove = 0x0001;
inline constexpr std::uint32_t kMouseLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseRightDown = 0x0008;
inline constexpr std::uint32_t kMouseRightUp = 0x0010;
inline constexpr std::uint32_t kMouseMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseXDown = 0x0080;
inline constexpr std::uint32_t kMouseXUp = 0x0100;
inline constexpr std::uint32_t kMouseWheel = 0x0800;
inline constexpr std::uint32_t kMouseHWheel = 0x1000;
inline constexpr std::uint32_t kMouseVirtualDesk = 0x4000;
inline constexpr std::uint32_t kMouseAbsolute = 0x8000;

// Mouse data of an extra-button input.
inline constexpr std::int32_t kXButton1 = 1;
inline constexpr std::int32_t kXButton2 = 2;

// Keyboard input flags.
inline constexpr std::uint32_t kKeyExtended = 0x0001;
inline constexpr std::uint32_t kKeyUp = 0x0002;
inline constexpr std::uint32_t kKeyUnicode = 0x0004;
inline constexpr std::uint32_t kKeyScanCode = 0x0008;

// A synthetic mouse input. With kMouseAbsolute | kMouseVirtualDesk, dx and dy are 0 … 65535 over
// the virtual screen; mouse_data is the wheel amount (120 per notch, signed) or the extra button.
struct MouseInput {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::int32_t mouse_data = 0;
  std::uint32_t flags = 0;
  bool operator==(const MouseInput&) const = default;
};

// A synthetic keyboard input: a set-1 scan byte (kKeyExtended for the E0-prefixed keys), a
// virtual-key code with its scan byte, or with kKeyUnicode one UTF-16 code unit in `scan`.
struct KeyboardInput {
  std::uint16_t virtual_key = 0;
  std::uint16_t scan = 0;
  std::uint32_t flags = 0;
  bool operator==(const KeyboardInput&) const = default;
};

// One input record; time and extra information are always 0.
using InputRecord = std::variant<MouseInput, KeyboardInput>;

// How much of a batch the system took.
struct SendResult {
  // Records inserted, a prefix of the batch: at most its size.
  std::uint32_t inserted = 0;
  // When fewer than all went in: the system error taken right after the call that fell short.
  OsFault fault;
};

// The virtual screen: the bounding rectangle of all displays, in physical pixels.
struct VirtualScreen {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const VirtualScreen&) const = default;
};

// The system's synthetic-input queue, on the calling thread's desktop. Used by one thread at a
// time; the injector is its only caller.
class InputSink {
 public:
  virtual ~InputSink() = default;
  // Inserts the records in order, at most 256 of them (the caller splits longer lists), and
  // reports how many went in. Falling short is not an exception: the caller may switch the thread
  // to the input desktop and send the rest again.
  virtual SendResult send(std::span<const InputRecord> records) = 0;
  // The virtual screen as it is now (read afresh on every call).
  virtual VirtualScreen virtual_screen() = 0;
  // Whether the user has swapped the primary and secondary mouse buttons (read afresh).
  virtual bool buttons_swapped() = 0;
};

}  // namespace pelko::media
