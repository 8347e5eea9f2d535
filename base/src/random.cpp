#include "pelko/base/random.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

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

ScriptedRandom::ScriptedRandom(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

void ScriptedRandom::fill(std::span<std::uint8_t> out) {
  std::lock_guard lock(mutex_);
  if (bytes_.size() - next_ < out.size()) {
    throw std::out_of_range("the scripted random bytes ran out");
  }
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(next_), out.size(), out.begin());
  next_ += out.size();
}

void ScriptedRandom::add(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

std::size_t ScriptedRandom::remaining() const {
  std::lock_guard lock(mutex_);
  return bytes_.size() - next_;
}

}  // namespace pelko::base
