#pragma once

#include <chrono>
#include <thread>

namespace pelko::os {

// Polls `done` until it holds or `bound` has passed, and says whether it held. For what real
// processes do within moments: the bound only keeps a broken build from hanging.
template <typename Condition>
bool eventually(Condition done, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto step = std::chrono::milliseconds(10);
  for (auto waited = std::chrono::milliseconds(0); waited < bound; waited += step) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

}  // namespace pelko::os
