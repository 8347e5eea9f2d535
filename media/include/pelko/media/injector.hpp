#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "pelko/media/display.hpp"
#include "pelko/media/error.hpp"

namespace pelko::media {

// Mouse button codes.
inline constexpr std::uint8_t kButtonPrimary = 0;
inline constexpr std::uint8_t kButtonSecondary = 1;
inline constexpr std::uint8_t kButtonMiddle = 2;
inline constexpr std::uint8_t kButtonX1 = 3;
inline constexpr std::uint8_t kButtonX2 = 4;

// Synthetic pointer and keyboard input on the PC. Owned by its creator and used by one thread at
// a time (the phone service's); every call runs on the calling thread. Each operation either took
// effect or returns the error that stopped it (what was sent before the failure stays sent).
class Injector {
 public:
  virtual ~Injector() = default;
  // Moves the pointer to fractions x, y (clamped to 0 … 1) of the display's width and height.
  virtual std::expected<void, MediaError> inject_mouse_move(const Display& display, float x,
                                                            float y) = 0;
  // Presses or releases a button (kButtonPrimary … kButtonX2), honouring swapped buttons.
  virtual std::expected<void, MediaError> inject_mouse_button(std::uint8_t button,
                                                              bool pressed) = 0;
  // Turns the horizontal (dx) and vertical (dy) wheels; parts of a notch carry to the next turn.
  virtual std::expected<void, MediaError> inject_scroll(float dx, float dy) = 0;
  // Presses or releases a key by its W3C `code` name; an unknown name sends nothing and succeeds.
  virtual std::expected<void, MediaError> inject_key(std::string_view code, bool pressed) = 0;
  // Types UTF-8 text (tab and line breaks as keys).
  virtual std::expected<void, MediaError> inject_text(std::string_view text) = 0;
  // Releases every key and button still held and forgets the wheel remainders.
  virtual std::expected<void, MediaError> inject_release_all() = 0;
  // Raises the secure attention sequence where the system lets this process.
  virtual std::expected<void, MediaError> inject_ctrl_alt_del() = 0;
};

}  // namespace pelko::media
