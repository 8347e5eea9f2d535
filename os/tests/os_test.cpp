#include "pelko/os/os.hpp"

#include <gtest/gtest.h>

TEST(Os, Builds) { SUCCEED(); }
