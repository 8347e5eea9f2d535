#pragma once

#include <cstddef>
#include <functional>

namespace pelko::app {

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it to end. False when
// the thread cannot be started (then `body` has not run).
bool run_on_stack_thread(std::size_t stack_bytes, std::function<void()> body);

}  // namespace pelko::app
