/*
 * Runs the real CMake embedding step in a throwaway project and checks that an edited script gets
 * a new hash. The test copies the page sources, configures, builds, edits one script and builds
 * again, reading the hashes out of the generated source after each build. It needs a working
 * CMake, so it is skipped without one, or fails under CI.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace pelko::app {
namespace {

namespace fs = std::filesystem;
using testing_support::run_command;
using testing_support::shell_word;

// The policy hashes a generated source holds, in order.
std::vector<std::string> hashes_in(const fs::path& generated) {
  std::vector<std::string> hashes;
  std::istringstream lines(testing_support::read_file(generated));
  for (std::string line; std::getline(lines, line);) {
    // Takes at most one hash from a line, both quotes included: with the opening quote at 4 and
    // the closing one at 56, the count is 56 - 4 + 1 = 53 characters.
    const auto start = line.find("'sha256-");
    if (start != std::string::npos)
      hashes.push_back(line.substr(start, line.find('\'', start + 1) - start + 1));
  }
  return hashes;
}

// The build step as the program's build declares it, in a small project of its own: after a
// script is edited, the next build embeds the script's new hash.
TEST(PageBuild, EditingAScriptChangesItsEmbeddedHashOnTheNextBuild) {
  PELKO_REQUIRE_TOOL(std::string(PELKO_CMAKE_COMMAND) + " --version");
  testing_support::TempDir dir;
  const fs::path source = dir.path() / "source";
  const fs::path build = dir.path() / "build";
  fs::create_directories(source / "pages");
  for (const fs::path& page : testing_support::page_sources()) {
    fs::copy_file(page, source / "pages" / page.filename());
  }
  // Only the build's own paths are spliced in; ${...} stays as it is for CMake to expand. NONE
  // asks for no compiler.
  testing_support::write_file(source / "CMakeLists.txt", std::string(R"(
cmake_minimum_required(VERSION 3.25)
project(page_build NONE)
include(")") + PELKO_EMBED_MODULE + R"(")
pelko_embed_pages(
  OUTPUT ${CMAKE_BINARY_DIR}/embedded.cpp
  GENERATOR ")" + PELKO_EMBED_GENERATOR + R"("
  BASE https://pelko.invalid
  ICON ")" + PELKO_ICON_SOURCE + R"("
  PAGES_DIR ${CMAKE_SOURCE_DIR}/pages
  PAGES phone.html bar.html phone.js bar.js)
add_custom_target(embedded ALL DEPENDS ${CMAKE_BINARY_DIR}/embedded.cpp)
)");
  const std::string cmake = shell_word(PELKO_CMAKE_COMMAND);
  ASSERT_TRUE(run_command(cmake + " -S " + shell_word(source.string()) + " -B " +
                          shell_word(build.string()) + " -G " + shell_word(PELKO_CMAKE_GENERATOR) +
                          " >/dev/null 2>&1"));
  const std::string build_command =
      cmake + " --build " + shell_word(build.string()) + " >/dev/null 2>&1";
  ASSERT_TRUE(run_command(build_command));
  const fs::path generated = build / "embedded.cpp";
  const std::vector<std::string> before = hashes_in(generated);
  ASSERT_EQ(before.size(), 2u);

  const fs::path script = source / "pages" / "phone.js";
  // A trailing comment changes the script's bytes, and so its digest, but not what it does. Only
  // the copy is touched.
  testing_support::write_file(script, testing_support::read_file(script) + "// edited\n");
  // Newer than the generated source on any file system's clock, without waiting.
  fs::last_write_time(script, fs::last_write_time(generated) + std::chrono::seconds(2));
  ASSERT_TRUE(run_command(build_command));
  const std::vector<std::string> after = hashes_in(generated);
  ASSERT_EQ(after.size(), 2u);
  // PAGES lists phone.js before bar.js, so index 0 is the edited script and index 1 must stay the
  // same.
  EXPECT_NE(after[0], before[0]);
  EXPECT_EQ(after[1], before[1]);
}

}  // namespace
}  // namespace pelko::app
