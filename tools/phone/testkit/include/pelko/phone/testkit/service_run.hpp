#pragma once

// The phone service loop on a thread of its own, for end-to-end tests: fake media with one
// display, a capturer of solid frames (16:9 at the asked width), the guarded injector, the real
// data protection in the test's folder and the real clock and random source. Every event the loop
// reports is kept for the test to wait on.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pelko/core/service.hpp"
#include "pelko/media/fakes/fake_platform.hpp"
#include "pelko/os/protect.hpp"
#include "pelko/phone/testkit/guarded_injector.hpp"

namespace pelko::phone::testkit {

struct ServiceSetup {
  std::string base;  // the relay's web address
  core::RelayPort* relay = nullptr;
  std::filesystem::path folder;  // phones.bin and the data protection's key live here
  std::shared_ptr<core::LookWorker> look;
  std::int32_t display_width = 1920;
  std::int32_t display_height = 1080;
  std::uint8_t red = 30, green = 90, blue = 160;  // the frames' colour
  std::string pc_name = "Desk";
};

class ServiceRun {
 public:
  explicit ServiceRun(ServiceSetup setup);
  // Quits the loop and waits for it.
  ~ServiceRun();
  ServiceRun(const ServiceRun&) = delete;
  ServiceRun& operator=(const ServiceRun&) = delete;

  void start();
  void tell(core::AppMsg message);
  // Tells the loop to quit and waits until it has ended.
  void stop();

  std::filesystem::path phones_path() const { return setup_.folder / "phones.bin"; }
  os::DataProtector& protector() { return *protector_; }
  GuardedInjector& injector() { return injector_; }
  std::vector<core::ServiceEvent> events();

  // The first event of type E at or after position `from`, waiting at most 10 s; `from` moves
  // past it, or to the end when none came.
  template <class E>
  std::optional<E> wait_event(std::size_t& from) {
    std::optional<E> found;
    wait_for(from, [&](const core::ServiceEvent& event) {
      const auto* e = std::get_if<E>(&event);
      if (e) found = *e;
      return e != nullptr;
    });
    return found;
  }

 private:
  void wait_for(std::size_t& from, const std::function<bool(const core::ServiceEvent&)>& take);

  ServiceSetup setup_;
  std::unique_ptr<os::DataProtector> protector_;
  media::FakePlatform media_;
  GuardedInjector injector_;
  std::optional<core::ServicePlatform> platform_;
  std::optional<base::Sender<core::AppMsg>> tell_;
  std::thread loop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<core::ServiceEvent> events_;
};

}  // namespace pelko::phone::testkit
