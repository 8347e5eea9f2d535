// The system's random bytes on Linux: getrandom(2), the kernel's generator.
#include <sys/random.h>

#include <cerrno>
#include <system_error>

#include "pelko/base/random.hpp"

namespace pelko::base {
namespace {

class SystemRandom final : public Random {
 public:
  void fill(std::span<std::uint8_t> out) override {
    // getrandom may return fewer bytes than asked for large requests or after a signal.
    while (!out.empty()) {
      const ssize_t got = getrandom(out.data(), out.size(), 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "getrandom");
      }
      out = out.subspan(static_cast<std::size_t>(got));
    }
  }
};

}  // namespace

Random& system_random() {
  static SystemRandom random;
  return random;
}

}  // namespace pelko::base
