#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "connection.hpp"
#include "pelko/media/platform.hpp"
#include "pelko/media/screen_grabber.hpp"

namespace pelko::media::x11 {

// The monitors of an X server (see read_monitors: RandR 1.5 monitors, else Xinerama screens, else
// the whole screen), scaled by the desktop's "Xft.dpi"; a display path for each output with an
// EDID, which names the monitor and gives the id its identity.
class X11DisplaySource final : public DisplaySource {
 public:
  // `display_name` as for XOpenDisplay; empty means DISPLAY.
  explicit X11DisplaySource(std::string display_name);
  std::optional<std::vector<std::optional<RawMonitor>>> monitors() override;
  std::optional<std::vector<DisplayPathNames>> display_paths() override;

 private:
  Connection connection_;
};

// Synthetic input through the XTEST extension. Keys go by their physical position (Linux key
// codes, as every current X server numbers them). A character is typed with the key (and Shift)
// that the current keyboard map gives it; a character the map lacks is bound to one of the key
// codes that have no symbol, least recently used first, and stays bound until the sink ends, so
// that clients still reading earlier key events see the symbols those events were sent with.
class X11InputSink final : public InputSink {
 public:
  explicit X11InputSink(std::string display_name);
  ~X11InputSink() override;
  SendResult send(std::span<const InputRecord> records) override;
  VirtualScreen virtual_screen() override;
  bool buttons_swapped() override;

 private:
  struct KeyPlace {
    unsigned keycode;
    bool shift;
  };
  struct Spare {
    unsigned keycode;
    unsigned long keysym;  // bound symbol, 0 when none
    std::uint64_t used;    // when it last typed a character
  };
  void prepare(::Display* display);
  void read_keyboard_map(::Display* display);
  bool apply(::Display* display, const MouseInput& input);
  bool apply(::Display* display, const KeyboardInput& input);
  bool type_unit(::Display* display, std::uint16_t unit, bool up);
  std::optional<KeyPlace> place_for(::Display* display, unsigned long keysym);
  void unbind_spares(::Display* display);

  Connection connection_;
  ::Display* prepared_for_ = nullptr;
  bool has_xtest_ = false;
  int min_keycode_ = 0;
  int max_keycode_ = 0;
  std::map<unsigned long, KeyPlace> keyboard_map_;  // symbol -> key, spares left out
  unsigned shift_keycode_ = 0;
  std::vector<Spare> spares_;
  std::uint64_t typed_ = 0;
  bool other_group_ = false;  // a layout group other than the first is active
  bool caps_locked_ = false;
  std::optional<KeyPlace> down_;  // the character key pressed and not yet released
  std::uint16_t pending_high_ = 0;
  std::int64_t wheel_x_ = 0;
  std::int64_t wheel_y_ = 0;
};

// Still pictures of the root window, through shared memory where the server attaches it and
// through image requests otherwise. Only a root of 32-bit BGRX pixels is read.
class X11ScreenGrabber final : public ScreenGrabber {
 public:
  explicit X11ScreenGrabber(std::string display_name);
  std::optional<std::vector<std::uint8_t>> grab_screen(std::int32_t left, std::int32_t top,
                                                       std::uint32_t width,
                                                       std::uint32_t height) override;

 private:
  Connection connection_;
};

// X11 has no desktops to switch between: nothing opens.
class NoInputDesktops final : public InputDesktops {
 public:
  std::optional<DesktopHandle> open_input_desktop() override { return std::nullopt; }
  std::optional<DesktopHandle> thread_desktop() override { return std::nullopt; }
  std::optional<std::u16string> desktop_name(DesktopHandle) override { return std::nullopt; }
  bool set_thread_desktop(DesktopHandle) override { return false; }
  void close_desktop(DesktopHandle) override {}
};

// No secure attention sequence exists here, and no process runs as the system account.
class NoCtrlAltDel final : public CtrlAltDelGate {
 public:
  bool running_as_local_system() override { return false; }
  std::optional<std::uint32_t> software_sas_policy() override { return std::nullopt; }
  std::expected<bool, OsFault> load_send_sas() override;
  void send_sas(bool) override {}
};

// X11 sizes are physical pixels for every thread; there is no setting to switch.
class FixedDpiAwareness final : public DpiAwareness {
 public:
  std::optional<DpiContext> set_per_monitor_aware_v2() override { return std::nullopt; }
  void restore(DpiContext) override {}
};

}  // namespace pelko::media::x11
