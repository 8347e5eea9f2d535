/*
 * Checks in a child process that a fatal error prints its text and a newline to standard error,
 * then exits with 101.
 */
#include "pelko/base/fatal.hpp"

#include <gtest/gtest.h>

namespace pelko::base {
namespace {

TEST(FatalError, WritesItsTextAndEndsWithCode101) {
  EXPECT_EXIT(fatal_error("failed to spawn thread"), ::testing::ExitedWithCode(101),
              "^failed to spawn thread\n$");
}

}  // namespace
}  // namespace pelko::base
