#pragma once

// One instance per user over a Unix socket "cc.pelko.desktop.sock" in the runtime folder.

#include <atomic>
#include <string>
#include <thread>

#include "pelko/app/shell.hpp"

namespace pelko::app::gtk {

// The folder of the socket: `runtime_dir` if given, else $XDG_RUNTIME_DIR, else a 0700 folder
// of ours in /tmp named with the uid, whose owner and mode are checked.
std::expected<std::string, std::string> instance_folder(const std::string& runtime_dir);

class SocketInstance final : public SingleInstance {
 public:
  SocketInstance(MainQueue& queue, std::string runtime_dir);
  ~SocketInstance() override;
  SocketInstance(const SocketInstance&) = delete;
  SocketInstance& operator=(const SocketInstance&) = delete;

  std::expected<InstanceClaim, std::string> claim(const std::vector<std::string>& args,
                                                  std::string_view cwd,
                                                  SecondStartHandler handler) override;

 private:
  void serve(SecondStartHandler handler);

  MainQueue& queue_;
  std::string runtime_dir_;
  std::string path_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
};

}  // namespace pelko::app::gtk
