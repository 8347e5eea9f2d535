// A program the install tests run under names of their own. It runs setup_main with its own
// file name as the program's (or PELKO_PROBE_NAME's, for a copy that arrives under another name,
// as an update does); when that says to start, it leaves a file in the folder named by
// PELKO_PROBE_MARKERS holding its program path, and with PELKO_PROBE_IDLE set it then waits (a
// minute at most, so nothing stays behind).
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pelko/core/install.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  std::error_code error;
  const std::filesystem::path own = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return 3;
  const char* named = std::getenv("PELKO_PROBE_NAME");
  const std::string name = named != nullptr ? std::string(named) : own.filename().native();
  if (!pelko::core::setup_main(pelko::core::names::kVersion, arguments, name)) {
    return 0;
  }
  if (const char* markers = std::getenv("PELKO_PROBE_MARKERS")) {
    const std::filesystem::path marker =
        std::filesystem::path(markers) / ("started-" + std::to_string(::getpid()));
    std::ofstream(marker.native() + ".part") << own.native();
    std::filesystem::rename(marker.native() + ".part", marker, error);
  }
  if (std::getenv("PELKO_PROBE_IDLE") != nullptr) {
    std::this_thread::sleep_for(std::chrono::minutes(1));
  }
  return 0;
}
