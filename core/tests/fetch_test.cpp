/*
 * Runs the downloader against a scripted fake curl, with real files in a temporary folder and a
 * poll clock that tests can hook. A typical test registers a route, gets back the table row that
 * describes it, runs the download, then checks the slot's state, the files on disk and the fake's
 * list of runs with their starting offsets. The clock's on_sleep hook is how a test acts in the
 * middle of a download, mostly by setting the slot's cancel flag. Routes held by a gate file that
 * is never created cannot finish by themselves, so those tests need a cancel or the size watch to
 * end.
 */
#include "pelko/core/fetch.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "download_percent.hpp"
#include "pelko/core/fakecurl/fake_curl.hpp"
#include "pelko/os/fakes/test_files.hpp"

namespace pelko::core {
namespace {

using fakecurl::CurlRun;
using fakecurl::FakeCurl;
using fakecurl::PollClock;
using fakecurl::Route;
namespace fs = std::filesystem;

constexpr std::string_view kBase = "https://files.test/models";
// The sentences are compared in full, so a change of wording in the downloader fails these tests.
constexpr std::string_view kDamaged = "The download arrived damaged. Please try again.";
constexpr std::string_view kStopped =
    "The download stopped. Check the internet connection and free disk space, then try again. "
    "It carries on where it was.";

// Bytes that differ from one file to the next.
std::string content(std::size_t size, char seed) {
  // Each byte depends only on its index and the seed, so content(1000, 'm') is a prefix of
  // content(3000, 'm'); the tests of partial files rely on this. The i * 7 term alone repeats
  // every 256 bytes, and i / 251 breaks that repeat, so bytes resumed at a wrong offset show up.
  // With seed 'a' (97), byte 251 is 97 + 1757 + 1 = 1855, kept modulo 256 as 63.
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7 + i / 251);
  return bytes;
}

std::string read_text(const fs::path& path) {
  const auto bytes = os::file_bytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// Whether a file holds exactly `expected`, told by size and digest (files here are large).
::testing::AssertionResult holds(const fs::path& path, const std::string& expected) {
  const std::string actual = read_text(path);
  // The bytes themselves are compared; size and digest only keep the failure message short.
  if (actual == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << path.filename() << " holds " << actual.size() << " bytes (SHA-256 "
         << fakecurl::sha256_hex(actual) << "), not the expected " << expected.size();
}

// Built with the same function the downloader is given, so a route's address equals the one
// requested.
std::string address_of(std::string_view name) { return download_url(kBase, name); }

// A route that writes `chunk` bytes at a time and, from byte `at` of the file, waits for `gate`.
Route held(const fs::path& gate, std::uint64_t at = 0, std::uint64_t chunk = 64 * 1024) {
  // With the default `at` of 0 nothing is written until the gate exists. An empty gate path holds
  // nothing back and is used where only small chunks are wanted.
  Route route;
  route.gate = gate;
  route.gate_at = at;
  route.chunk = chunk;
  return route;
}

Route ignoring_term(Route route) {
  route.ignore_term = true;
  return route;
}

// A route that writes at most `limit` bytes and then exits with `code`.
Route exiting(int code, std::optional<std::uint64_t> limit = std::nullopt) {
  // No limit means the whole source may be written, while a limit of 0 writes nothing at all. The
  // tests use curl's own codes: 22 for an HTTP error and 18 for a transfer that ended early.
  Route route;
  route.exit_code = code;
  route.limit = limit;
  return route;
}

// Gives each test a fresh folder, fake, clock and slot. The members are public because the setup
// lambdas in FailuresEndWithTheirSentence reach them through a FetchTest reference, which
// protected access would forbid.
class FetchTest : public ::testing::Test {
 public:
  // A table row for `bytes` under `name`, served by the fake at its address.
  ModelFile served(const std::string& name, const std::string& bytes, Route route = {}) {
    // The source lives in its own folder, apart from `models`, so serving a file never makes it
    // look downloaded. Address and source are overwritten here, so callers fill in only the
    // route's behaviour. The row carries the true size and digest; a test that wants a mismatch
    // edits the returned copy.
    fs::create_directories(temp / "served");
    const fs::path source = temp / "served" / name;
    os::put_file(source, bytes);
    route.address = address_of(name);
    route.source = source;
    fake.serve(route);
    return ModelFile{name, bytes.size(), fakecurl::sha256_hex(bytes)};
  }

  void download(const std::vector<ModelFile>& table) {
    fetch_download(slot, models, kBase, download_url, table, curl);
  }

  fs::path part_of(const ModelFile& row) const { return models / (row.name + ".part"); }
  std::uint64_t part_size(const ModelFile& row) const {
    std::error_code error;
    const auto size = fs::file_size(part_of(row), error);
    // On an error file_size returns the largest value of its type, which cancel_at would take for
    // a full part. A part that does not exist yet must count as 0.
    return error ? 0 : size;
  }
  // Cancels once the ".part" holds at least `bytes`; after many polls cancels anyway, so a
  // download that never gets there ends the test instead of hanging it.
  void cancel_at(const ModelFile& row, std::uint64_t bytes) {
    // The row is captured by value because the hook runs long after this call has returned.
    clock.on_sleep = [this, row, bytes](int count) {
      if (part_size(row) >= bytes || count > 20'000) slot.cancel.store(true);
    };
  }

  // Must stay the first member: `fake` and `models` are initialised from its path, in order of
  // declaration, and it is destroyed after them.
  os::TempFolder temp;
  FakeCurl fake{temp.path()};
  PollClock clock;
  DownloadSlot slot;
  fs::path models = temp / "models";
  Curl curl{FakeCurl::program(), &clock};
};

// A file already in place is judged by size alone. Both files hold bytes that would fail their
// digest, yet nothing is fetched and the content stays as it was.
TEST_F(FetchTest, FilesOfTheRightSizeAreTrustedWithoutARunOrADigest) {
  const ModelFile a = served("a.gguf", content(1000, 'a'));
  const ModelFile b = served("b.gguf", content(300, 'b'));
  fs::create_directories(models);
  os::put_file(models / a.name, content(1000, 'x'));  // right size, wrong content
  os::put_file(models / b.name, content(300, 'y'));
  // Even a download with nothing to fetch must clear the failure left by the one before.
  slot.state = DownloadFailed{"earlier"};

  download({a, b});

  EXPECT_TRUE(fake.runs().empty());
  EXPECT_EQ(download_state(slot), DownloadState{DownloadIdle{}});
  EXPECT_TRUE(holds(models / a.name, content(1000, 'x')));
}

// A part that already has all 5000 bytes needs only its digest checked, so no run is recorded. The
// part is gone afterwards because it has become the model file.
TEST_F(FetchTest, CompletePartIsHashedAndMovedWithoutARun) {
  const ModelFile row = served("m.gguf", content(5000, 'm'));
  fs::create_directories(models);
  os::put_file(part_of(row), content(5000, 'm'));

  download({row});

  EXPECT_TRUE(fake.runs().empty());
  EXPECT_TRUE(holds(models / row.name, content(5000, 'm')));
  EXPECT_FALSE(fs::exists(part_of(row)));
  EXPECT_EQ(download_state(slot), DownloadState{DownloadIdle{}});
}

// A part of 5003 bytes for a file of 5000 cannot be resumed, so the one expected run starts at
// offset 0.
TEST_F(FetchTest, OversizedPartIsDeletedAndFetchedFromTheStart) {
  const ModelFile row = served("m.gguf", content(5000, 'm'));
  fs::create_directories(models);
  os::put_file(part_of(row), content(5003, 'z'));

  download({row});

  EXPECT_EQ(fake.runs(), (std::vector<CurlRun>{{address_of(row.name), 0}}));
  EXPECT_TRUE(holds(models / row.name, content(5000, 'm')));
  EXPECT_EQ(download_state(slot), DownloadState{DownloadIdle{}});
}

TEST_F(FetchTest, CancelledDownloadKeepsItsPartAndTheNextOneResumesIt) {
  const fs::path gate = temp / "gate";
  // Chunk and gate are both 4000, so the first write ends exactly at the gate and the part holds
  // exactly 4000 bytes when the cancel comes.
  const ModelFile row = served("m.gguf", content(10'000, 'm'), held(gate, 4000, 4000));
  cancel_at(row, 4000);

  download({row});

  EXPECT_EQ(download_state(slot), DownloadState{DownloadIdle{}});
  EXPECT_EQ(part_size(row), 4000u);
  EXPECT_FALSE(fs::exists(models / row.name));

  // Creating the gate lets the second run write the remaining 6000 bytes. The hook must go too:
  // the part already holds 4000 bytes, so it would cancel again at the first poll.
  os::put_file(gate, "");
  clock.on_sleep = nullptr;
  download({row});

  EXPECT_EQ(fake.runs(),
            (std::vector<CurlRun>{{address_of(row.name), 0}, {address_of(row.name), 4000}}));
  EXPECT_TRUE(holds(models / row.name, content(10'000, 'm')));
  EXPECT_FALSE(fs::exists(part_of(row)));
  EXPECT_EQ(download_state(slot), DownloadState{DownloadIdle{}});
}

// The hook cancels during sleep 3 and the count must still be 3 at the end, so the downloader may
// not go on polling for a child that refuses to exit. A cancel ends in the idle state, not in a
// failure.
TEST_F(FetchTest, CancelIsNoticedAtTheNextPollEvenWhenTheChildIgnoresTerm) {
  const ModelFile row = served("m.gguf", content(100, 'm'), ignoring_term(held(temp / "never")));
  clock.on_sleep = [this](int count) {
    if (count == 3) slot.cancel.store(true);
  };

  download({row});

  EXPECT_EQ(clock.sleeps(), 3);
  EXPECT_EQ(download_state(slot), DownloadState{DownloadIdle{}});
}

TEST_F(FetchTest, FailuresEndWithTheirSentence) {
  struct Case {
    std::string name;
    // Runs before the download and may change the fixture's program, folder or clock as well as
    // the row it returns.
    std::function<ModelFile(FetchTest&)> setup;
    std::string expected;
    // The ".part" afterwards: its content, or nothing when it must be gone.
    std::optional<std::string> part;
  };
  const std::vector<Case> cases = {
      {"a digest mismatch deletes the part",
       [](FetchTest& t) {
         // The transfer itself succeeds with the right size, so only the digest can reject the
         // file.
         ModelFile row = t.served("m.gguf", content(3000, 'm'));
         row.sha256 = fakecurl::sha256_hex("something else");
         return row;
       },
       std::string(kDamaged), std::nullopt},
      {"an HTTP error keeps the part",
       [](FetchTest& t) {
         // The route writes nothing, so the 1000 bytes placed below must survive untouched for a
         // later resume.
         ModelFile row = t.served("m.gguf", content(3000, 'm'), exiting(22, 0));
         fs::create_directories(t.models);
         os::put_file(t.part_of(row), content(1000, 'm'));
         return row;
       },
       std::string(kStopped), content(1000, 'm')},
      {"an exit after part of the file keeps what came",
       [](FetchTest& t) { return t.served("m.gguf", content(3000, 'm'), exiting(18, 1200)); },
       std::string(kStopped), content(1200, 'm')},
      {"a missing program",
       [](FetchTest& t) {
         t.curl.program = t.temp / "no-curl";
         return t.served("m.gguf", content(3000, 'm'));
       },
       "The download couldn't start: No such file or directory", std::nullopt},
      {"the folder under a regular file",
       [](FetchTest& t) {
         // A regular file stands where a parent folder is needed, so the models folder cannot be
         // created and the system's own message is the whole sentence.
         os::put_file(t.temp / "plain", "x");
         t.models = t.temp / "plain" / "models";
         return t.served("m.gguf", content(3000, 'm'));
       },
       "Not a directory", std::nullopt},
      {"a part growing past its size is stopped and deleted",
       [](FetchTest& t) {
         // Serves 3000 bytes for a row of 1000, then holds, so only the watch can end it.
         ModelFile row = t.served("m.gguf", content(3000, 'm'), held(t.temp / "never", 1500, 1500));
         // The first write of 1500 bytes already passes the row's 1000, and the closed gate keeps
         // the child from exiting.
         row.size = 1000;
         // No part reaches UINT64_MAX bytes, so this hook only cancels after 20,000 polls. That
         // would leave the slot idle and fail the case instead of hanging it.
         t.cancel_at(row, UINT64_MAX);
         return row;
       },
       std::string(kDamaged), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FetchTest& t = *this;
    // All cases use the same file name, so a part left by one would be resumed by the next. This
    // has to come before the setup, which may place a part of its own.
    fs::remove_all(models);
    const ModelFile row = c.setup(t);

    download({row});

    EXPECT_EQ(download_state(slot), DownloadState{DownloadFailed{c.expected}});
    if (c.part) {
      EXPECT_TRUE(holds(part_of(row), *c.part));
    } else {
      EXPECT_FALSE(fs::exists(part_of(row)));
    }
    EXPECT_FALSE(fs::exists(models / row.name));
    // Undoes whatever the setup changed, so the next case starts from the usual program, folder
    // and clock.
    curl.program = FakeCurl::program();
    models = temp / "models";
    clock.on_sleep = nullptr;
  }
}

TEST_F(FetchTest, NextDownloadClearsAnEarlierCancelAndFailure) {
  const ModelFile row = served("m.gguf", content(2000, 'm'));
  // A cancel set before the start belongs to an earlier download; it must be reset, not obeyed.
  slot.cancel.store(true);
  slot.state = DownloadFailed{"earlier"};

  download({row});

  EXPECT_TRUE(holds(models / row.name, content(2000, 'm')));
  EXPECT_FALSE(slot.cancel.load());
  EXPECT_EQ(download_state(slot), DownloadState{DownloadIdle{}});
}

TEST_F(FetchTest, RunningSlotRefusesASecondDownload) {
  const ModelFile row = served("m.gguf", content(2000, 'm'));
  // A slot in the getting state counts as busy. The second call must return without a run and
  // leave the 40 percent of the first as it is.
  slot.state = DownloadGetting{40};

  download({row});

  EXPECT_TRUE(fake.runs().empty());
  EXPECT_EQ(download_state(slot), DownloadState{DownloadGetting{40}});
}

// Whichever thread claims the slot first does the work. The other is either refused or, if it
// comes later, finds both files at their right size, so each file has one run in both orders.
// Chunks of 1000 bytes stretch the transfers over 200 and 100 writes, which makes the calls likely
// to overlap.
TEST_F(FetchTest, TwoThreadsOnOneSlotFetchEachFileOnce) {
  const ModelFile a = served("a.gguf", content(200'000, 'a'), held({}, 0, 1000));
  const ModelFile b = served("b.gguf", content(100'000, 'b'), held({}, 0, 1000));

  std::thread other([&] { download({a, b}); });
  download({a, b});
  other.join();

  EXPECT_EQ(fake.runs(), (std::vector<CurlRun>{{address_of(a.name), 0}, {address_of(b.name), 0}}));
  EXPECT_TRUE(holds(models / a.name, content(200'000, 'a')));
  EXPECT_TRUE(holds(models / b.name, content(100'000, 'b')));
  EXPECT_EQ(download_state(slot), DownloadState{DownloadIdle{}});
}

TEST_F(FetchTest, ScreenModelWithItsFirstFilePresentReportsItsShareAtTheFirstPoll) {
  const auto table = screen_model_files();
  fs::create_directories(models);
  fs::create_directories(temp / "served");
  for (const fs::path& file : {models / table[0].name, temp / "served" / table[1].name}) {
    os::put_file(file, "");
    // Growing an empty file sets its size without writing over a gigabyte of data. Content does
    // not matter: the first file is accepted by size, and the second stays behind its gate.
    fs::resize_file(file, file == models / table[0].name ? table[0].size : table[1].size);
  }
  Route route = held(temp / "never");
  route.address = address_of(table[1].name);
  route.source = temp / "served" / table[1].name;
  fake.serve(route);
  DownloadState before_run;
  DownloadState first_report;
  // The downloader asks for an address just before a run, so this callback sees the state at that
  // moment: claimed, but still at 0 although the first file is present.
  auto address = [&](std::string_view base, std::string_view name) {
    before_run = download_state(slot);
    return download_url(base, name);
  };
  clock.on_sleep = [&](int count) {
    // The report is taken before the cancel. It must count the finished file: 1,282,440,864 of
    // 1,727,494,208 bytes is 74.2 percent, shown as 74.
    if (count == 1) first_report = download_state(slot);
    slot.cancel.store(true);
  };

  fetch_download(slot, models, kBase, address, table, curl);

  EXPECT_EQ(before_run, DownloadState{DownloadGetting{0}});
  EXPECT_EQ(first_report, DownloadState{DownloadGetting{74}});
  EXPECT_EQ(download_state(slot), DownloadState{DownloadIdle{}});
}

TEST(DownloadPercent, IsTheShareRoundedDownAndNeverAbove100) {
  struct Case {
    // `part` is the current file's bytes, `done` those of the finished files, and `total` those of
    // the whole table.
    std::uint64_t part, done, total;
    std::uint8_t expected;
  };
  // A total of 0 gives 0 rather than a division by zero. In the rows with UINT64_MAX a plain
  // 64-bit sum or multiplication by 100 would wrap, yet the share must still come out as 100 and
  // as 49, rounded down from just under 50.
  const Case cases[] = {
      {0, 1'282'440'864, 1'727'494'208, 74},  // the screen model's first file present
      {0, 0, 0, 0},                           // an empty table
      {5, 0, 0, 0},
      {99, 0, 100, 99},
      {50, 50, 100, 100},
      {150, 0, 100, 100},  // a ".part" past its size
      {UINT64_MAX, UINT64_MAX, UINT64_MAX, 100},
      {UINT64_MAX / 2, 0, UINT64_MAX, 49},
      {1, 0, 3, 33},
      {2, 0, 3, 66},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(download_percent(c.part, c.done, c.total), c.expected)
        << c.part << " + " << c.done << " of " << c.total;
  }
}

// A single file fetched this way takes the slot only for its cancel flag, so an earlier failure
// stays visible.
TEST_F(FetchTest, FetchFileLeavesTheStateAloneAndWritesTheOutput) {
  const ModelFile row = served("update.txt", "signed manifest");
  slot.state = DownloadFailed{"earlier"};

  const auto fetched = fetch_file(slot, address_of(row.name), temp / "update.txt", curl);

  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(read_text(temp / "update.txt"), "signed manifest");
  EXPECT_EQ(download_state(slot), DownloadState{DownloadFailed{"earlier"}});
  EXPECT_FALSE(fs::exists(temp / "update.txt.part"));
}

TEST_F(FetchTest, FetchFileHonoursCancelAndReportsFailures) {
  served("held.txt", "held", held(temp / "never"));
  served("gone.txt", "", exiting(22));
  clock.on_sleep = [this](int count) {
    if (count == 2) slot.cancel.store(true);
  };

  // From here on `held` is this result and hides the route helper of the same name, so the routes
  // have to be registered above. Here a cancel is returned as an error, unlike in a table
  // download, where it ends quietly.
  const auto held = fetch_file(slot, address_of("held.txt"), temp / "held.txt", curl);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), kStopped);
  EXPECT_EQ(clock.sleeps(), 2);

  // Cleared so that the next error can only come from exit code 22; a cancel would give the same
  // sentence.
  slot.cancel.store(false);
  const auto gone = fetch_file(slot, address_of("gone.txt"), temp / "gone.txt", curl);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), kStopped);
  EXPECT_EQ(download_state(slot), DownloadState{DownloadIdle{}});

  curl.program = temp / "no-curl";
  const auto unstarted = fetch_file(slot, address_of("gone.txt"), temp / "gone.txt", curl);
  ASSERT_FALSE(unstarted);
  EXPECT_EQ(unstarted.error(), "The download couldn't start: No such file or directory");
}

TEST(ModelsPresent, EveryFileMustHaveExactlyItsSize) {
  os::TempFolder temp;
  const std::vector<ModelFile> table = {{"a", 10, ""}, {"b", 4, ""}};
  os::put_file(temp / "a", content(10, 'a'));
  struct Case {
    std::string name;
    std::optional<std::size_t> b_size;
    bool expected;
  };
  const Case cases[] = {
      {"missing", std::nullopt, false},
      {"short", 3, false},
      {"long", 5, false},
      {"right", 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file of the previous case; on the first pass there is none, which remove
    // accepts.
    fs::remove(temp / "b");
    if (c.b_size) os::put_file(temp / "b", content(*c.b_size, 'b'));
    EXPECT_EQ(models_present(temp.path(), table), c.expected);
  }
  // A missing file behaves like one of 0 bytes, so a row of size 0 is present without a file and a
  // row of size 1 is not.
  EXPECT_TRUE(models_present(temp.path(), std::vector<ModelFile>{{"none", 0, ""}}));
  EXPECT_FALSE(models_present(temp.path(), std::vector<ModelFile>{{"none", 1, ""}}));
}

// The address is base, slash, name, with nothing normalised. A base that ends in a slash therefore
// gives two, so bases are written without one.
TEST(DownloadUrl, JoinsWithOneSlashAndTrimsNothing) {
  struct Case {
    std::string_view base, name, expected;
  };
  const Case cases[] = {
      {"https://h/vendor/models", "m.gguf", "https://h/vendor/models/m.gguf"},
      {"https://h/", "m.gguf", "https://h//m.gguf"},
      {" https://h ", " m ", " https://h / m "},
      {"", "", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(download_url(c.base, c.name), c.expected);
}

TEST(ModelTables, HoldTheModelsNamesAndSizesInOrder) {
  const auto screen = screen_model_files();
  // An assertion that stops the test, because the lines below index into the table. The order
  // matters to the progress test too, which takes row 0 as present and row 1 as missing.
  ASSERT_EQ(screen.size(), 2u);
  EXPECT_EQ(screen[0].name, "UI-Venus-1.5-2B.Q4_K_M.gguf");
  EXPECT_EQ(screen[0].size, 1'282'440'864u);
  EXPECT_EQ(screen[1].name, "UI-Venus-1.5-2B.mmproj-Q8_0.gguf");
  EXPECT_EQ(screen[1].size, 445'053'344u);
  const auto tool = tool_model_files();
  ASSERT_EQ(tool.size(), 1u);
  EXPECT_EQ(tool[0].name, "Fawnlet-ToolCalling.Q4_K_M.gguf");
  EXPECT_EQ(tool[0].size, 237'866'336u);
  for (const ModelFile& row : {screen[0], screen[1], tool[0]}) {
    // A SHA-256 digest is 32 bytes, so 64 hex digits, and they must be lower case.
    EXPECT_EQ(row.sha256.size(), 64u);
    EXPECT_EQ(row.sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

}  // namespace
}  // namespace pelko::core
