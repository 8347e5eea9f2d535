#pragma once

#include <cstdint>

namespace pelko::media::x11 {

// The Linux input key code of a PC/AT set-1 make code (0xE0xx for the E0-prefixed keys), or 0
// when the code names no key. X servers number keys as this code plus 8.
std::uint16_t evdev_from_scan_code(std::uint16_t scan_code);

// The Linux input key code of the virtual-key codes that are sent as such, or 0.
std::uint16_t evdev_from_virtual_key(std::uint16_t virtual_key);

}  // namespace pelko::media::x11
