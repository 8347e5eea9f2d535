#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pelko/core/finder.hpp"
#include "pelko/core/linuxtest/desktop_session.hpp"
#include "pelko/media/x11test/xvfb.hpp"

namespace pelko::core::x11tests {

// The program's private X server (1920 × 1080), named in DISPLAY before any test opens the
// system's platform, which connects to DISPLAY once and stays connected; nullptr before the
// tests start.
const media::x11test::XvfbServer* x_server();

// The program's session bus, started on first use. AT-SPI connects to the session bus once per
// process, so every test of the program shares this one.
linuxtest::SessionBus& program_bus();

// A read of the real desktop, polled for at most 10 s until `done` holds: a window is listed once
// it has become active, which takes a moment after it shows itself. The last read either way.
std::optional<std::vector<UiElement>> read_until(
    ElementSource& source, const media::Display& display, bool taskbar,
    const std::function<bool(const std::vector<UiElement>&)>& done);

// The first element of that name, or null.
const UiElement* named(const std::vector<UiElement>& elements, const std::string& name);

}  // namespace pelko::core::x11tests

// Ends the calling test (or its SetUp) when the program's X server did not start: a skip on a
// developer's machine without Xvfb, a failure in CI, where these tests must run.
#define PELKO_NEED_PROGRAM_X_SERVER()                                             \
  do {                                                                            \
    const auto* server = ::pelko::core::x11tests::x_server();                     \
    ASSERT_NE(server, nullptr);                                                   \
    if (server->name().empty()) {                                                 \
      if (::pelko::media::x11test::x_server_required()) {                         \
        GTEST_FAIL() << "no X server for this test in CI: " << server->failure(); \
      }                                                                           \
      GTEST_SKIP() << "no X server: " << server->failure();                       \
    }                                                                             \
  } while (0)

// Ends the calling test when `ok` is false: a skip on a developer's machine, a failure in CI,
// where the desktop these tests need must start.
#define PELKO_NEED(ok, why)                                                    \
  do {                                                                         \
    if (!(ok)) {                                                               \
      if (::pelko::core::linuxtest::desktop_required()) GTEST_FAIL() << (why); \
      GTEST_SKIP() << (why);                                                   \
    }                                                                          \
  } while (0)
