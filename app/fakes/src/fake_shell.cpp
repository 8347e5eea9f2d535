/*
 * Implements fakes whose shell calls go through CallLog::record first and change the fake's own
 * state only if no failure was set for them; FakeShell::exit is the exception and keeps its code
 * either way. That state sits behind a mutex of each fake's own, apart from the one in CallLog.
 * Handlers and jobs are taken out under the lock and run after it is released, so they may call
 * the same fake again.
 */
#include "pelko/app/fakes/fake_shell.hpp"

#include <utility>

namespace pelko::app {

bool FakeMainQueue::post(std::move_only_function<void()> job) {
  // Recorded before ended_ is looked at, so a post after end() still shows in calls() and counts
  // towards fail_call.
  if (!record("post")) return false;
  std::lock_guard lock(mutex_);
  if (ended_) return false;
  jobs_.push_back(std::move(job));
  return true;
}

std::size_t FakeMainQueue::run_pending() {
  std::size_t ran = 0;
  for (;;) {
    std::move_only_function<void()> job;
    {
      std::lock_guard lock(mutex_);
      // Emptiness is checked anew for each job, so jobs queued by a running job are run and
      // counted too; a job that always posts another would keep this from returning.
      if (jobs_.empty()) return ran;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Without the lock: a job may queue more.
    job();
    ++ran;
  }
}

std::size_t FakeMainQueue::pending() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

void FakeMainQueue::end() {
  // Declared before the lock and so destroyed after it: the dropped jobs' destructors run with the
  // mutex free.
  std::deque<std::move_only_function<void()>> dropped;
  std::lock_guard lock(mutex_);
  ended_ = true;
  dropped.swap(jobs_);
}

ShellResult FakeEventBus::listen(std::string_view webview, std::string_view event,
                                 std::uint64_t handle) {
  auto result = record(
      "listen", std::string(webview) + " " + std::string(event) + " " + std::to_string(handle));
  if (!result) return result;
  std::lock_guard lock(mutex_);
  listens_.push_back({std::string(webview), std::string(event), handle});
  return {};
}

ShellResult FakeEventBus::emit(std::string_view event, const nlohmann::json& payload) {
  if (auto result = record("emit", event); !result) return result;
  std::lock_guard lock(mutex_);
  emissions_.push_back({std::string(event), payload});
  return {};
}

std::vector<ListenCall> FakeEventBus::listens() const {
  std::lock_guard lock(mutex_);
  return listens_;
}

std::vector<Emission> FakeEventBus::emissions() const {
  std::lock_guard lock(mutex_);
  return emissions_;
}

ShellResult FakeTray::build(TraySpec spec, TrayMenuHandler on_menu) {
  if (auto result = record("build"); !result) return result;
  std::lock_guard lock(mutex_);
  spec_ = std::move(spec);
  on_menu_ = std::move(on_menu);
  return {};
}

std::optional<TraySpec> FakeTray::spec() const {
  std::lock_guard lock(mutex_);
  return spec_;
}

bool FakeTray::click(std::string_view id) {
  TrayMenuHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (!spec_) return false;
    // The click runs this copy, even if a new build replaces on_menu_ meanwhile.
    handler = on_menu_;
  }
  if (handler) handler(id);
  return true;
}

ShellResult FakeGlobalShortcut::register_shortcut(std::string_view accelerator,
                                                  ShortcutHandler handler) {
  if (auto result = record("register", accelerator); !result) return result;
  std::lock_guard lock(mutex_);
  accelerator_ = std::string(accelerator);
  handler_ = std::move(handler);
  return {};
}

std::optional<std::string> FakeGlobalShortcut::registered() const {
  std::lock_guard lock(mutex_);
  return accelerator_;
}

bool FakeGlobalShortcut::play(ShortcutState state) {
  ShortcutHandler handler;
  std::string accelerator;
  {
    std::lock_guard lock(mutex_);
    if (!accelerator_) return false;
    handler = handler_;
    accelerator = *accelerator_;
  }
  if (handler) handler(accelerator, state);
  return true;
}

std::expected<InstanceClaim, std::string> FakeSingleInstance::claim(
    const std::vector<std::string>& args, std::string_view cwd, SecondStartHandler handler) {
  if (auto result = record("claim"); !result) return std::unexpected(result.error());
  std::lock_guard lock(mutex_);
  // Handing over leaves handler_ as it was, so play_second_start gives false unless an earlier
  // claim was first.
  if (other_running) {
    handed_over_.push_back({args, std::string(cwd)});
    return InstanceClaim::handed_over;
  }
  handler_ = std::move(handler);
  return InstanceClaim::first;
}

std::vector<HandedOver> FakeSingleInstance::handed_over() const {
  std::lock_guard lock(mutex_);
  return handed_over_;
}

bool FakeSingleInstance::play_second_start(std::vector<std::string> args, std::string cwd) {
  SecondStartHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  // Empty when no claim came first, or when that claim brought no handler.
  if (!handler) return false;
  handler(std::move(args), std::move(cwd));
  return true;
}

void FakeShell::exit(int code) {
  (void)record("exit", std::to_string(code));
  // The code is kept even when a failure was set for this call, as exit has no result to give it
  // back in. The process itself goes on.
  std::lock_guard lock(mutex_);
  exit_codes_.push_back(code);
}

std::vector<int> FakeShell::exit_codes() const {
  std::lock_guard lock(mutex_);
  return exit_codes_;
}

}  // namespace pelko::app
