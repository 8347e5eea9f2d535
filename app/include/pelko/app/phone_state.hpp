#pragma once

// The shell's side of the phone service's events, and the phone-state record the pages draw.

#include <nlohmann/json.hpp>

#include "pelko/app/shell.hpp"
#include "pelko/core/service.hpp"
#include "pelko/os/figures.hpp"

namespace pelko::app {

class App;

// The screen model needs this much free memory, in MiB.
inline constexpr std::uint64_t kScreenModelNeedMb = 1500;
// And the PC at least this much memory in all (6000 MiB).
inline constexpr std::uint64_t kScreenModelMinTotalBytes = 6'291'456'000;

// The record of the phones and of Find, built afresh under the view's lock (then the look
// state's and the download slot's locks, in turn). Any thread that holds no such lock.
nlohmann::json phone_state_json(App& app, const os::SystemFigures& figures = os::system_figures());

// The phone service's event sink, on the service thread: updates the view, queues the bar and
// task jobs on the main thread, then emits the record as "phone". Failures to queue or emit are
// ignored.
void on_service_event(const AppHandle& handle, core::ServiceEvent event,
                      const os::SystemFigures& figures = os::system_figures());

}  // namespace pelko::app
