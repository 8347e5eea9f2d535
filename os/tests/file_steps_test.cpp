#include "pelko/os/file_steps.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "pelko/os/fakes/test_files.hpp"

namespace pelko::os {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

TEST(SystemFileSteps, WriteSetsTheModeAlsoOnAnExistingFileWhateverTheUmask) {
  TempFolder temp;
  put_file(temp / "program", "old content that is longer");
  fs::permissions(temp / "program", fs::perms(0600));
  const mode_t old_mask = ::umask(077);
  auto wrote = system_file_steps().write(temp / "program", bytes_of("new"), 0755);
  ::umask(old_mask);
  ASSERT_TRUE(wrote) << wrote.error().text;
  EXPECT_EQ(file_bytes(temp / "program"), bytes_of("new"));
  EXPECT_EQ(file_mode(temp / "program"), 0755u);
}

TEST(SystemFileSteps, ReadRefusesMoreThanTheLimitAndReportsMissingFiles) {
  TempFolder temp;
  put_file(temp / "f", "12345");
  FileSteps& files = system_file_steps();
  EXPECT_EQ(files.read(temp / "f", 5).value(), bytes_of("12345"));
  auto too_long = files.read(temp / "f", 4);
  ASSERT_FALSE(too_long);
  EXPECT_FALSE(too_long.error().missing);
  auto missing = files.read(temp / "none", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().missing);
  EXPECT_EQ(missing.error().text, "No such file or directory");
}

TEST(SystemFileSteps, RenameReplacesTheTarget) {
  TempFolder temp;
  put_file(temp / "new", "new");
  put_file(temp / "old", "old");
  FileSteps& files = system_file_steps();
  ASSERT_TRUE(files.rename(temp / "new", temp / "old"));
  EXPECT_EQ(file_bytes(temp / "old"), bytes_of("new"));
  EXPECT_FALSE(files.exists(temp / "new"));
  auto again = files.rename(temp / "new", temp / "old");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().missing);
}

TEST(SystemFileSteps, RemoveAllTakesTheTreeAndCallsAMissingFolderMissing) {
  TempFolder temp;
  FileSteps& files = system_file_steps();
  ASSERT_TRUE(files.create_folders(temp / "data/a/b"));
  EXPECT_EQ(file_mode(temp / "data/a/b"), 0700u);
  put_file(temp / "data/a/b/file", "x");
  ASSERT_TRUE(files.remove_all(temp / "data"));
  EXPECT_FALSE(files.exists(temp / "data"));
  auto missing = files.remove_all(temp / "data");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().missing);
}

TEST(SystemFileSteps, RemoveTakesOneFileAndRefusesAFullFolder) {
  TempFolder temp;
  FileSteps& files = system_file_steps();
  fs::create_directory(temp / "folder");
  put_file(temp / "folder/file", "x");
  EXPECT_FALSE(files.remove(temp / "folder"));
  EXPECT_TRUE(files.remove(temp / "folder/file"));
  EXPECT_TRUE(files.remove(temp / "folder"));
  auto missing = files.remove(temp / "folder");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().missing);
}

TEST(SystemFileSteps, CreateFoldersRefusesAFileOnTheWay) {
  TempFolder temp;
  put_file(temp / "file", "x");
  auto made = system_file_steps().create_folders(temp / "file/inner");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text, "Not a directory");
}

}  // namespace
}  // namespace pelko::os
