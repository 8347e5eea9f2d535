#include "pelko/base/clock.hpp"

#include <thread>

namespace pelko::base {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::nanoseconds monotonic_now() const override {
    return std::chrono::steady_clock::now().time_since_epoch();
  }
  std::int64_t wall_now_ns() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void sleep_for(std::chrono::nanoseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

ManualClock::ManualClock(std::chrono::nanoseconds monotonic_start, std::int64_t wall_start_ns)
    : monotonic_(monotonic_start), wall_ns_(wall_start_ns) {}

std::chrono::nanoseconds ManualClock::monotonic_now() const {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

std::int64_t ManualClock::wall_now_ns() const {
  std::lock_guard lock(mutex_);
  return wall_ns_;
}

void ManualClock::sleep_for(std::chrono::nanoseconds duration) {
  if (duration > std::chrono::nanoseconds::zero()) advance(duration);
}

void ManualClock::advance(std::chrono::nanoseconds duration) {
  std::lock_guard lock(mutex_);
  monotonic_ += duration;
  wall_ns_ += duration.count();
}

void ManualClock::set_wall_ns(std::int64_t wall_ns) {
  std::lock_guard lock(mutex_);
  wall_ns_ = wall_ns;
}

}  // namespace pelko::base
