#include "pelko/app/app.hpp"

namespace pelko::app {

App::App(AppShares shares, base::Sender<core::AppMsg> sender)
    : look(std::move(shares.look)),
      writer(std::move(shares.writer)),
      update(std::move(shares.update)),
      sender_(std::move(sender)) {}

void tell(App& app, core::AppMsg message) {
  app.sender_.with([&](base::Sender<core::AppMsg>& sender) {
    // A message handed back means the service has ended; it is dropped without a report.
    (void)sender.send(std::move(message));
  });
}

}  // namespace pelko::app
