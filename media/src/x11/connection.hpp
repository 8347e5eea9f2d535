#pragma once

#include <X11/Xlib.h>

#include <mutex>
#include <string>

namespace pelko::media::x11 {

// One connection to an X server, opened on first use and again after the server went away.
// Each backend object owns one, so that threads never share a connection; callers hold lock()
// around every use of display().
class Connection {
 public:
  // `name` is an X display name such as ":0"; empty means the DISPLAY environment variable.
  explicit Connection(std::string name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

  // The open display, or null when the server cannot be reached (logged as "media::x11" at the
  // first failed attempt after a success). With the lock held.
  ::Display* display();

  // Runs XSync and reports whether the server answered without a protocol error since the last
  // call (errors of this connection never end the process). With the lock held.
  bool sync();

  // Reads and drops the events the server sent unasked (every client gets mapping changes), and
  // tells whether the keyboard map changed among them. With the lock held.
  bool drain_events();

  // False once the server went away (until display() reconnects). With the lock held.
  bool connected() const { return display_ && !lost_; }

 private:
  std::mutex mutex_;
  std::string name_;
  ::Display* display_ = nullptr;
  bool lost_ = false;
  bool open_failed_ = false;  // the last attempt to open found no server
};

}  // namespace pelko::media::x11
