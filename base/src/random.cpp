/*
 * Replays a given byte script in place of random data, with a position that moves forward under
 * one mutex; bytes handed out stay in the vector.
 */
#include "pelko/base/random.hpp"

#include <algorithm>
#include <stdexcept>

namespace pelko::base {

ScriptedRandom::ScriptedRandom(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

void ScriptedRandom::fill(std::span<std::uint8_t> out) {
  std::lock_guard lock(mutex_);
  // next_ never passes the size, so the subtraction cannot wrap.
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
