// Restarts itself with the thread limit as the program does, then prints whether this process
// image started with OMP_THREAD_LIMIT=1 and what its environment holds now.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "process_parts.hpp"

int main(int, char** argv) {
  pelko::app::restart_with_thread_limit(argv);
  std::ifstream file("/proc/self/environ", std::ios::binary);
  const std::string environ_text{std::istreambuf_iterator<char>(file), {}};
  const bool started_with =
      environ_text.find(std::string("\0OMP_THREAD_LIMIT=1\0", 20)) != std::string::npos ||
      environ_text.starts_with(std::string("OMP_THREAD_LIMIT=1\0", 19));
  const char* now = std::getenv("OMP_THREAD_LIMIT");
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  std::printf("started %s, now %s, mark %s, name %s\n", started_with ? "limited" : "unlimited",
              now ? now : "unset", std::getenv("PELKO_THREAD_LIMIT_RESTART") ? "set" : "unset",
              name.c_str());
  return 0;
}
