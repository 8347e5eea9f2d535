#include "pelko/phone/testkit/service_run.hpp"

#include <chrono>
#include <utility>

#include "pelko/base/clock.hpp"
#include "pelko/base/random.hpp"
#include "pelko/media/fakes/scripted_capturer.hpp"

namespace pelko::phone::testkit {

ServiceRun::ServiceRun(ServiceSetup setup)
    : setup_(std::move(setup)), protector_(os::user_data_protector(setup_.folder)) {
  media_.displays.monitor_list.emplace();
  media_.displays.monitor_list->push_back(media::FakeDisplaySource::monitor(
      u"\\\\.\\DISPLAY1", 0, 0, setup_.display_width, setup_.display_height, true));
}

ServiceRun::~ServiceRun() { stop(); }

void ServiceRun::start() {
  auto [tx, rx] = base::make_channel<core::AppMsg>();
  tell_.emplace(std::move(tx));
  platform_.emplace(core::ServicePlatform{
      .clock = base::system_clock(),
      .random = base::system_random(),
      .relay = *setup_.relay,
      .media = media_.platform(),
      .capturer_new =
          [red = setup_.red, green = setup_.green, blue = setup_.blue](std::uint32_t width) {
            const std::uint32_t height = width * 9 / 16;
            auto capturer =
                std::make_unique<media::ScriptedCapturer>(1, media::FrameSize{width, height});
            capturer->push_solid_frame(width, height, red, green, blue);
            return capturer;
          },
      .injector = injector_,
      .protector = *protector_,
      .start_thread = core::start_detached_thread,
  });
  core::ServiceConfig config{setup_.base, setup_.pc_name, phones_path(), setup_.look};
  loop_ = std::thread([this, config = std::move(config), rx = std::move(rx)]() mutable {
    core::service_loop(
        std::move(config), std::move(rx),
        [this](core::ServiceEvent event) {
          {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
          }
          changed_.notify_all();
        },
        *platform_);
  });
}

void ServiceRun::tell(core::AppMsg message) {
  if (tell_) (void)tell_->send(std::move(message));
}

void ServiceRun::stop() {
  tell(core::app_msg::Quit{});
  if (loop_.joinable()) loop_.join();
}

std::vector<core::ServiceEvent> ServiceRun::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

void ServiceRun::wait_for(std::size_t& from,
                          const std::function<bool(const core::ServiceEvent&)>& take) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(10), [&] {
    for (; from < events_.size(); ++from) {
      if (take(events_[from])) {
        ++from;
        return true;
      }
    }
    return false;
  });
}

}  // namespace pelko::phone::testkit
