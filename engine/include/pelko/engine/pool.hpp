// The engine's worker pool: a fixed set of worker threads plus the thread that publishes a job,
// all taking numbered tasks from one shared counter. Publishing a job takes no lock and allocates
// nothing.
#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace pelko::engine {

// A reference to a task body, called with each task number. It refers to the callable without
// owning it; the callable has to outlive the pool_run call that receives it (a lambda argument
// does).
class PoolTask {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, PoolTask> &&
           std::is_invocable_v<std::remove_reference_t<F>&, std::size_t>) PoolTask(F&& body)
  noexcept  // implicit, so that a lambda can be passed as it stands
      : context_(const_cast<void*>(static_cast<const void*>(std::addressof(body)))),
        call_([](void* context, std::size_t task) {
          (*static_cast<std::remove_reference_t<F>*>(context))(task);
        }) {}

  void operator()(std::size_t task) const { call_(context_, task); }

 private:
  void* context_;
  void (*call_)(void* context, std::size_t task);
};

struct PoolShared;
struct WakeToken;

// Worker threads that live as long as the pool. Dropping the pool stops and joins them. A
// default-constructed pool has no workers.
class WorkerPool {
 public:
  WorkerPool() = default;
  WorkerPool(WorkerPool&& other) noexcept = default;
  WorkerPool& operator=(WorkerPool&& other) noexcept;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // W, the number of worker threads. A step publishes a job only when this is above zero.
  std::size_t worker_count() const noexcept { return workers_.size(); }

  // How many workers are parked in the kernel at this moment (for diagnostics and tests).
  std::size_t parked_count() const noexcept;

 private:
  struct Worker {
    std::thread thread;
    WakeToken* token;
  };

  friend WorkerPool pool_new(std::size_t threads);
  friend void pool_run(WorkerPool& pool, const PoolTask& task, std::size_t count);

  void shutdown() noexcept;

  std::vector<Worker> workers_;
  std::shared_ptr<PoolShared> shared_;
};

// Starts threads - 1 workers (none for 0 or 1 threads). Throws when a thread cannot be started,
// after stopping the workers already running.
WorkerPool pool_new(std::size_t threads);

// Runs task(0) ... task(count - 1), each exactly once, spread over the workers and the calling
// thread, and returns when every task has returned. Only the pool's owning thread calls this, and
// never from inside a task. When tasks throw, the first exception is kept, the remaining task
// numbers are skipped, and it is rethrown here once every worker has left the job; the pool stays
// usable.
void pool_run(WorkerPool& pool, const PoolTask& task, std::size_t count);

}  // namespace pelko::engine
