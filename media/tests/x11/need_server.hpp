#pragma once

#include <gtest/gtest.h>

#include "pelko/media/x11test/xvfb.hpp"

// Ends the calling test (or its SetUp) when `server` did not start: a skip on a developer's
// machine without Xvfb, a failure in CI, where these tests must run.
#define PELKO_NEED_X_SERVER(server)                                                \
  do {                                                                             \
    if ((server).name().empty()) {                                                 \
      if (::pelko::media::x11test::x_server_required()) {                          \
        GTEST_FAIL() << "no X server for this test in CI: " << (server).failure(); \
      }                                                                            \
      GTEST_SKIP() << "no X server: " << (server).failure();                       \
    }                                                                              \
  } while (0)
