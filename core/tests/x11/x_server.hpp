#pragma once

#include <gtest/gtest.h>

#include "pelko/media/x11test/xvfb.hpp"

namespace pelko::core::x11tests {

// The program's private X server (1920 × 1080), named in DISPLAY before any test opens the
// system's platform, which connects to DISPLAY once and stays connected; nullptr before the
// tests start.
const media::x11test::XvfbServer* x_server();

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
