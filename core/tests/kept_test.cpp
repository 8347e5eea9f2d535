#include "pelko/core/kept.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pelko/os/fakes/fake_data_protector.hpp"
#include "pelko/os/fakes/test_files.hpp"

namespace pelko::core {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using os::file_bytes;
using os::file_mode;
using os::put_file;

std::string byte_list(std::size_t count, int first) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += ',';
    out += std::to_string((first + static_cast<int>(i)) % 256);
  }
  return out + "]";
}

Phone phone_numbered(std::uint8_t n) {
  Phone phone;
  for (std::size_t i = 0; i < phone.id.size(); ++i) phone.id[i] = static_cast<std::uint8_t>(n + i);
  for (std::size_t i = 0; i < phone.key.size(); ++i) {
    phone.key[i] = static_cast<std::uint8_t>(100 + n + i);
  }
  phone.added = 1'700'000'000u + n;
  return phone;
}

std::string phone_object(std::uint8_t n) {
  std::string out;
  phone_write(out, phone_numbered(n));
  return out;
}

std::string phone_array(std::uint8_t n) {
  return "[" + byte_list(8, n) + "," + byte_list(32, 100 + n) + "," +
         std::to_string(1'700'000'000u + n) + "]";
}

const PcId kPc = {1, 2, 3, 4, 5, 6, 7, 8};
const std::string kPcText = "[1,2,3,4,5,6,7,8]";

Kept kept_with(std::vector<Phone> phones) { return Kept{kPc, std::move(phones)}; }

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(KeptWrite, IsCompactWithPcThenPhonesAndReadsBack) {
  const Kept kept = kept_with({phone_numbered(0), phone_numbered(9)});
  EXPECT_EQ(kept_write(kept), R"({"pc":[1,2,3,4,5,6,7,8],"phones":[)" + phone_object(0) + "," +
                                  phone_object(9) + "]}");
  EXPECT_EQ(kept_read(kept_write(kept)), kept);
  EXPECT_EQ(kept_write(kept_with({})), R"({"pc":[1,2,3,4,5,6,7,8],"phones":[]})");
}

TEST(KeptRead, FollowsTheRulesOfTheSavedRecord) {
  const std::string pc = R"("pc":)" + kPcText;
  const std::string one = R"("phones":[)" + phone_object(1) + "]";
  const std::string none = R"("phones":[])";
  struct Case {
    std::string name;
    std::string text;
    std::optional<Kept> expected;
  };
  const std::vector<Case> cases = {
      {"pc then phones", "{" + pc + "," + one + "}", kept_with({phone_numbered(1)})},
      {"phones before pc", "{" + one + "," + pc + "}", kept_with({phone_numbered(1)})},
      {"an extra member", "{" + pc + R"(,"extra":{"pc":1,"phones":[2]},)" + none + "}",
       kept_with({})},
      {"the array form", "[[1,2,3,4,5,6,7,8],[]]", kept_with({})},
      {"phones of both forms in order",
       "[" + kPcText + ",[" + phone_array(3) + "," + phone_object(1) + "]]",
       kept_with({phone_numbered(3), phone_numbered(1)})},
      {"white space everywhere", " \r\n{ \"pc\" :\t[1, 2,3,4,5,6,7,8 ] ,\"phones\": [ ] }",
       kept_with({})},
      {"trailing white space", "{" + pc + "," + none + "} \t\n\r", kept_with({})},
      {"pc of 7", R"({"pc":[1,2,3,4,5,6,7],)" + none + "}", std::nullopt},
      {"pc of 9", R"({"pc":[1,2,3,4,5,6,7,8,9],)" + none + "}", std::nullopt},
      {"no phones", "{" + pc + "}", std::nullopt},
      {"no pc", "{" + none + "}", std::nullopt},
      {"pc twice", "{" + pc + "," + none + "," + pc + "}", std::nullopt},
      {"phones twice", "{" + pc + "," + none + "," + none + "}", std::nullopt},
      {"256 in pc", R"({"pc":[1,2,3,4,5,6,7,256],)" + none + "}", std::nullopt},
      {"-1 in pc", R"({"pc":[1,2,3,4,5,6,7,-1],)" + none + "}", std::nullopt},
      {"1.0 in pc", R"({"pc":[1.0,2,3,4,5,6,7,8],)" + none + "}", std::nullopt},
      {"a text in pc", R"({"pc":["1",2,3,4,5,6,7,8],)" + none + "}", std::nullopt},
      {"pc not an array", R"({"pc":"AQIDBAUGBwg",)" + none + "}", std::nullopt},
      {"phones not an array", "{" + pc + R"(,"phones":{}})", std::nullopt},
      {"a number for a phone", "{" + pc + R"(,"phones":[5]})", std::nullopt},
      {"one bad phone",
       "{" + pc + R"(,"phones":[)" + phone_object(1) + R"(,{"id":[1,2,3,4,5,6,7],"key":)" +
           byte_list(32, 0) + R"(,"added":5}]})",
       std::nullopt},
      {"a trailing character", "{" + pc + "," + none + "}x", std::nullopt},
      {"a form feed after", "{" + pc + "," + none + "}\f", std::nullopt},
      {"a second value", "{" + pc + "," + none + "}[]", std::nullopt},
      {"the array form short", "[" + kPcText + "]", std::nullopt},
      {"the array form long", "[" + kPcText + ",[],[]]", std::nullopt},
      {"the array form swapped", "[[]," + kPcText + "]", std::nullopt},
      {"an empty object", "{}", std::nullopt},
      {"a number", "5", std::nullopt},
      {"nothing", "", std::nullopt},
      // The object, then 127 arrays in a dropped member: 128 deep.
      {"128 deep",
       "{" + pc + "," + none + R"(,"x":)" + std::string(127, '[') + std::string(127, ']') + "}",
       kept_with({})},
      {"129 deep",
       "{" + pc + "," + none + R"(,"x":)" + std::string(128, '[') + std::string(128, ']') + "}",
       std::nullopt},
      // The record, its list and the phone count too: the limit is over the whole text.
      {"128 deep in a phone",
       "{" + pc + R"(,"phones":[{"x":)" + std::string(125, '[') + std::string(125, ']') +
           phone_object(1).replace(0, 1, ",") + "]}",
       kept_with({phone_numbered(1)})},
      {"129 deep in a phone",
       "{" + pc + R"(,"phones":[{"x":)" + std::string(126, '[') + std::string(126, ']') +
           phone_object(1).replace(0, 1, ",") + "]}",
       std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(kept_read(c.text), c.expected) << c.name << ": " << c.text;
}

TEST(KeptReadFuzz, NeverCrashesAndAcceptsOnlyWhatReadsTheSameAgain) {
  const std::string valid = "{\"x\":[{\"a\":null}],\"pc\":" + kPcText + ",\"phones\":[" +
                            phone_object(1) + "," + phone_array(2) + "]}";
  ASSERT_TRUE(kept_read(valid));
  for (std::size_t size = 0; size < valid.size(); ++size) {
    EXPECT_EQ(kept_read(valid.substr(0, size)), std::nullopt) << size;
  }
  constexpr std::string_view kAlphabet = "{}[],:\"0123456789-.e pchonesidkyaddx\x01\xFF";
  std::mt19937 rng(106);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    if (i % 2 == 0) {
      text.resize(rng() % 80);
      for (char& c : text) c = rng() % 4 ? kAlphabet[rng() % kAlphabet.size()] : char(rng());
    } else {
      text = valid;
      for (int edit = 0; edit < 3; ++edit) {
        text[rng() % text.size()] = kAlphabet[rng() % kAlphabet.size()];
      }
    }
    if (const auto kept = kept_read(text)) {
      EXPECT_EQ(kept_read(kept_write(*kept)), kept) << text;
    }
  }
}

class SavedPhonesTest : public ::testing::Test {
 protected:
  os::TempFolder temp_;
  fs::path folder_ = temp_ / "app/data";
  fs::path path_ = folder_ / "phones.bin";
  std::unique_ptr<os::DataProtector> protector_ = os::user_data_protector(folder_);

  // Loads with a new pc of nines at hand.
  Kept load(const os::DataProtector& protector) {
    base::ScriptedRandom random({9, 9, 9, 9, 9, 9, 9, 9});
    return kept_load(path_, protector, random);
  }
  static Kept fresh() { return Kept{{9, 9, 9, 9, 9, 9, 9, 9}, {}}; }
};

TEST_F(SavedPhonesTest, AFirstStartMakesARecordThatTheSaveKeepsProtected) {
  base::ScriptedRandom random({10, 20, 30, 40, 50, 60, 70, 80});
  Kept kept = kept_load(path_, *protector_, random);
  EXPECT_EQ(kept, (Kept{{10, 20, 30, 40, 50, 60, 70, 80}, {}}));
  EXPECT_FALSE(fs::exists(temp_ / "app")) << "loading makes nothing";

  const std::vector<Phone> phones = {phone_numbered(1), phone_numbered(2)};
  testing::internal::CaptureStderr();
  save_phones(path_, kept, phones, *protector_);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(kept.phones, phones);

  base::ScriptedRandom unused;
  EXPECT_EQ(kept_load(path_, *protector_, unused), kept);
  EXPECT_EQ(file_mode(temp_ / "app"), 0700u);
  EXPECT_EQ(file_mode(folder_), 0700u);
  EXPECT_EQ(file_mode(path_), 0600u);
  EXPECT_EQ(file_mode(folder_ / "protect.key"), 0600u);
  EXPECT_FALSE(fs::exists(folder_ / "phones.part"));
  for (const auto& entry : fs::directory_iterator(folder_)) {
    const std::string content = [&] {
      const Bytes bytes = file_bytes(entry.path());
      return std::string(bytes.begin(), bytes.end());
    }();
    // Words of the record's JSON; none so short that random cipher bytes would hold it by chance.
    for (const char* word : {"\"pc\"", "phones", "added"}) {
      EXPECT_EQ(content.find(word), std::string::npos) << entry.path() << " shows " << word;
    }
  }
}

TEST_F(SavedPhonesTest, AForeignBlobGivesAFreshRecordUntilTheNextSaveReplacesIt) {
  struct Pair {
    std::string name;
    std::unique_ptr<os::DataProtector> mine;
    std::unique_ptr<os::DataProtector> theirs;
  };
  std::vector<Pair> pairs;
  pairs.push_back({"another folder's key", os::user_data_protector(folder_),
                   os::user_data_protector(temp_ / "elsewhere")});
  pairs.push_back({"another account", std::make_unique<os::FakeDataProtector>("alice"),
                   std::make_unique<os::FakeDataProtector>("bob")});
  for (const Pair& pair : pairs) {
    ASSERT_TRUE(kept_save(path_, kept_with({phone_numbered(1)}), *pair.theirs)) << pair.name;
    const Bytes theirs = file_bytes(path_);

    Kept kept = load(*pair.mine);
    EXPECT_EQ(kept, fresh()) << pair.name;
    EXPECT_EQ(file_bytes(path_), theirs) << pair.name << ": loading touched the file";

    save_phones(path_, kept, kept.phones, *pair.mine);
    EXPECT_EQ(load(*pair.mine), fresh()) << pair.name;
    EXPECT_NE(file_bytes(path_), theirs) << pair.name;
    base::ScriptedRandom sevens(std::vector<std::uint8_t>(8, 7));
    EXPECT_EQ(kept_load(path_, *pair.theirs, sevens).pc, (PcId{7, 7, 7, 7, 7, 7, 7, 7}))
        << pair.name << ": the file is mine now";
  }
}

TEST_F(SavedPhonesTest, UnreadableOrDamagedContentGivesAFreshRecordAndIsLeftAlone) {
  const os::FakeDataProtector fake("alice");
  auto sealed = [&](std::string_view text) { return *fake.protect(bytes_of(text)); };
  fs::create_directories(folder_);
  struct Case {
    std::string name;
    Bytes content;
  };
  for (const Case& c : std::vector<Case>{
           {"empty", {}},
           {"not a blob", bytes_of("{\"pc\":[1,2,3,4,5,6,7,8],\"phones\":[]}")},
           {"not JSON", sealed("not json")},
           {"a short pc", sealed(R"({"pc":[1,2,3,4,5,6,7],"phones":[]})")},
           {"a truncated record", sealed(R"({"pc":[1,2,3,4,5,6,7,8],"phones":[)")},
       }) {
    put_file(path_, c.content);
    EXPECT_EQ(load(fake), fresh()) << c.name;
    EXPECT_EQ(file_bytes(path_), c.content) << c.name;
    ASSERT_TRUE(kept_save(path_, kept_with({}), fake)) << c.name;
    EXPECT_EQ(load(fake), kept_with({})) << c.name << ": the save replaced it";
  }
  fs::remove(path_);
  fs::create_directory(path_);
  EXPECT_EQ(load(fake), fresh()) << "a folder in its place";
  EXPECT_TRUE(fs::is_directory(path_));
}

TEST_F(SavedPhonesTest, AnExtraMemberIsGoneAfterTheNextSave) {
  const os::FakeDataProtector fake("alice");
  fs::create_directories(folder_);
  put_file(path_, *fake.protect(bytes_of(R"({"extra":true,"phones":[],"pc":[1,2,3,4,5,6,7,8]})")));
  Kept kept = load(fake);
  ASSERT_EQ(kept, kept_with({}));
  save_phones(path_, kept, kept.phones, fake);
  const auto plain = fake.unprotect(file_bytes(path_));
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->begin(), plain->end()), R"({"pc":[1,2,3,4,5,6,7,8],"phones":[]})");
}

TEST_F(SavedPhonesTest, AFileBeyondTheLimitIsNotRead) {
  const os::FakeDataProtector fake("alice");
  fs::create_directories(folder_);
  const std::string text = kept_write(kept_with({phone_numbered(1)}));
  const std::size_t overhead = fake.protect({})->size();
  std::string padded = text + std::string(kKeptMaxFileBytes - overhead - text.size(), ' ');
  put_file(path_, *fake.protect(bytes_of(padded)));
  ASSERT_EQ(fs::file_size(path_), kKeptMaxFileBytes);
  EXPECT_EQ(load(fake), kept_with({phone_numbered(1)}));
  put_file(path_, *fake.protect(bytes_of(padded + " ")));
  EXPECT_EQ(load(fake), fresh());
}

TEST_F(SavedPhonesTest, AFailedRenameIsReportedAndTheNextSaveGoesThroughThePartFile) {
  fs::create_directories(path_ / "inside");
  Kept kept = kept_with({});
  const std::vector<Phone> phones = {phone_numbered(1)};
  testing::internal::CaptureStderr();
  save_phones(path_, kept, phones, *protector_);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "could not save paired phones: Is a directory\n");
  EXPECT_EQ(kept.phones, phones) << "the phones stay in memory";
  EXPECT_TRUE(fs::is_regular_file(folder_ / "phones.part"));
  EXPECT_EQ(file_mode(folder_ / "phones.part"), 0600u);

  fs::remove_all(path_);
  testing::internal::CaptureStderr();
  save_phones(path_, kept, phones, *protector_);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(folder_ / "phones.part"));
  EXPECT_EQ(load(*protector_), kept);
}

TEST_F(SavedPhonesTest, AFailedSaveLeavesTheOldFileAsItWas) {
  os::FakeDataProtector fake("alice");
  ASSERT_TRUE(kept_save(path_, kept_with({phone_numbered(1)}), fake));
  const Bytes before = file_bytes(path_);
  fake.fail_protect("Access is denied.");
  Kept kept = kept_with({phone_numbered(1)});
  testing::internal::CaptureStderr();
  save_phones(path_, kept, {}, fake);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "could not save paired phones: Access is denied.\n");
  EXPECT_TRUE(kept.phones.empty());
  EXPECT_EQ(file_bytes(path_), before);
  EXPECT_FALSE(fs::exists(folder_ / "phones.part"));
  fake.fail_protect(std::nullopt);

  put_file(temp_ / "blocked", "");
  fs::create_directory(folder_ / "phones.part");
  struct Case {
    std::string name;
    fs::path path;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"the temporary file is a folder", path_, "Is a directory"},
           {"a file where the folder goes", temp_ / "blocked/phones.bin", "Not a directory"}}) {
    const auto saved = kept_save(c.path, kept_with({}), fake);
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error(), c.error) << c.name;
    EXPECT_EQ(file_bytes(path_), before) << c.name;
  }
}

TEST_F(SavedPhonesTest, AShortKeyIsReplacedAndAnOldFileThenGivesAFreshRecord) {
  Kept kept = kept_with({phone_numbered(1)});
  ASSERT_TRUE(kept_save(path_, kept, *protector_));
  put_file(folder_ / "protect.key", Bytes(31, 1));
  Kept started = load(*protector_);
  EXPECT_EQ(started, fresh());
  save_phones(path_, started, started.phones, *protector_);
  EXPECT_EQ(file_bytes(folder_ / "protect.key").size(), 32u);
  base::ScriptedRandom unused;
  EXPECT_EQ(kept_load(path_, *protector_, unused), fresh());
}

}  // namespace
}  // namespace pelko::core
