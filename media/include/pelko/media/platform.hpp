#pragma once

#include "pelko/base/clock.hpp"
#include "pelko/media/ctrl_alt_del.hpp"
#include "pelko/media/display_source.hpp"
#include "pelko/media/dpi_awareness.hpp"
#include "pelko/media/input_desktop.hpp"
#include "pelko/media/input_sink.hpp"

namespace pelko::media {

// The system facilities that display, capture and input code runs on. The references must outlive
// every object built on them.
struct MediaPlatform {
  DisplaySource& displays;
  InputSink& input;
  InputDesktops& desktops;
  CtrlAltDelGate& ctrl_alt_del;
  DpiAwareness& dpi;
  base::Clock& clock;
};

// This system's facilities (the X11 backend on Linux), made on first use and kept for the life of
// the process. Safe to call from any thread.
const MediaPlatform& system_platform();

}  // namespace pelko::media
