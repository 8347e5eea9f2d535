#pragma once

#include <cstdint>
#include <optional>

namespace pelko::media {

// An opaque per-thread DPI-awareness setting as the system hands it out.
using DpiContext = std::uintptr_t;

// The calling thread's DPI awareness. Display and input code switches it to per-monitor aware
// (version 2) for the duration of a call so that every size it reads is in physical pixels.
// Implementations act on the calling thread only and may be called from any thread.
class DpiAwareness {
 public:
  virtual ~DpiAwareness() = default;
  // Makes the calling thread per-monitor aware (version 2). Returns the setting it had before, or
  // nothing when the system gave none back (a failed switch, or a system without the setting);
  // then there is nothing to restore.
  virtual std::optional<DpiContext> set_per_monitor_aware_v2() = 0;
  // Gives the calling thread back a setting that set_per_monitor_aware_v2 returned on it.
  virtual void restore(DpiContext previous) = 0;
};

// Per-monitor awareness for one scope of the calling thread: switched on construction, the
// previous setting restored at the end when there was one. Must end on the thread that made it.
class DpiAwarenessScope {
 public:
  explicit DpiAwarenessScope(DpiAwareness& dpi)
      : dpi_(dpi), previous_(dpi.set_per_monitor_aware_v2()) {}
  ~DpiAwarenessScope() {
    if (previous_) dpi_.restore(*previous_);
  }
  DpiAwarenessScope(const DpiAwarenessScope&) = delete;
  DpiAwarenessScope& operator=(const DpiAwarenessScope&) = delete;

 private:
  DpiAwareness& dpi_;
  std::optional<DpiContext> previous_;
};

}  // namespace pelko::media
