#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace pelko::base {

// Keeps a wake-up registered with Clock::watch; dropping it unregisters the wake-up.
using ClockWatch = std::shared_ptr<void>;

// Time as the system sees it. Code that waits or measures takes a Clock& so tests can use
// ManualClock and never sleep for real. Implementations are safe to call from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time since an arbitrary origin; never goes back.
  virtual std::chrono::nanoseconds monotonic_now() const = 0;
  // Wall-clock time in nanoseconds since 1970-01-01 UTC.
  virtual std::int64_t wall_now_ns() const = 0;
  // Blocks the calling thread for `duration` (a ManualClock advances instead).
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;

  // Blocks on `cv`, whose mutex `lock` holds, until it is notified or monotonic_now() reaches
  // `deadline`. It may return early; the caller rechecks its condition and the time. A clock
  // whose time moves only when told (ManualClock) waits for a notification alone, so a waiter
  // must also hold a watch() that notifies `cv` (under the same mutex) when the time moves.
  virtual void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          std::chrono::nanoseconds deadline) const = 0;
  // Calls `wake` after each move of this clock's time made by a call (advance, sleep_for)
  // rather than by the passing of real time, until the returned watch is dropped. `wake` runs on
  // the moving thread with no lock of the clock held. Drop the watch without holding a lock that
  // `wake` takes. Real clocks never call `wake`.
  virtual ClockWatch watch(std::function<void()> wake) = 0;
};

// The process-wide real clock (steady_clock, system_clock, this_thread::sleep_for).
Clock& system_clock();

// The monotonic time `timeout` after now, saturated instead of overflowing.
std::chrono::nanoseconds deadline_after(const Clock& clock, std::chrono::nanoseconds timeout);

// A clock that moves only when told: sleep_for advances it by the duration asked, and every
// move wakes the waiters that watch it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::nanoseconds monotonic_start = std::chrono::seconds(1000),
                       std::int64_t wall_start_ns = 1'700'000'000'000'000'000);
  std::chrono::nanoseconds monotonic_now() const override;
  std::int64_t wall_now_ns() const override;
  void sleep_for(std::chrono::nanoseconds duration) override;
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  std::chrono::nanoseconds deadline) const override;
  ClockWatch watch(std::function<void()> wake) override;

  // Moves both the monotonic and the wall clock forward.
  void advance(std::chrono::nanoseconds duration);
  // Sets the wall clock alone (it may go back, as a real one can).
  void set_wall_ns(std::int64_t wall_ns);

 private:
  struct Watchers {
    std::mutex mutex;
    std::list<std::function<void()>> wakes;
  };
  void wake_watchers();

  mutable std::mutex mutex_;
  std::chrono::nanoseconds monotonic_;
  std::int64_t wall_ns_;
  std::shared_ptr<Watchers> watchers_ = std::make_shared<Watchers>();
};

}  // namespace pelko::base
