#include "x_server.hpp"

#include <stdlib.h>

#include <memory>

namespace pelko::core::x11tests {
namespace {

using media::x11test::XvfbServer;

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

[[maybe_unused]] const auto* const kXServer = ::testing::AddGlobalTestEnvironment(new XServer);

}  // namespace

const XvfbServer* x_server() { return current; }

}  // namespace pelko::core::x11tests
