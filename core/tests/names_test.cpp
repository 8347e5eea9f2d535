#include "pelko/core/names.hpp"

#include <gtest/gtest.h>

namespace pelko::core {
namespace {

TEST(Names, IdentifierAndVersionAreTheShippedOnes) {
  EXPECT_EQ(names::kIdentifier, "cc.pelko.desktop");
  EXPECT_EQ(names::kVersion, "0.3.7");
}

}  // namespace
}  // namespace pelko::core
