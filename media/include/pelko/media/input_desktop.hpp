#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pelko::media {

// An open desktop of the system (an opaque handle that its InputDesktops gives out).
using DesktopHandle = std::uintptr_t;

// The system's desktops: the one that receives user input (it changes to the secure desktop for a
// password prompt or the lock screen) and the one each thread is attached to. Calls act on the
// calling thread. A system without desktops opens none.
class InputDesktops {
 public:
  virtual ~InputDesktops() = default;
  // Opens the desktop that receives input now (full access). The caller owns the handle: it hands
  // it to set_thread_desktop or closes it. Nothing when it cannot be opened.
  virtual std::optional<DesktopHandle> open_input_desktop() = 0;
  // The calling thread's current desktop, or nothing when it cannot be read. Not owned by the
  // caller: it is never closed.
  virtual std::optional<DesktopHandle> thread_desktop() = 0;
  // The desktop's name as the system writes it into a zeroed buffer of 128 UTF-16 units (the
  // whole buffer, NUL padding included); nothing when it cannot be read.
  virtual std::optional<std::u16string> desktop_name(DesktopHandle desktop) = 0;
  // Attaches the calling thread to the desktop. On success the handle passes to the thread: it is
  // kept open in a slot of the calling thread for as long as the thread may use it, and the handle
  // that slot held before (from an earlier switch on this thread) is closed. On failure the handle
  // stays the caller's.
  virtual bool set_thread_desktop(DesktopHandle desktop) = 0;
  // Closes a handle that open_input_desktop gave out and that was not passed to the thread.
  virtual void close_desktop(DesktopHandle desktop) = 0;
};

// Moves the calling thread to the input desktop when it is on another one. True when the thread
// was moved, false when it was there already or the switch was impossible.
bool attach_input_desktop(InputDesktops& desktops);

}  // namespace pelko::media
