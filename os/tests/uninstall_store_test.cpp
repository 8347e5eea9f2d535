/*
 * The tests write values into uninstall entries, which are JSON files, and compare the whole file
 * text, so order and spacing count as well as content. Each set call reads the entry at the given
 * path, changes one value and writes the file back, so values build up over calls. An entry that
 * can't be read as an object is replaced, while a refused value leaves the file untouched. The
 * last test feeds broken input straight to the parser beneath the store.
 */
#include "pelko/os/uninstall_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "linux/uninstall_entry_file.hpp"
#include "pelko/os/fakes/test_files.hpp"

namespace pelko::os {
namespace {

namespace fs = std::filesystem;

TEST(UninstallStore, KeepsValuesInWriteOrderAsTextsAndNumbers) {
  TempFolder temp;
  const fs::path entry = temp / "Pelko.uninstall.json";
  UninstallStore& store = system_uninstall_store();
  ASSERT_TRUE(store.set_text(entry, "DisplayName", "Pelko"));
  ASSERT_TRUE(store.set_text(entry, "DisplayIcon", "/home/a b/\"x\"\\y"));
  // The largest 32-bit unsigned value must come out as it is, not as a negative number.
  ASSERT_TRUE(store.set_number(entry, "EstimatedSize", 4294967295u));
  ASSERT_TRUE(store.set_number(entry, "NoModify", 1));
  EXPECT_EQ(file_text(entry), R"({"DisplayName":"Pelko","DisplayIcon":"/home/a b/\"x\"\\y",)"
                              R"("EstimatedSize":4294967295,"NoModify":1})");
  EXPECT_EQ(file_mode(entry), 0600u);
  EXPECT_FALSE(fs::exists(temp / "Pelko.uninstall.json.part"));
}

TEST(UninstallStore, ASecondInstallOverwritesValuesInPlaceAndKeepsTheRest) {
  TempFolder temp;
  const fs::path entry = temp / "e.json";
  put_file(entry, R"({"Extra":"kept","DisplayVersion":"0.1.0","Nested":{"a":[1,2]}})");
  UninstallStore& store = system_uninstall_store();
  // A new name goes to the end, while an existing one keeps its place. That is why DisplayName
  // lands after DisplayVersion although it is set first.
  ASSERT_TRUE(store.set_text(entry, "DisplayName", "Pelko"));
  ASSERT_TRUE(store.set_text(entry, "DisplayVersion", "0.3.7"));
  EXPECT_EQ(file_text(entry), R"({"Extra":"kept","DisplayVersion":"0.3.7","Nested":{"a":[1,2]},)"
                              R"("DisplayName":"Pelko"})");
}

TEST(UninstallStore, ADamagedEntryIsStartedAfresh) {
  // The cases are an object cut short, valid JSON that is an array or a string, 200 nested arrays,
  // and 2 << 20 bytes (2 MiB) of spaces. In each case the entry ends up with the new value alone.
  for (const std::string& damaged :
       {std::string("{\"DisplayName\":"), std::string("[1,2]"), std::string("\"text\""),
        std::string(200, '[') + std::string(200, ']'), std::string(2 << 20, ' ')}) {
    TempFolder temp;
    const fs::path entry = temp / "e.json";
    put_file(entry, damaged);
    ASSERT_TRUE(system_uninstall_store().set_number(entry, "NoRepair", 1));
    EXPECT_EQ(file_text(entry), R"({"NoRepair":1})") << damaged.substr(0, 20);
  }
}

TEST(UninstallStore, AnEntryUpToTheReadLimitIsKept) {
  // The limit is inclusive: a file of exactly kMaxEntryBytes is kept, and one byte more starts
  // afresh.
  for (const std::size_t size : {linux_entry::kMaxEntryBytes, linux_entry::kMaxEntryBytes + 1}) {
    TempFolder temp;
    const fs::path entry = temp / "e.json";
    std::string text = R"({"Kept":1})";
    // Trailing spaces are allowed in JSON, so the two rounds differ in file size and not in what
    // the text means.
    text.resize(size, ' ');
    put_file(entry, text);
    ASSERT_TRUE(system_uninstall_store().set_number(entry, "NoRepair", 1));
    EXPECT_EQ(file_text(entry), size == linux_entry::kMaxEntryBytes ? R"({"Kept":1,"NoRepair":1})"
                                                                    : R"({"NoRepair":1})")
        << size;
  }
}

TEST(UninstallStore, RefusesTextThatIsNotUtf8AndLeavesTheEntry) {
  TempFolder temp;
  const fs::path entry = temp / "e.json";
  UninstallStore& store = system_uninstall_store();
  ASSERT_TRUE(store.set_text(entry, "DisplayName", "Pelko"));
  EXPECT_FALSE(store.set_text(entry, "DisplayIcon", "/home/\xff"));
  // The name is checked as well as the value; here it ends in the middle of a two-byte sequence.
  EXPECT_FALSE(store.set_text(entry, "Name\xc3", "x"));
  EXPECT_EQ(file_text(entry), R"({"DisplayName":"Pelko"})");
}

TEST(UninstallStore, FailsWhenTheFolderIsMissingAndRemoveTakesTheFile) {
  TempFolder temp;
  UninstallStore& store = system_uninstall_store();
  auto failed = store.set_text(temp / "none/e.json", "DisplayName", "Pelko");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No such file or directory");
  ASSERT_TRUE(store.set_text(temp / "e.json", "DisplayName", "Pelko"));
  EXPECT_TRUE(store.remove(temp / "e.json"));
  EXPECT_FALSE(fs::exists(temp / "e.json"));
  // Removing an entry that is already gone is reported as a failure, so callers can't treat remove
  // as repeatable.
  EXPECT_FALSE(store.remove(temp / "e.json"));
}

// The reader of entry files never crashes and takes only JSON objects.
TEST(UninstallEntryFile, RandomAndTruncatedBytesAreRefusedOrReadAsAnObject) {
  const std::string valid =
      R"({"DisplayName":"Pelko","DisplayVersion":"0.3.7","EstimatedSize":1000,"NoModify":1})";
  ASSERT_TRUE(linux_entry::parse_entry_object(valid));
  // Every proper prefix lacks the closing brace, so none can be a whole object.
  for (std::size_t length = 0; length < valid.size(); ++length) {
    EXPECT_FALSE(linux_entry::parse_entry_object(valid.substr(0, length))) << length;
  }
  std::mt19937 random(20270102);
  for (int round = 0; round < 3000; ++round) {
    std::string bytes(random() % 64, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    // Half of the rounds start with a brace, which takes the parser past its first byte and into
    // an object.
    if (round % 2 == 0 && !bytes.empty()) bytes[0] = '{';
    const auto parsed = linux_entry::parse_entry_object(bytes);
    if (parsed) {
      EXPECT_TRUE(parsed->is_object());
    }
  }
  for (std::size_t at = 0; at < valid.size(); ++at) {
    std::string changed = valid;
    // The XOR always changes the byte. The opening brace becomes '!', which breaks the object, but
    // the 'e' in Pelko becomes '?' and still parses, so the test accepts either result.
    changed[at] = static_cast<char>(changed[at] ^ 0x5a);
    const auto parsed = linux_entry::parse_entry_object(changed);
    if (parsed) {
      EXPECT_TRUE(parsed->is_object()) << at;
    }
  }
}

}  // namespace
}  // namespace pelko::os
