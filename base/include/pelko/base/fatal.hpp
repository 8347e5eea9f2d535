#pragma once

#include <string_view>

namespace pelko::base {

// The exit code of a program ended by a fatal error.
inline constexpr int kFatalExitCode = 101;

// Ends the program at once for an error it cannot go on after: `text` and a line break on
// standard error, then exit code 101 without running destructors, which other threads may still
// be using. Any thread.
[[noreturn]] void fatal_error(std::string_view text);

}  // namespace pelko::base
