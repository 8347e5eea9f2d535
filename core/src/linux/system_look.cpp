/*
 * Runs the shared look loop with the system's own parts, inside a worker object that holds the
 * look state. The parts are made when the loop is about to start and are dropped when it returns.
 */
#include "pelko/core/system_look.hpp"

#include <utility>

#include "pelko/base/clock.hpp"
#include "pelko/core/system_finders.hpp"
#include "pelko/media/platform.hpp"
#include "pelko/media/screen_grabber.hpp"

namespace pelko::core {
namespace {

class SystemLookWorker final : public LookWorker {
 public:
  explicit SystemLookWorker(std::shared_ptr<LookState> state) : state_(std::move(state)) {}

  void look_worker(base::Receiver<LookRequest> requests,
                   base::Sender<LookResult> results) override {
    // Made here, on the look thread, which is the only one to use them.
    const auto elements = system_element_source();
    const auto recogniser = system_text_recogniser();
    ServerScreenModel screen_model(*state_);
    // LookParts borrows the elements, recogniser and screen model, so they must stay declared
    // above and outlive the loop call below.
    const LookParts parts{media::system_platform(),
                          media::system_screen_grabber(),
                          *elements,
                          *recogniser,
                          screen_model,
                          base::system_clock()};
    core::look_worker(*state_, parts, std::move(requests), std::move(results));
  }

 private:
  // Keeps the state alive as long as the worker, because the loop and the screen model get only a
  // plain reference.
  std::shared_ptr<LookState> state_;
};

}  // namespace

std::shared_ptr<LookWorker> system_look_worker(std::shared_ptr<LookState> state) {
  return std::make_shared<SystemLookWorker>(std::move(state));
}

}  // namespace pelko::core
