// Run by the process tests as a parent of its own:
//   os_child_helper tied PIDFILE     spawns a tied sleeper, writes its id to PIDFILE, waits to be
//                                    killed;
//   os_child_helper detach PIDFILE   starts a detached shell that writes its own id to PIDFILE,
//                                    then exits at once.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "pelko/os/process.hpp"

namespace {

// Written beside and renamed into place, so a reader never sees half an id.
bool write_id(const std::filesystem::path& path, long long id) {
  const std::filesystem::path part = path.string() + ".part";
  {
    std::ofstream out(part);
    out << id;
    if (!out) return false;
  }
  std::error_code error;
  std::filesystem::rename(part, path, error);
  return !error;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string_view mode = argv[1];
  const std::filesystem::path pid_file = argv[2];
  if (mode == "tied") {
    auto child = pelko::os::spawn({.program = "/bin/sleep", .arguments = {"1000"}, .tied = true});
    if (!child || !write_id(pid_file, child->id())) return 1;
    for (;;) ::pause();
  }
  if (mode == "detach") {
    const std::string script =
        "echo $$ > \"$1.part\" && mv \"$1.part\" \"$1\" && exec /bin/sleep 1000";
    auto started = pelko::os::start_detached(
        {.program = "/bin/sh", .arguments = {"-c", script, "sh", pid_file.string()}});
    return started ? 0 : 1;
  }
  return 2;
}
