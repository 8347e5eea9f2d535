// A program the copies tests run under names of their own. "idle" waits to be killed; "end"
// first ends the other copies of its own name, then writes the file named by its second
// argument and waits. Either way it leaves by itself after a minute, so nothing stays behind.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <thread>

#include "pelko/os/copies.hpp"

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "end") {
    std::error_code error;
    const std::filesystem::path own = std::filesystem::read_symlink("/proc/self/exe", error);
    pelko::os::system_program_copies().end_others(own.filename().native());
    if (std::FILE* marker = std::fopen(argv[2], "w")) std::fclose(marker);
  }
  std::this_thread::sleep_for(std::chrono::minutes(1));
  return 0;
}
