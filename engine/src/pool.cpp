#include "pelko/engine/pool.hpp"

#include <immintrin.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <system_error>

#include "park.hpp"
#include "pelko/engine/fault.hpp"

namespace pelko::engine {

namespace {

// States of a worker's wake word.
constexpr std::uint32_t kIdle = 0;    // not parked, no wake-up pending
constexpr std::uint32_t kToken = 1;   // woken while not parked: the next park returns at once
constexpr std::uint32_t kParked = 2;  // parked in the kernel; a waker has to call park_wake

// A waiting worker pauses until its wait counter reaches kSpinUntil, yields until kYieldUntil,
// and parks from then on. A published job or shutdown ends a park at once through the wake token,
// which cannot be missed, so the park's time-out is only a safety net: it is long because every
// timed wake-up costs tens of microseconds of CPU, and idle workers must stay nearly free.
constexpr std::uint64_t kSpinUntil = 20'000;
constexpr std::uint64_t kYieldUntil = 21'000;
constexpr std::chrono::milliseconds kParkTime{50};

constexpr std::size_t kCacheLine = 64;

}  // namespace

struct alignas(kCacheLine) WakeToken {
  std::atomic<std::uint32_t> word{kIdle};
};

// The job record. The publisher writes job, next, total and pending before it advances epoch; a
// worker reads epoch (acquire) before job and total, and decrements pending (release) when it has
// left the job, so the plain fields are never written while a worker may read them. Fields are
// grouped by cache line: what waiting workers read, the task counter, and the countdown.
struct PoolShared {
  alignas(kCacheLine) std::atomic<std::uint64_t> epoch{0};
  std::uint64_t total = 0;
  const PoolTask* job = nullptr;
  std::atomic<bool> stop{false};

  alignas(kCacheLine) std::atomic<std::uint64_t> next{0};

  alignas(kCacheLine) std::atomic<std::uint64_t> pending{0};

  // The first exception of the current job: claimed through `failed`, written by the thread that
  // claimed it, read by the publisher once pending is 0.
  alignas(kCacheLine) std::atomic<bool> failed{false};
  std::exception_ptr failure;
  std::unique_ptr<WakeToken[]> tokens;
};

namespace {

void wake(WakeToken& token) {
  if (token.word.exchange(kToken, std::memory_order_seq_cst) == kParked) park_wake(token.word);
}

// One park of at most kParkTime, or none when a wake-up token is waiting; consumes the token.
void park(WakeToken& token) {
  std::uint32_t expected = kIdle;
  if (token.word.compare_exchange_strong(expected, kParked, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
    park_wait(token.word, kParked, kParkTime);
  }
  token.word.exchange(kIdle, std::memory_order_acq_rel);
}

void take_tasks(PoolShared& shared, const PoolTask& job, std::uint64_t total) noexcept {
  try {
    for (std::uint64_t i = shared.next.fetch_add(1, std::memory_order_relaxed); i < total;
         i = shared.next.fetch_add(1, std::memory_order_relaxed)) {
      job(static_cast<std::size_t>(i));
    }
  } catch (...) {
    if (!shared.failed.exchange(true, std::memory_order_relaxed)) {
      shared.failure = std::current_exception();
    }
    // The job has failed: hand out no further task numbers.
    shared.next.store(total, std::memory_order_relaxed);
  }
}

void worker_loop(std::shared_ptr<PoolShared> share, std::size_t index) noexcept {
  PoolShared& shared = *share;
  WakeToken& token = shared.tokens[index];
  std::uint64_t served = 0;
  std::uint64_t waits = 0;
  for (;;) {
    std::uint64_t epoch;
    while ((epoch = shared.epoch.load(std::memory_order_acquire)) == served) {
      ++waits;
      if (waits < kSpinUntil) {
        _mm_pause();
      } else if (waits < kYieldUntil) {
        std::this_thread::yield();
      } else {
        park(token);
      }
      if (shared.stop.load(std::memory_order_acquire)) return;
    }
    served = epoch;
    take_tasks(shared, *shared.job, shared.total);
    shared.pending.fetch_sub(1, std::memory_order_release);
    waits = 0;
  }
}

}  // namespace

WorkerPool pool_new(std::size_t threads) {
  const std::size_t count = threads > 1 ? threads - 1 : 0;
  WorkerPool pool;
  pool.shared_ = std::make_shared<PoolShared>();
  pool.shared_->tokens = std::make_unique<WakeToken[]>(count);
  pool.workers_.reserve(count);
  // When a thread fails to start, leaving here drops the pool, which stops those already running.
  try {
    for (std::size_t i = 0; i < count; ++i) {
      pool.workers_.push_back(
          {std::thread(worker_loop, pool.shared_, i), &pool.shared_->tokens[i]});
    }
  } catch (const std::system_error& error) {
    engine_fail(std::string("could not start a worker thread: ") + error.what());
  }
  return pool;
}

WorkerPool& WorkerPool::operator=(WorkerPool&& other) noexcept {
  if (this != &other) {
    shutdown();
    workers_ = std::move(other.workers_);
    shared_ = std::move(other.shared_);
  }
  return *this;
}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::shutdown() noexcept {
  if (!shared_) return;
  shared_->stop.store(true, std::memory_order_release);
  for (Worker& worker : workers_) wake(*worker.token);
  for (Worker& worker : workers_) worker.thread.join();
  workers_.clear();
  shared_.reset();
}

std::size_t WorkerPool::parked_count() const noexcept {
  std::size_t parked = 0;
  for (const Worker& worker : workers_) {
    if (worker.token->word.load(std::memory_order_relaxed) == kParked) ++parked;
  }
  return parked;
}

void pool_run(WorkerPool& pool, const PoolTask& task, std::size_t count) {
  if (pool.workers_.empty()) {
    for (std::size_t i = 0; i < count; ++i) task(i);
    return;
  }
  PoolShared& shared = *pool.shared_;
  shared.job = &task;
  shared.next.store(0, std::memory_order_release);
  shared.total = count;
  shared.pending.store(pool.workers_.size(), std::memory_order_release);
  shared.epoch.fetch_add(1, std::memory_order_seq_cst);
  for (WorkerPool::Worker& worker : pool.workers_) wake(*worker.token);

  take_tasks(shared, task, count);
  while (shared.pending.load(std::memory_order_acquire) != 0) _mm_pause();

  if (shared.failed.load(std::memory_order_relaxed)) {
    shared.failed.store(false, std::memory_order_relaxed);
    std::rethrow_exception(std::exchange(shared.failure, nullptr));
  }
}

}  // namespace pelko::engine
