#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

#include "pelko/base/clock.hpp"

namespace pelko::core::testing {

// A manual clock that lets a test look on: `before_read` runs before each read of the monotonic
// time, `on_sleep` with each sleep asked (which then advances the clock as usual).
class HookedClock final : public base::Clock {
 public:
  std::function<void()> before_read = [] {};
  std::function<void(std::chrono::nanoseconds)> on_sleep = [](std::chrono::nanoseconds) {};

  std::chrono::nanoseconds monotonic_now() const override {
    before_read();
    return manual_.monotonic_now();
  }
  std::int64_t wall_now_ns() const override { return manual_.wall_now_ns(); }
  void sleep_for(std::chrono::nanoseconds duration) override {
    on_sleep(duration);
    manual_.sleep_for(duration);
  }
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  std::chrono::nanoseconds deadline) const override {
    manual_.wait_until(cv, lock, deadline);
  }
  base::ClockWatch watch(std::function<void()> wake) override {
    return manual_.watch(std::move(wake));
  }

 private:
  base::ManualClock manual_;
};

}  // namespace pelko::core::testing
