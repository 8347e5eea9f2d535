#include "connection.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "pelko/base/log.hpp"

namespace pelko::media::x11 {

namespace {

// Xlib reports errors through process-wide handlers whose defaults end the process. Ours record
// the errors of our own connections and hand everyone else's to the handler that was there before.
struct Handlers {
  std::mutex mutex;
  std::vector<::Display*> ours;
  std::vector<::Display*> failed;  // protocol errors not yet collected by sync()
  XErrorHandler previous_error = nullptr;
  XIOErrorHandler previous_io = nullptr;
};

// Never destroyed: connections kept in static objects close after function-local statics made
// later than them are gone.
Handlers& handlers() {
  static Handlers* instance = new Handlers;
  return *instance;
}

bool is_ours(Handlers& h, ::Display* display) {
  return std::find(h.ours.begin(), h.ours.end(), display) != h.ours.end();
}

int on_error(::Display* display, XErrorEvent* event) {
  Handlers& h = handlers();
  XErrorHandler previous = nullptr;
  {
    std::lock_guard guard(h.mutex);
    if (is_ours(h, display)) {
      h.failed.push_back(display);
      return 0;
    }
    previous = h.previous_error;
  }
  return previous ? previous(display, event) : 0;
}

int on_io_error(::Display* display) {
  Handlers& h = handlers();
  XIOErrorHandler previous = nullptr;
  {
    std::lock_guard guard(h.mutex);
    if (is_ours(h, display)) return 0;
    previous = h.previous_io;
  }
  return previous ? previous(display) : 0;
}

// Called instead of exit() when our connection breaks: the display stays unusable until reopened.
void on_io_exit(::Display*, void* lost) { *static_cast<bool*>(lost) = true; }

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    // Set outside our lock: Xlib may call a handler while it holds its own.
    const XErrorHandler previous_error = XSetErrorHandler(on_error);
    const XIOErrorHandler previous_io = XSetIOErrorHandler(on_io_error);
    Handlers& h = handlers();
    std::lock_guard guard(h.mutex);
    h.previous_error = previous_error;
    h.previous_io = previous_io;
  });
}

void forget(::Display* display) {
  Handlers& h = handlers();
  std::lock_guard guard(h.mutex);
  std::erase(h.ours, display);
  std::erase(h.failed, display);
}

// Said once when a server cannot be reached, and again only after it was reached in between.
void log_open_failure(const std::string& name) {
  const char* variable = std::getenv("DISPLAY");
  const std::string shown = !name.empty() ? name : variable ? variable : "";
  if (shown.empty()) {
    base::logger("media::x11")->warn("cannot open an X display: DISPLAY is not set");
  } else {
    base::logger("media::x11")->warn("cannot open X display '{}' (is DISPLAY set?)", shown);
  }
}

}  // namespace

Connection::Connection(std::string name) : name_(std::move(name)) {}

Connection::~Connection() {
  if (display_) {
    XCloseDisplay(display_);
    forget(display_);
  }
}

::Display* Connection::display() {
  if (display_ && lost_) {
    XCloseDisplay(display_);
    forget(display_);
    display_ = nullptr;
  }
  if (!display_) {
    install_handlers();
    lost_ = false;
    display_ = XOpenDisplay(name_.empty() ? nullptr : name_.c_str());
    if (!display_ && !open_failed_) log_open_failure(name_);
    open_failed_ = !display_;
    if (display_) {
      XSetIOErrorExitHandler(display_, on_io_exit, &lost_);
      Handlers& h = handlers();
      std::lock_guard guard(h.mutex);
      h.ours.push_back(display_);
    }
  }
  return display_;
}

bool Connection::sync() {
  if (!display_ || lost_) return false;
  XSync(display_, False);
  if (lost_) return false;
  Handlers& h = handlers();
  std::lock_guard guard(h.mutex);
  const auto erased = std::erase(h.failed, display_);
  return erased == 0;
}

bool Connection::drain_events() {
  bool keyboard_changed = false;
  while (display_ && !lost_ && XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type == MappingNotify && event.xmapping.request == MappingKeyboard) {
      keyboard_changed = true;
    }
  }
  return keyboard_changed;
}

}  // namespace pelko::media::x11
