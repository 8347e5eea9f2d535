/*
 * A second thread renames itself twice and reads each name back, while the calling thread's name
 * must stay as it was.
 */
#include "pelko/os/thread_name.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace pelko::os {
namespace {

TEST(ThreadName, NamesTheCallingThreadOnly) {
  const std::string mine = this_thread_name();
  std::string seen;
  std::string cut;
  std::thread([&] {
    name_this_thread("writer");
    seen = this_thread_name();
    name_this_thread("a-name-of-twenty-bytes");
    cut = this_thread_name();
  }).join();
  EXPECT_EQ(seen, "writer");
  // Linux keeps at most 15 bytes of a thread name, so the 22 given are cut.
  EXPECT_EQ(cut, "a-name-of-twent");
  EXPECT_EQ(this_thread_name(), mine);
}

}  // namespace
}  // namespace pelko::os
