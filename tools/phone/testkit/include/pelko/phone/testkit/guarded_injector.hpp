#pragma once

// A recording injector behind a lock, for tests whose service loop runs on a thread of its own.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "pelko/media/fakes/recording_injector.hpp"

namespace pelko::phone::testkit {

// The recording injector behind a lock: the loop calls it on its thread, the test reads it.
class GuardedInjector final : public media::Injector {
 public:
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return inner_.calls;
  }
  // The calls once there are at least `count`, waiting at most 10 s.
  std::vector<std::string> wait_calls(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return inner_.calls.size() >= count; });
    return inner_.calls;
  }

  std::expected<void, media::MediaError> inject_mouse_move(const media::Display& display, float x,
                                                           float y) override {
    return call([&] { return inner_.inject_mouse_move(display, x, y); });
  }
  std::expected<void, media::MediaError> inject_mouse_button(std::uint8_t button,
                                                             bool pressed) override {
    return call([&] { return inner_.inject_mouse_button(button, pressed); });
  }
  std::expected<void, media::MediaError> inject_scroll(float dx, float dy) override {
    return call([&] { return inner_.inject_scroll(dx, dy); });
  }
  std::expected<void, media::MediaError> inject_key(std::string_view code, bool pressed) override {
    return call([&] { return inner_.inject_key(code, pressed); });
  }
  std::expected<void, media::MediaError> inject_text(std::string_view text) override {
    return call([&] { return inner_.inject_text(text); });
  }
  std::expected<void, media::MediaError> inject_release_all() override {
    return call([&] { return inner_.inject_release_all(); });
  }
  std::expected<void, media::MediaError> inject_ctrl_alt_del() override {
    return call([&] { return inner_.inject_ctrl_alt_del(); });
  }

 private:
  template <class F>
  std::expected<void, media::MediaError> call(F f) {
    std::expected<void, media::MediaError> result;
    {
      std::lock_guard lock(mutex_);
      result = f();
    }
    changed_.notify_all();
    return result;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  media::RecordingInjector inner_;
};

}  // namespace pelko::phone::testkit
