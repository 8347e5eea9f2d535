/*
 * Supplies time from the operating system's clocks or from a clock that moves only when told. The
 * manual clock changes its time under a mutex, releases it and then runs the registered wake-ups.
 * A thread waiting on it therefore needs a watch that notifies its condition variable, and must
 * check its deadline again after wait_until returns.
 */
#include "pelko/base/clock.hpp"

#include <thread>

namespace pelko::base {
namespace {

using std::chrono::nanoseconds;

class SystemClock final : public Clock {
 public:
  nanoseconds monotonic_now() const override {
    return std::chrono::steady_clock::now().time_since_epoch();
  }
  std::int64_t wall_now_ns() const override {
    return std::chrono::duration_cast<nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void sleep_for(nanoseconds duration) override { std::this_thread::sleep_for(duration); }
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  nanoseconds deadline) const override {
    // monotonic_now() is steady_clock's own count, so the deadline converts directly.
    cv.wait_until(lock,
                  std::chrono::steady_clock::time_point(
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline)));
  }
  // Real time passes a deadline without help, so there is nothing to register and the handle is
  // null.
  ClockWatch watch(std::function<void()>) override { return nullptr; }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

// Caps the sum instead of overflowing: at now = 10, a timeout of max - 5 gives max. A zero or
// negative timeout gives now, a deadline already reached. The subtraction relies on now not being
// negative.
nanoseconds deadline_after(const Clock& clock, nanoseconds timeout) {
  const nanoseconds now = clock.monotonic_now();
  if (timeout <= nanoseconds::zero()) return now;
  return timeout >= nanoseconds::max() - now ? nanoseconds::max() : now + timeout;
}

ManualClock::ManualClock(nanoseconds monotonic_start, std::int64_t wall_start_ns)
    : monotonic_(monotonic_start), wall_ns_(wall_start_ns) {}

nanoseconds ManualClock::monotonic_now() const {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

std::int64_t ManualClock::wall_now_ns() const {
  std::lock_guard lock(mutex_);
  return wall_ns_;
}

void ManualClock::sleep_for(nanoseconds duration) {
  // Moves time forward without blocking; the test keeps a negative duration from moving it back.
  if (duration > nanoseconds::zero()) advance(duration);
}

void ManualClock::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                             nanoseconds) const {
  // Only a move of this clock can pass the deadline, and every move wakes the watchers.
  cv.wait(lock);
}

ClockWatch ManualClock::watch(std::function<void()> wake) {
  // The handle keeps the list alive, so it may outlive the clock.
  struct Handle {
    std::shared_ptr<Watchers> watchers;
    // List iterators stay valid while other watches come and go.
    std::list<std::function<void()>>::iterator entry;
    // Waits for a running round of wake-ups to end, so a wake-up must not drop a watch of the same
    // clock.
    ~Handle() {
      std::lock_guard lock(watchers->mutex);
      watchers->wakes.erase(entry);
    }
  };
  std::lock_guard lock(watchers_->mutex);
  const auto entry = watchers_->wakes.insert(watchers_->wakes.end(), std::move(wake));
  return std::make_shared<Handle>(watchers_, entry);
}

void ManualClock::advance(nanoseconds duration) {
  {
    // Released before waking, so that a wake-up can read this clock.
    std::lock_guard lock(mutex_);
    monotonic_ += duration;
    wall_ns_ += duration.count();
  }
  wake_watchers();
}

void ManualClock::set_wall_ns(std::int64_t wall_ns) {
  {
    std::lock_guard lock(mutex_);
    wall_ns_ = wall_ns;
  }
  wake_watchers();
}

void ManualClock::wake_watchers() {
  // Held while waking, so a watch is never dropped while its wake-up runs.
  std::lock_guard lock(watchers_->mutex);
  for (const auto& wake : watchers_->wakes) wake();
}

}  // namespace pelko::base
