#include "pelko/os/fakes/recording_launcher.hpp"

namespace pelko::os::fakes {

std::expected<void, std::string> RecordingLauncher::start_detached(const ChildSpec& spec) {
  const std::lock_guard lock(mutex_);
  starts_.push_back(spec);
  if (failure_) return std::unexpected(*failure_);
  return {};
}

void RecordingLauncher::fail_with(std::optional<std::string> text) {
  const std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

std::vector<ChildSpec> RecordingLauncher::starts() const {
  const std::lock_guard lock(mutex_);
  return starts_;
}

}  // namespace pelko::os::fakes
