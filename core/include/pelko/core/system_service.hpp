#pragma once

// The phone service loop on this system's facilities.

#include "pelko/core/relay.hpp"
#include "pelko/core/service.hpp"

namespace pelko::core {

// service_loop on the X11 display, capture and input, the relay over the network (the system's
// certificate authorities), data protection under the folder of `config.phones_path`, the real
// clock and random source, and a detached look thread.
void service_loop(ServiceConfig config, base::Receiver<AppMsg> commands,
                  ServiceEventHandler on_event);
// The same with these relay client options, e.g. a certificate authority of the relay's own.
void service_loop(ServiceConfig config, base::Receiver<AppMsg> commands,
                  ServiceEventHandler on_event, RelayOptions relay_options);

}  // namespace pelko::core
