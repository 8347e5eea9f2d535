#pragma once

// The phone service loop on this system's facilities.

#include "pelko/core/service.hpp"

namespace pelko::core {

// service_loop on the X11 display, capture and input, the relay over the network (the system's
// certificate authorities), data protection under the folder of `config.phones_path`, the real
// clock and random source, and a detached look thread.
void service_loop(ServiceConfig config, base::Receiver<AppMsg> commands,
                  ServiceEventHandler on_event);

}  // namespace pelko::core
