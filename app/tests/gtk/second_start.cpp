// A later start of the program: claims the instance in the folder given as the first argument,
// handing it the other arguments and the working folder. Exits 0 when handed over, 3 when it
// became the instance itself, 1 on failure.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "instance.hpp"

namespace {

class NoQueue final : public pelko::app::MainQueue {
 public:
  bool post(std::move_only_function<void()>) override { return false; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 1;
  NoQueue queue;
  pelko::app::gtk::SocketInstance instance(queue, argv[1]);
  const std::vector<std::string> args(argv + 2, argv + argc);
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return 1;
  const auto claim = instance.claim(args, cwd, [](std::vector<std::string>, std::string) {});
  if (!claim) {
    std::fprintf(stderr, "%s\n", claim.error().c_str());
    return 1;
  }
  return *claim == pelko::app::InstanceClaim::handed_over ? 0 : 3;
}
