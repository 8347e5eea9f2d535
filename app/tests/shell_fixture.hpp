#pragma once

// A fake shell with an App record over a Find state in a temporary folder, and the receiving end
// of the channel to the phone service.

#include <memory>
#include <variant>
#include <vector>

#include "pelko/app/app.hpp"
#include "pelko/app/fakes/fake_shell.hpp"
#include "pelko/core/look.hpp"
#include "pelko/os/fakes/test_files.hpp"

namespace pelko::app {

struct ShellFixture {
  ShellFixture() {
    look = core::find_mode_load(folder / "server", folder / "models" / "weights.gguf",
                                folder / "models" / "projector.gguf", folder / "find.txt");
    auto [tx, rx] = base::make_channel<core::AppMsg>();
    service = std::make_unique<base::Receiver<core::AppMsg>>(std::move(rx));
    menu_sender = std::make_unique<base::Sender<core::AppMsg>>(tx);
    shell.handle.set_app(std::make_shared<App>(AppShares{look}, std::move(tx)));
  }

  App& app() { return *shell.handle.app(); }

  // The messages the service has been sent so far, by their index in AppMsg.
  std::vector<std::size_t> sent() {
    std::vector<std::size_t> kinds;
    while (auto message = service->try_recv()) kinds.push_back(message->index());
    return kinds;
  }

  os::TempFolder folder;
  std::shared_ptr<core::LookState> look;
  FakeShell shell;
  std::unique_ptr<base::Receiver<core::AppMsg>> service;
  std::unique_ptr<base::Sender<core::AppMsg>> menu_sender;
};

}  // namespace pelko::app
