// The zenity dialogs on an X server of the test's own, answered by key presses.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <tuple>

#include "pelko/media/x11test/xvfb.hpp"
#include "pelko/os/dialogs.hpp"
#include "pelko/os/process.hpp"

namespace pelko::os {
namespace {

using media::x11test::XvfbServer;

// Shows one box and presses `key` on it until the box is gone. Repeating the key is harmless:
// it only ever gives the same answer.
int answer_with(const XvfbServer& server, const std::string& key, std::uint32_t style) {
  const std::string display = server.name();
  std::vector<std::string> fallback;
  auto dialogs = zenity_dialogs(
      "/usr/bin/zenity",
      [display](std::string_view name) -> std::optional<std::string> {
        if (name == "DISPLAY") return display;
        return std::nullopt;
      },
      [&fallback](std::string_view text) { fallback.emplace_back(text); });
  auto answer = std::async(std::launch::async, [&] {
    return dialogs->show("Pelko", "Install Pelko on this PC?", style);
  });
  // A box comes up within moments; the bound only keeps a broken run from hanging.
  for (int i = 0; i < 300; ++i) {
    if (answer.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) break;
    auto press = spawn(
        ChildSpec{.program = "/usr/bin/xdotool",
                  .arguments = {"search", "--name", "^Pelko$", "windowfocus", "--sync", "key", key},
                  .environment = {{"DISPLAY", display}}});
    if (press) (void)press->wait();
  }
  const int result = answer.get();
  EXPECT_TRUE(fallback.empty());
  return result;
}

TEST(ZenityOnX, ReturnIsOkAndEscapeIsCancel) {
  for (const char* tool : {"/usr/bin/zenity", "/usr/bin/xdotool"}) {
    if (!std::filesystem::exists(tool)) {
      if (media::x11test::x_server_required()) FAIL() << tool << " is missing";
      GTEST_SKIP() << tool << " is missing";
    }
  }
  const std::tuple<const char*, std::uint32_t, int> cases[] = {
      {"Return", kDialogOkCancel, kAnswerOk},
      {"Escape", kDialogOkCancel, kAnswerCancel},
      {"Return", kDialogOk, kAnswerOk},
  };
  for (const auto& [key, style, answer] : cases) {
    // A server for each box: on a loaded machine the server could still hold Escape down after
    // the repeated presses, and its auto-repeat closed the next box at once.
    XvfbServer server;
    if (server.name().empty()) {
      if (media::x11test::x_server_required()) FAIL() << "no X server: " << server.failure();
      GTEST_SKIP() << "no X server: " << server.failure();
    }
    EXPECT_EQ(answer_with(server, key, style), answer) << key << " on style " << style;
  }
}

}  // namespace
}  // namespace pelko::os
