#pragma once

#include <stdexcept>
#include <string>

namespace pelko::engine {

// The one failure type of the engine's internal code: a malformed model file, a missing key or
// tensor, or a fault inside a computation. The engine's guarded entry points catch it and report
// their own sentence; the text here is for diagnostics and never reaches the user.
class EngineFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws EngineFault with the given text.
[[noreturn]] inline void engine_fail(const std::string& text) { throw EngineFault(text); }

}  // namespace pelko::engine
