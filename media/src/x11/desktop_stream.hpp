#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "connection.hpp"
#include "pelko/media/display_source.hpp"
#include "screen_image.hpp"

namespace pelko::media::x11 {

// The picture of one monitor, read again whenever the server reports that part of the screen
// damaged. Owns its connection: the damage reports and the shared-memory image belong to it. Used
// by one thread at a time; never reconnects (a broken connection leaves it gone for good).
class DesktopStream {
 public:
  enum class OpenFailure {
    Gone,       // no server, or no monitor of that name
    NotBgra,    // the screen's pixels are not 32-bit BGRX
    OffScreen,  // the monitor reaches beyond the screen (for a moment, while the screen resizes)
    NoImage,    // the server gave no image or damage reports
  };

  // The stream of the monitor named `device_name` (as read_monitors names it) on the server
  // `display_name` (empty: DISPLAY). `allow_shm` false reads through ordinary image requests.
  static std::expected<std::unique_ptr<DesktopStream>, OpenFailure> open(
      const std::string& display_name, const std::string& device_name, bool allow_shm = true);
  ~DesktopStream();
  DesktopStream(const DesktopStream&) = delete;
  DesktopStream& operator=(const DesktopStream&) = delete;

  enum class Change {
    Image,    // a new picture is in image()
    Timeout,  // nothing of the monitor changed in time
    Moved,    // the monitor changed place or size (or the screen under it changed): open again
    Gone,     // the monitor or the connection went away
  };

  // Waits up to `timeout_ms` milliseconds (0xFFFFFFFF: no limit) for the monitor's picture to
  // change and reads it. The first call after opening reads it at once.
  Change wait(std::uint32_t timeout_ms);

  // The picture of the last Image, valid until the next wait.
  const ScreenImage& image() const { return image_; }
  // The monitor's rectangle when the stream was opened.
  const MonitorRect& rect() const { return rect_; }

 private:
  DesktopStream(const std::string& display_name, std::string device_name);
  // Where the monitor is now compared with where it was: Image when unchanged.
  Change check_geometry(::Display* display);
  void drain(::Display* display);
  // Takes the damage reported so far; true when it touches the monitor.
  bool take_damage(::Display* display);

  Connection connection_;
  std::string device_name_;
  MonitorRect rect_;
  ScreenImage image_;
  Damage damage_ = 0;
  XserverRegion damaged_region_ = 0;
  int damage_event_ = 0;
  int randr_event_ = -1;
  bool damaged_ = false;
  bool fresh_ = true;
  bool recheck_ = false;
};

}  // namespace pelko::media::x11
