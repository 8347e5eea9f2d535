#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pelko/os/process.hpp"

namespace pelko::os::fakes {

// A Launcher that starts nothing: it records what it was asked to start and succeeds, or fails
// with a given text. Safe from any thread.
class RecordingLauncher final : public Launcher {
 public:
  std::expected<void, std::string> start_detached(const ChildSpec& spec) override;

  // Every later start fails with `text`; nothing: they succeed again.
  void fail_with(std::optional<std::string> text);
  // Every start asked for so far, failed ones included, in order.
  std::vector<ChildSpec> starts() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
  std::vector<ChildSpec> starts_;
};

}  // namespace pelko::os::fakes
