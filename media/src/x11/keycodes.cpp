#include "keycodes.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace pelko::media::x11 {

namespace {

// Set-1 codes whose Linux number differs from the code itself, sorted by code.
constexpr std::array<std::pair<std::uint16_t, std::uint16_t>, 61> kScanToEvdev{{
    {0x0059, 117},  // NumpadEqual
    {0x0064, 183},  // F13
    {0x0065, 184}, {0x0066, 185}, {0x0067, 186}, {0x0068, 187}, {0x0069, 188},
    {0x006A, 189}, {0x006B, 190}, {0x006C, 191}, {0x006D, 192}, {0x006E, 193},  // F23
    {0x0070, 93},                                                               // KanaMode
    {0x0071, 123},                                                              // Lang2
    {0x0072, 122},                                                              // Lang1
    {0x0073, 89},                                                               // IntlRo
    {0x0076, 194},                                                              // F24
    {0x0079, 92},                                                               // Convert
    {0x007B, 94},                                                               // NonConvert
    {0x007D, 124},                                                              // IntlYen
    {0x007E, 121},                                                              // NumpadComma
    {0xE010, 165},  // MediaTrackPrevious
    {0xE019, 163},  // MediaTrackNext
    {0xE01C, 96},   // NumpadEnter
    {0xE01D, 97},   // ControlRight
    {0xE020, 113},  // AudioVolumeMute
    {0xE021, 140},  // LaunchApp2
    {0xE022, 164},  // MediaPlayPause
    {0xE024, 166},  // MediaStop
    {0xE02E, 114},  // AudioVolumeDown
    {0xE030, 115},  // AudioVolumeUp
    {0xE032, 172},  // BrowserHome
    {0xE035, 98},   // NumpadDivide
    {0xE037, 99},   // PrintScreen
    {0xE038, 100},  // AltRight
    {0xE045, 69},   // NumLock
    {0xE047, 102},  // Home
    {0xE048, 103},  // ArrowUp
    {0xE049, 104},  // PageUp
    {0xE04B, 105},  // ArrowLeft
    {0xE04D, 106},  // ArrowRight
    {0xE04F, 107},  // End
    {0xE050, 108},  // ArrowDown
    {0xE051, 109},  // PageDown
    {0xE052, 110},  // Insert
    {0xE053, 111},  // Delete
    {0xE05B, 125},  // MetaLeft
    {0xE05C, 126},  // MetaRight
    {0xE05D, 127},  // ContextMenu
    {0xE05E, 116},  // Power
    {0xE05F, 142},  // Sleep
    {0xE063, 143},  // WakeUp
    {0xE065, 217},  // BrowserSearch
    {0xE066, 156},  // BrowserFavorites
    {0xE067, 173},  // BrowserRefresh
    {0xE068, 128},  // BrowserStop
    {0xE069, 159},  // BrowserForward
    {0xE06A, 158},  // BrowserBack
    {0xE06B, 157},  // LaunchApp1
    {0xE06C, 155},  // LaunchMail
    {0xE06D, 171},  // MediaSelect
}};

}  // namespace

std::uint16_t evdev_from_scan_code(std::uint16_t scan_code) {
  // Escape … F12 carry the same numbers in both.
  if (scan_code >= 0x01 && scan_code <= 0x58) return scan_code;
  const auto found =
      std::lower_bound(kScanToEvdev.begin(), kScanToEvdev.end(), scan_code,
                       [](const auto& entry, std::uint16_t code) { return entry.first < code; });
  return found != kScanToEvdev.end() && found->first == scan_code ? found->second : 0;
}

std::uint16_t evdev_from_virtual_key(std::uint16_t virtual_key) {
  switch (virtual_key) {
    case 0x90:
      return 69;  // NumLock
    case 0x13:
      return 119;  // Pause
    default:
      return 0;
  }
}

}  // namespace pelko::media::x11
