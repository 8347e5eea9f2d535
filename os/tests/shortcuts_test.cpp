/*
 * These tests first pin the exact text of a desktop entry, then save entries to disk and have the
 * desktop's own tools validate and launch them. The text cases show which characters are escaped
 * and how, and the launch test shows that real tools read that escaping back to the same folder.
 * The launch test needs programs from the system, so it is skipped where they are missing, except
 * in CI.
 */
#include "pelko/os/shortcuts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "pelko/os/fakes/eventually.hpp"
#include "pelko/os/fakes/test_files.hpp"
#include "pelko/os/process.hpp"

namespace pelko::os {
namespace {

namespace fs = std::filesystem;

// Only the exact value "true" counts, so CI=1 doesn't. The null check comes first because a
// string_view can't be built from a null pointer.
bool required_in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

TEST(DesktopEntryText, QuotesAndEscapesExecAndPath) {
  struct Case {
    const char* folder;
    const char* exec;
    const char* path;
  };
  // Exec is escaped twice and Path once. A quote in the folder becomes \" inside the quoted
  // argument, and then its backslash is doubled, giving \\". One backslash therefore ends up as
  // four in Exec but two in Path. A percent sign is doubled in Exec only, where it would otherwise
  // start a field code.
  const Case cases[] = {
      {"/p/Pelko", R"("/p/Pelko/Pelko")", "/p/Pelko"},
      {"/a b", R"("/a b/Pelko")", "/a b"},
      {"/q\"", R"("/q\\"/Pelko")", "/q\""},
      {"/d$x", R"("/d\\$x/Pelko")", "/d$x"},
      {"/t`x", R"("/t\\`x/Pelko")", "/t`x"},
      {"/b\\x", R"("/b\\\\x/Pelko")", R"(/b\\x)"},
      {"/pc%u", R"("/pc%%u/Pelko")", "/pc%u"},
      {"/n\nl", R"("/n\nl/Pelko")", R"(/n\nl)"},
      {"/t\tr\r", R"("/t\tr\r/Pelko")", R"(/t\tr\r)"},
      {"/é", "\"/\xc3\xa9/Pelko\"", "/\xc3\xa9"},
  };
  for (const Case& c : cases) {
    auto text = desktop_entry_text("Pelko", fs::path(c.folder) / "Pelko", c.folder);
    ASSERT_TRUE(text) << c.folder;
    EXPECT_EQ(*text, std::string("[Desktop Entry]\nType=Application\nName=Pelko\nExec=") + c.exec +
                         "\nPath=" + c.path + "\n")
        << c.folder;
  }
}

TEST(DesktopEntryText, RefusesAPathThatIsNotText) {
  // None of these is valid UTF-8: a byte that never occurs in it, a two-byte sequence cut short,
  // and an encoded surrogate.
  for (const char* folder : {"/p/\xff", "/p/\xc3", "/p/\xed\xa0\x80"}) {
    auto text = desktop_entry_text("Pelko", fs::path(folder) / "Pelko", folder);
    ASSERT_FALSE(text) << folder;
    EXPECT_EQ(text.error(), "The program's path isn't text.");
  }
}

TEST(SystemShortcuts, SavesOverAnOldEntryWithNothingLeftBeside) {
  TempFolder temp;
  put_file(temp / "Pelko.desktop", "old");
  ASSERT_TRUE(system_shortcuts().save(temp / "Pelko.desktop", "Pelko", "/p/Pelko", "/p"));
  EXPECT_EQ(file_text(temp / "Pelko.desktop"),
            "[Desktop Entry]\nType=Application\nName=Pelko\nExec=\"/p/Pelko\"\nPath=/p\n");
  EXPECT_FALSE(fs::exists(temp / "Pelko.desktop.part"));
  // A missing folder makes save fail; it isn't created.
  EXPECT_FALSE(system_shortcuts().save(temp / "none/Pelko.desktop", "Pelko", "/p/Pelko", "/p"));
}

// Failing to start and failing to wait both give nullopt, so callers can tell them from a program
// that ran and exited with an error.
std::optional<ExitStatus> run(const fs::path& program, std::vector<std::string> arguments) {
  auto child = spawn(ChildSpec{.program = program, .arguments = std::move(arguments)});
  if (!child) return std::nullopt;
  auto status = child->wait();
  if (!status) return std::nullopt;
  return *status;
}

// The desktop's own tools accept each entry and start the program from it in its folder.
TEST(SystemShortcuts, DesktopToolsAcceptAndLaunchEntriesForAwkwardFolders) {
  for (const char* tool : {"/usr/bin/desktop-file-validate", "/usr/bin/gio"}) {
    if (!fs::exists(tool)) {
      // In CI a missing tool fails the test, since a skip there could go unnoticed.
      if (required_in_ci()) FAIL() << tool << " is missing (desktop-file-utils, libglib2.0-bin)";
      GTEST_SKIP() << tool << " is missing";
    }
  }
  const char* names[] = {
      "plain",      "with space",       "quote\"d",     "dollar$HOME",
      "back`tick`", "back\\slash",      "single'quote", "na\xc3\xafve \xe2\x82\xac",
      "line\nfeed", "semi;colon=equals"};
  for (const char* name : names) {
    TempFolder temp;
    const fs::path folder = temp / name;
    fs::create_directory(folder);
    const fs::path marker = temp / "marker";
    // The marker lies outside the awkwardly named folder, so a name like single'quote can't end
    // the quotes in the script.
    put_file(folder / "probe", "#!/bin/sh\npwd -P > '" + marker.native() + "'\n");
    fs::permissions(folder / "probe", fs::perms(0755));
    fs::create_directory(temp / "applications");
    const fs::path link = temp / "applications/Pelko.desktop";
    ASSERT_TRUE(system_shortcuts().save(link, "Pelko", folder / "probe", folder)) << name;

    const auto valid = run("/usr/bin/desktop-file-validate", {link.native()});
    ASSERT_TRUE(valid) << name;
    EXPECT_TRUE(valid->success()) << name << "\n" << file_text(link);

    const auto launched = run("/usr/bin/gio", {"launch", link.native()});
    ASSERT_TRUE(launched) << name;
    EXPECT_TRUE(launched->success()) << name << "\n" << file_text(link);
    // The launched probe runs as a separate process and may write its marker after gio has exited,
    // so the test polls for it.
    eventually([&] { return !file_text(marker).empty(); });
    // pwd -P prints the path with symbolic links resolved, so the expected folder is made
    // canonical too.
    EXPECT_EQ(file_text(marker), fs::canonical(folder).native() + "\n") << name;
  }
}

}  // namespace
}  // namespace pelko::os
