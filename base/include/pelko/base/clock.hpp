#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace pelko::base {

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
};

// The process-wide real clock (steady_clock, system_clock, this_thread::sleep_for).
Clock& system_clock();

// A clock that moves only when told: sleep_for advances it by the duration asked.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::nanoseconds monotonic_start = std::chrono::seconds(1000),
                       std::int64_t wall_start_ns = 1'700'000'000'000'000'000);
  std::chrono::nanoseconds monotonic_now() const override;
  std::int64_t wall_now_ns() const override;
  void sleep_for(std::chrono::nanoseconds duration) override;

  // Moves both the monotonic and the wall clock forward.
  void advance(std::chrono::nanoseconds duration);
  // Sets the wall clock alone (it may go back, as a real one can).
  void set_wall_ns(std::int64_t wall_ns);

 private:
  mutable std::mutex mutex_;
  std::chrono::nanoseconds monotonic_;
  std::int64_t wall_ns_;
};

}  // namespace pelko::base
