/*
 * Wires the system's media, relay, clock, random source and data protector into the service loop.
 * The overload without relay options fills in defaults and calls the one with them, which builds
 * the platform and hands over to the loop that takes it.
 */
#include "pelko/core/system_service.hpp"

#include <utility>

#include "pelko/base/clock.hpp"
#include "pelko/base/random.hpp"
#include "pelko/core/pc.hpp"
#include "pelko/core/relay_port.hpp"
#include "pelko/media/capture.hpp"
#include "pelko/media/input.hpp"
#include "pelko/media/platform.hpp"
#include "pelko/os/protect.hpp"

namespace pelko::core {

void service_loop(ServiceConfig config, base::Receiver<AppMsg> commands,
                  ServiceEventHandler on_event) {
  service_loop(std::move(config), std::move(commands), std::move(on_event), RelayOptions{});
}

void service_loop(ServiceConfig config, base::Receiver<AppMsg> commands,
                  ServiceEventHandler on_event, RelayOptions relay_options) {
  const media::MediaPlatform& media = media::system_platform();
  const media::CapturePlatform& capture = media::system_capture_platform();
  media::SendInputInjector injector(media);
  const auto relay = system_relay_port(std::move(relay_options));
  // Reads phones_path, so this must come before config is moved into the loop call below.
  const auto protector = os::user_data_protector(config.phones_path.parent_path());
  // The platform borrows locals of this function, also through the lambda's captures, so nothing
  // may use it after the loop returns.
  ServicePlatform platform{
      .clock = base::system_clock(),
      .random = base::system_random(),
      .relay = *relay,
      .media = media,
      .capturer_new = [&](std::uint32_t width) { return capturer_new(media, capture, width); },
      .injector = injector,
      .protector = *protector,
      .start_thread = start_detached_thread,
  };
  service_loop(std::move(config), std::move(commands), std::move(on_event), platform);
}

}  // namespace pelko::core
