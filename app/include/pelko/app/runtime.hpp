#pragma once

// The async run time of the page commands: two workers for command bodies that must not run on
// the window thread, and a pool for blocking jobs that grows on demand.

#include <cstddef>
#include <functional>
#include <memory>

namespace pelko::app {

class AsyncRuntime {
 public:
  using Job = std::move_only_function<void()>;

  static constexpr std::size_t kWorkers = 2;
  static constexpr std::size_t kBlockingThreads = 16;

  AsyncRuntime();
  // Drops the jobs that have not started (dropping what they hold) and waits for the running
  // ones. No job may be handed over meanwhile.
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  // Runs `job` on one of the two workers, in the order handed over. Jobs there must not wait
  // for long; blocking work goes to spawn_blocking. Any thread.
  void spawn(Job job);
  // Runs `job` on the blocking pool: a thread of its own while fewer than 16 are busy, in the
  // order handed over beyond that. A job that no thread can ever run is dropped. Any thread.
  void spawn_blocking(Job job);

  // A job that throws ends there; its worker goes on with the next one.

 private:
  class Pool;
  std::unique_ptr<Pool> blocking_;
  std::unique_ptr<Pool> async_;
};

}  // namespace pelko::app
