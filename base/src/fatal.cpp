/*
 * Writes the message and flushes it by hand, because std::_Exit need not flush streams.
 */
#include "pelko/base/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace pelko::base {

void fatal_error(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::_Exit(kFatalExitCode);
}

}  // namespace pelko::base
