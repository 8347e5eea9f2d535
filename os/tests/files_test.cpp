#include "pelko/os/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pelko/os/fakes/test_files.hpp"

namespace pelko::os {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

TEST(MakePrivateFolders, MakesEveryMissingFolderOwnerOnly) {
  TempFolder temp;
  ASSERT_TRUE(make_private_folders(temp / "a/b/c/"));
  for (const char* folder : {"a", "a/b", "a/b/c"}) {
    EXPECT_TRUE(fs::is_directory(temp / folder)) << folder;
    EXPECT_EQ(file_mode(temp / folder), 0700u) << folder;
  }
}

TEST(MakePrivateFolders, LeavesExistingFoldersAsTheyAre) {
  TempFolder temp;
  fs::create_directory(temp / "open");
  fs::permissions(temp / "open", fs::perms(0755));
  ASSERT_TRUE(make_private_folders(temp / "open/inner"));
  EXPECT_EQ(file_mode(temp / "open"), 0755u);
  EXPECT_EQ(file_mode(temp / "open/inner"), 0700u);
  EXPECT_TRUE(make_private_folders(temp / "open"));
  EXPECT_TRUE(make_private_folders(""));
}

TEST(MakePrivateFolders, RefusesAFileInThePath) {
  TempFolder temp;
  put_file(temp / "file", "x");
  for (const char* folder : {"file", "file/below"}) {
    const auto made = make_private_folders(temp / folder);
    ASSERT_FALSE(made) << folder;
    EXPECT_EQ(made.error(), "Not a directory") << folder;
  }
}

TEST(WritePrivateFile, CreatesTheFileOwnerOnly) {
  TempFolder temp;
  ASSERT_TRUE(write_private_file(temp / "new.bin", bytes_of("hello")));
  EXPECT_EQ(file_bytes(temp / "new.bin"), bytes_of("hello"));
  EXPECT_EQ(file_mode(temp / "new.bin"), 0600u);
}

TEST(WritePrivateFile, TruncatesAnExistingFileAndMakesItOwnerOnly) {
  TempFolder temp;
  put_file(temp / "old.bin", "a much longer old content");
  fs::permissions(temp / "old.bin", fs::perms(0644));
  ASSERT_TRUE(write_private_file(temp / "old.bin", bytes_of("new")));
  EXPECT_EQ(file_bytes(temp / "old.bin"), bytes_of("new"));
  EXPECT_EQ(file_mode(temp / "old.bin"), 0600u);
  ASSERT_TRUE(write_private_file(temp / "old.bin", {}));
  EXPECT_EQ(file_bytes(temp / "old.bin"), bytes_of(""));
}

TEST(WritePrivateFile, GivesTheSystemsTextWhenTheFolderIsMissing) {
  TempFolder temp;
  const auto wrote = write_private_file(temp / "missing/file.bin", bytes_of("x"));
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error(), "No such file or directory");
}

TEST(ReplaceFile, PutsTheNewFileOverTheOld) {
  TempFolder temp;
  put_file(temp / "data.part", "new");
  put_file(temp / "data.bin", "old");
  ASSERT_TRUE(replace_file(temp / "data.part", temp / "data.bin"));
  EXPECT_EQ(file_bytes(temp / "data.bin"), bytes_of("new"));
  EXPECT_FALSE(fs::exists(temp / "data.part"));
}

TEST(ReplaceFile, FailsWithTheSystemsTextAndKeepsBothFiles) {
  TempFolder temp;
  const auto missing = replace_file(temp / "none.part", temp / "data.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");

  // A folder that holds something cannot be replaced by a file.
  put_file(temp / "data.part", "new");
  fs::create_directories(temp / "data.bin/inside");
  const auto blocked = replace_file(temp / "data.part", temp / "data.bin");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Is a directory");
  EXPECT_EQ(file_bytes(temp / "data.part"), bytes_of("new"));
  EXPECT_TRUE(fs::is_directory(temp / "data.bin/inside"));
}

TEST(ReadFile, ReadsUpToItsLimitAndNothingElse) {
  TempFolder temp;
  put_file(temp / "four", "abcd");
  put_file(temp / "empty", "");
  fs::create_directory(temp / "folder");
  struct Case {
    const char* name;
    std::size_t limit;
    std::optional<std::string> expected;
  };
  for (const Case& c : std::vector<Case>{{"four", 4, "abcd"},
                                         {"four", 5, "abcd"},
                                         {"four", 3, std::nullopt},
                                         {"empty", 0, ""},
                                         {"missing", 10, std::nullopt},
                                         {"folder", 10, std::nullopt}}) {
    const auto read = read_file(temp / c.name, c.limit);
    ASSERT_EQ(read.has_value(), c.expected.has_value()) << c.name << " limit " << c.limit;
    if (read) {
      EXPECT_EQ(std::string(read->begin(), read->end()), *c.expected) << c.name;
    }
  }
}

}  // namespace
}  // namespace pelko::os
