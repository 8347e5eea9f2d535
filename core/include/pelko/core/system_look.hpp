#pragma once

// The look worker on this system's facilities.

#include <memory>

#include "pelko/core/look.hpp"
#include "pelko/core/look_worker.hpp"

namespace pelko::core {

// The look worker that the phone service runs for `state`: the display list and screenshots of
// the X11 backend, the accessibility tree and the text recognition (made on the look thread when
// the worker starts), the screen model's server in a slot of the worker's own, and the real
// clock.
std::shared_ptr<LookWorker> system_look_worker(std::shared_ptr<LookState> state);

}  // namespace pelko::core
