#include "pelko/app/runtime.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace pelko::app {

// Threads started on demand up to a limit, taking jobs first in, first out.
class AsyncRuntime::Pool {
 public:
  explicit Pool(std::size_t max_threads) : max_threads_(max_threads) {}

  ~Pool() {
    std::deque<Job> dropped;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      dropped.swap(queue_);
    }
    wake_.notify_all();
    dropped.clear();  // outside the lock: a job's belongings may answer a call as they go
    for (std::thread& thread : threads_) thread.join();
  }

  void submit(Job job) {
    Job unrunnable;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        unrunnable = std::move(job);
      } else {
        queue_.push_back(std::move(job));
        if (queue_.size() > idle_ && threads_.size() < max_threads_) grow();
        if (threads_.empty()) {
          unrunnable = std::move(queue_.back());
          queue_.pop_back();
        }
      }
    }
    wake_.notify_one();
  }

 private:
  // Called with the mutex held. A thread that cannot be started leaves the job to the threads
  // there are.
  void grow() {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
    }
  }

  void work() {
    std::unique_lock lock(mutex_);
    while (true) {
      ++idle_;
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (stopping_) return;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
      }
      job = nullptr;
      lock.lock();
    }
  }

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

AsyncRuntime::AsyncRuntime()
    : blocking_(std::make_unique<Pool>(kBlockingThreads)),
      async_(std::make_unique<Pool>(kWorkers)) {}

// The workers may still hand jobs to the blocking pool while they end, so they go first.
AsyncRuntime::~AsyncRuntime() {
  async_.reset();
  blocking_.reset();
}

void AsyncRuntime::spawn(Job job) { async_->submit(std::move(job)); }

void AsyncRuntime::spawn_blocking(Job job) { blocking_->submit(std::move(job)); }

}  // namespace pelko::app
