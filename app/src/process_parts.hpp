#pragma once

// The process-wide parts of the program's start on this system.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pelko/app/entry.hpp"

namespace pelko::app {

// The process's own environment.
Environment process_environment();

// This machine's host name; nothing when it has none.
std::optional<std::string> host_name();

// From now on SIGINT and SIGTERM run `on_stop` on a thread of their own (once per signal)
// instead of ending the process. Call it once.
void watch_stop_signals(std::function<void()> on_stop);

// The text recogniser's thread pool reads OMP_THREAD_LIMIT once, when the program loads, and runs
// several times slower without a limit of 1. When the variable is unset this sets it and starts
// the program afresh in this process (it does not return then); the fresh start removes it from
// its environment again, so that it applies to this process alone. When the variable was set
// already, or the restart fails, it returns and the program goes on as it is.
void restart_with_thread_limit(char** argv);

}  // namespace pelko::app
