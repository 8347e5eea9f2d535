#pragma once

// The one record of shared state the shell keeps for the life of the program, and tell, the one
// way the shell posts a message to the phone service.

#include <memory>
#include <mutex>
#include <utility>

#include "pelko/app/view.hpp"
#include "pelko/base/channel.hpp"
#include "pelko/core/look.hpp"
#include "pelko/core/service.hpp"
#include "pelko/core/update.hpp"
#include "pelko/core/writer.hpp"

namespace pelko::app {

// A value behind its own mutex, reached only while the mutex is held.
template <class T>
class Guarded {
 public:
  explicit Guarded(T value = T{}) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs `use` on the value with the mutex held and gives its result.
  template <class Use>
  decltype(auto) with(Use&& use) {
    std::lock_guard lock(mutex_);
    return std::forward<Use>(use)(value_);
  }

 private:
  std::mutex mutex_;
  T value_;
};

// The states the shell shares with the threads that work on them.
struct AppShares {
  // The Find state; the phone service holds another share.
  std::shared_ptr<core::LookState> look{};
  // The tool-calling runner's state.
  std::shared_ptr<core::WriterState> writer{};
  // The self-update state.
  std::shared_ptr<core::Updater> update{};
};

// Made once by the set-up step and never replaced. Commands, the tray, shortcut and window
// handlers and the service's event sink reach it through the application handle, from any
// thread.
//
// Lock order: `view` is never held together with the sender's mutex (tell), and it is taken
// before the look state's and the download slot's locks, never after them.
class App {
 public:
  App(AppShares shares, base::Sender<core::AppMsg> sender);

  const std::shared_ptr<core::LookState> look;
  const std::shared_ptr<core::WriterState> writer;
  const std::shared_ptr<core::Updater> update;

 private:
  friend void tell(App& app, core::AppMsg message);
  // The shell's end of the channel to the phone service.
  Guarded<base::Sender<core::AppMsg>> sender_;

 public:
  // What the shell knows of the phones; starts empty.
  Guarded<AppView> view;
};

// Posts `message` to the phone service and never waits for it; callable from any thread, but
// not while `view` is held. Once the service has ended the message is dropped without a report.
void tell(App& app, core::AppMsg message);

}  // namespace pelko::app
