#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace pelko::media::x11test {

struct XvfbOptions {
  // One "WxHxD" per screen; more than one makes sense with Xinerama only.
  std::vector<std::string> screens{"1280x1024x24"};
  bool randr = true;
  bool xinerama = false;
};

// An Xvfb of the caller's own, so that monitors, pointer and keyboard are shared with no other
// test. The server never resets (its state survives its last client) and ends with the object,
// or with the process that made it.
class XvfbServer {
 public:
  explicit XvfbServer(XvfbOptions options = {});
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // Ends the server and waits for it (nothing when it has already ended).
  void stop();

  // The display name (":N"); empty when the server could not be started.
  const std::string& name() const { return name_; }
  // Why the server could not be started.
  const std::string& failure() const { return failure_; }
  // The server's process; 0 when it is not running.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
  std::string name_;
  std::string failure_;
};

// Whether a test that cannot start its X server must fail instead of being skipped: in CI
// (CI=true), where the X11 backend has to be tested for real.
bool x_server_required();

}  // namespace pelko::media::x11test
