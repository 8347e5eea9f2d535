#include "pelko/os/folders.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "pelko/os/fakes/fixed_environment.hpp"
#include "pelko/os/fakes/test_files.hpp"

namespace pelko::os {
namespace {

namespace fs = std::filesystem;

TEST(UserDataFolder, FollowsTheOverrideThenXdgThenHome) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> variables;
    std::optional<fs::path> folder;
  };
  const Case cases[] = {
      {"override wins", {{"LOCALAPPDATA", "/l"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/l"},
      {"relative override is unusable", {{"LOCALAPPDATA", "l"}, {"HOME", "/h"}}, std::nullopt},
      {"empty override is unusable", {{"LOCALAPPDATA", ""}, {"HOME", "/h"}}, std::nullopt},
      {"xdg when absolute", {{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x"},
      {"relative xdg is passed over", {{"XDG_DATA_HOME", "x"}, {"HOME", "/h"}}, "/h/.local/share"},
      {"empty xdg is passed over", {{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, "/h/.local/share"},
      {"home", {{"HOME", "/h"}}, "/h/.local/share"},
      {"relative home", {{"HOME", "h"}}, std::nullopt},
      {"nothing", {}, std::nullopt},
      {"another override is not read", {{"APPDATA", "/a"}, {"HOME", "/h"}}, "/h/.local/share"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(user_data_folder("LOCALAPPDATA", environment_of(c.variables)), c.folder) << c.what;
  }
}

TEST(SystemFolders, RunningProgramIsThisTestProgram) {
  auto program = system_folders().running_program();
  ASSERT_TRUE(program) << program.error();
  EXPECT_TRUE(program->is_absolute());
  EXPECT_EQ(program->filename(), "os_tests");
}

TEST(SystemFolders, CanonicalFollowsLinksAndFailsForMissingFiles) {
  TempFolder temp;
  fs::create_directory(temp / "real");
  put_file(temp / "real/file", "x");
  fs::create_directory_symlink(temp / "real", temp / "link");
  auto through_link = system_folders().canonical(temp / "link/../link/./file");
  auto direct = system_folders().canonical(temp / "real/file");
  ASSERT_TRUE(through_link && direct);
  EXPECT_EQ(*through_link, *direct);
  EXPECT_FALSE(system_folders().canonical(temp / "real/none"));
}

TEST(SystemFolders, TemporaryFolderIsAnAbsoluteFolder) {
  const fs::path folder = system_folders().temporary_folder();
  EXPECT_TRUE(folder.is_absolute());
  EXPECT_TRUE(fs::is_directory(folder));
}

}  // namespace
}  // namespace pelko::os
