/*
 * Starts one X server for the whole test program and offers the helpers its tests share. A global
 * gtest environment starts the server and sets DISPLAY before the first test runs; the tests then
 * reach it through `x_server()`.
 */
#include "x_server.hpp"

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <thread>

namespace pelko::core::x11tests {
namespace {

using media::x11test::XvfbServer;

// Doesn't own the server. It is set even when the start failed, so callers must also check for an
// empty name.
const XvfbServer* current = nullptr;

class XServer : public ::testing::Environment {
 public:
  void SetUp() override {
    server_ =
        std::make_unique<XvfbServer>(media::x11test::XvfbOptions{.screens = {"1920x1080x24"}});
    if (!server_->name().empty()) setenv("DISPLAY", server_->name().c_str(), 1);
    current = server_.get();
  }

 private:
  // Ends with the program, after the system platform's connections.
  std::unique_ptr<XvfbServer> server_;
};

// Registered during static initialisation, before the tests are run; gtest takes ownership of the
// environment.
[[maybe_unused]] const auto* const kXServer = ::testing::AddGlobalTestEnvironment(new XServer);

}  // namespace

const XvfbServer* x_server() { return current; }

linuxtest::SessionBus& program_bus() {
  static linuxtest::SessionBus bus;
  return bus;
}

std::optional<std::vector<UiElement>> read_until(
    ElementSource& source, const media::Display& display, bool taskbar,
    const std::function<bool(const std::vector<UiElement>&)>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::optional<std::vector<UiElement>> read;
  while (std::chrono::steady_clock::now() < give_up) {
    read = ui_automation_read(source, display, taskbar);
    // A failed read isn't passed to `done`; it is simply tried again.
    if (read && done(*read)) return read;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return read;
}

const UiElement* named(const std::vector<UiElement>& elements, const std::string& name) {
  for (const UiElement& e : elements) {
    // Points into the caller's vector, so it is valid only while that is alive and unchanged.
    if (e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace pelko::core::x11tests
