/*
 * Runs whole updates against a fake curl, mostly with a recording launcher and in two tests with
 * the system's own. UpdateTest points an Updater at a temporary folder, a test key, a clock set by
 * hand and the fake's program; offer() then serves a signed manifest and the installer it
 * describes. Tests call update_run() and read the state, or call update_check() and read its
 * result directly. The list of curl runs shows how far an update got: one run means it ended at
 * the manifest, two that the installer was asked for.
 */
#include "pelko/core/update.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pelko/base/base64.hpp"
#include "pelko/core/fakecurl/fake_curl.hpp"
#include "pelko/os/fakes/recording_launcher.hpp"
#include "pelko/os/fakes/test_files.hpp"
#include "update_signer.hpp"

namespace pelko::core {
namespace {

using fakecurl::FakeCurl;
using fakecurl::PollClock;
using fakecurl::Route;
using testing::UpdateSigner;
namespace fs = std::filesystem;

constexpr std::string_view kBase = "https://downloads.test/pelko";
constexpr std::string_view kUnsigned = "The update isn't signed by Pelko, so it wasn't used.";
constexpr std::string_view kNewest = "This is already the newest Pelko.";
constexpr std::string_view kDamaged = "The download arrived damaged. Please try again.";
constexpr std::string_view kFetchStopped =
    "The download stopped. Check the internet connection and free disk space, then try again. "
    "It carries on where it was.";
// 1,700,000,123.456 s after 1970.
constexpr std::int64_t kWallNs = 1'700'000'123'456'000'000;
// The number is kWallNs in whole seconds: 1,700,000,123.456 loses its fraction. The clock stands
// still unless a test sets it, so the address stays the same.
constexpr std::string_view kManifestAddress =
    "https://downloads.test/pelko/update.txt?t=1700000123";

std::string installer_address(std::string_view version) {
  return std::string(kBase) + "/Pelko-Setup.exe?v=" + std::string(version);
}

// Bytes that differ from one file to the next.
std::string content(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  // i * 13 alone would repeat every 256 bytes; i / 241 shifts the later ones. With seed 'a' (97),
  // byte 0 is 97 and byte 256 is 98, so misplaced blocks change the digest.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 13 + i / 241);
  return bytes;
}

// Waits for a condition another thread or process makes true; gives up after about 20 s so a
// fault ends the test instead of hanging it.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 20'000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last look, since the condition may have come true during the final sleep.
  return done();
}

// Builds the line without checking its fields, so tests can also pass versions, sizes and digests
// that must be refused.
std::string line_for(std::string_view version, std::uint64_t size, std::string_view digest) {
  return "pelko-update " + std::string(version) + " " + std::to_string(size) + " " +
         std::string(digest);
}

// The updater keeps plain pointers to `poll`, `clock` and `launcher`. It is declared after them
// and so destroyed before them; `temp` comes first because the fake and the folder are built from
// its path.
class UpdateTest : public ::testing::Test {
 public:
  UpdateTest() {
    updater->key = signer.public_key();
    updater->base = std::string(kBase);
    updater->curl = Curl{FakeCurl::program(), &poll};
    updater->clock = &clock;
    updater->launcher = &launcher;
  }

  fs::path served_file(std::string_view name, std::string_view bytes) {
    fs::create_directories(temp / "served");
    const fs::path path = temp / "served" / std::string(name);
    os::put_file(path, bytes);
    return path;
  }
  // Address and source are overwritten here, so a caller's route matters only for its other
  // settings, such as a gate.
  void serve_manifest(std::string_view text, Route route = {}) {
    route.address = std::string(kManifestAddress);
    route.source = served_file("update.txt", text);
    fake.serve(route);
  }
  // Serves `bytes` as the installer of `version` and a manifest that offers it.
  void offer(std::string_view version, std::string_view bytes, Route installer = {}) {
    // Size and digest are taken from the very bytes served, so the download matches its manifest
    // unless a test builds the two apart.
    serve_manifest(signer.manifest(line_for(version, bytes.size(), fakecurl::sha256_hex(bytes))));
    installer.address = installer_address(version);
    installer.source = served_file("Pelko-Setup.exe", bytes);
    fake.serve(installer);
  }
  // In the order curl was started, over the whole test: runs add up and are not cleared between
  // updates.
  std::vector<std::string> addresses() const {
    std::vector<std::string> out;
    for (const auto& run : fake.runs()) out.push_back(run.address);
    return out;
  }
  UpdateState state() { return update_state_get(*updater); }

  os::TempFolder temp;
  FakeCurl fake{temp.path()};
  PollClock poll;
  base::ManualClock clock{std::chrono::seconds(1000), kWallNs};
  os::fakes::RecordingLauncher launcher;
  UpdateSigner signer;
  fs::path folder = temp / "data" / "update";
  std::shared_ptr<Updater> updater = std::make_shared<Updater>(folder);
};

TEST_F(UpdateTest, StartsTheVerifiedFileWithQuietInTheUpdateFolder) {
  // The real launcher is needed here, because the installer is a script that reports how it was
  // started.
  updater->launcher = &os::system_launcher();
  const fs::path marker = temp / "marker";
  // The script writes its argument count, arguments, working folder and own file mode to a
  // temporary name and then renames it. The marker therefore appears only when complete, and the
  // test can read it as soon as it exists.
  const std::string script =
      "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" \"$(pwd)\" \"$(stat -c %a \"$0\")\" >'" +
      marker.string() + ".tmp' && mv '" + marker.string() + ".tmp' '" + marker.string() + "'\n";
  offer("0.3.8", script);
  // What a former update left: a symlink whose target lies outside, and a file.
  fs::create_directories(folder);
  os::put_file(temp / "kept.txt", "keep me");
  // Clearing the folder must remove the link itself and leave its target alone, which the 7 bytes
  // of kept.txt confirm below.
  fs::create_symlink(temp / "kept.txt", folder / "link");
  os::put_file(folder / "Pelko-0.3.6", "old");
  EXPECT_EQ(state(), UpdateState{UpdateIdle{}});

  update_run(*updater, "0.3.7");

  EXPECT_EQ(state(), UpdateState{UpdateInstalling{}});
  EXPECT_EQ(addresses(),
            (std::vector<std::string>{std::string(kManifestAddress), installer_address("0.3.8")}));
  ASSERT_TRUE(eventually([&] { return fs::exists(marker); }));
  const auto recorded = os::file_bytes(marker);
  EXPECT_EQ(std::string(recorded.begin(), recorded.end()),
            "1\n--quiet\n" + fs::canonical(folder).string() + "\n755\n");
  // symlink_status looks at the link itself. A plain exists() would follow it, and so could not
  // tell a link that was left from its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "link")));
  EXPECT_FALSE(fs::exists(folder / "Pelko-0.3.6"));
  EXPECT_EQ(os::file_bytes(temp / "kept.txt").size(), 7u);
  EXPECT_TRUE(fs::exists(folder / "update.txt"));

  // Installing is final: a later request starts nothing and fetches nothing.
  update_run(*updater, "0.3.7");
  EXPECT_EQ(state(), UpdateState{UpdateInstalling{}});
  EXPECT_EQ(fake.runs().size(), 2u);
}

// Two gates hold the fake curl still, one in each download, so that the states in between can be
// read without racing it. Creating a gate's file lets that download go on.
TEST_F(UpdateTest, StateShowsZeroForTheManifestThenTheDownloadsPercentAndIgnoresASecondRun) {
  const fs::path manifest_gate = temp / "manifest-gate";
  const fs::path installer_gate = temp / "installer-gate";
  const std::string bytes = content(1000, 'p');
  Route installer;
  installer.gate = installer_gate;
  // Held at 500 of 1000 bytes, which is the 50 percent expected below.
  installer.gate_at = 500;
  installer.chunk = 100;
  offer("0.3.8", bytes, installer);
  Route manifest;
  manifest.gate = manifest_gate;
  // Serves the manifest again at the same address, now with a gate; offer() has served it without
  // one.
  serve_manifest(signer.manifest(line_for("0.3.8", bytes.size(), fakecurl::sha256_hex(bytes))),
                 manifest);

  // update_run() returns only when the update has ended, so it gets its own thread while this one
  // watches the state.
  std::thread run([&] { update_run(*updater, "0.3.7"); });
  // Waits until curl has been started for the manifest. The gate keeps it there, so the state must
  // still be 0 percent.
  ASSERT_TRUE(eventually([&] { return fake.runs().size() == 1; }));
  EXPECT_EQ(state(), UpdateState{UpdateGetting{0}});
  os::put_file(manifest_gate, "");

  ASSERT_TRUE(eventually([&] { return state() == UpdateState{UpdateGetting{50}}; }));
  update_run(*updater, "0.3.7");  // returns at once: one update at a time
  EXPECT_EQ(fake.runs().size(), 2u);
  EXPECT_EQ(state(), UpdateState{UpdateGetting{50}});
  os::put_file(installer_gate, "");
  run.join();

  EXPECT_EQ(state(), UpdateState{UpdateInstalling{}});
  ASSERT_EQ(launcher.starts().size(), 1u);
  const os::ChildSpec started = launcher.starts()[0];
  EXPECT_EQ(started.program, folder / "Pelko-0.3.8");
  EXPECT_EQ(started.arguments, std::vector<std::string>{"--quiet"});
  EXPECT_EQ(started.working_folder, folder);
  EXPECT_EQ(os::file_mode(folder / "Pelko-0.3.8"), 0755u);
  EXPECT_EQ(os::file_bytes(folder / "Pelko-0.3.8").size(), bytes.size());
}

// The manifest check accepts a digest in capitals, as the second curl run shows. The downloaded
// file's digest is then compared as lower-case text, so even the right bytes count as damaged.
TEST_F(UpdateTest, UpperCaseDigestDownloadsAndIsReportedDamaged) {
  const std::string bytes = content(700, 'u');
  std::string digest = fakecurl::sha256_hex(bytes);
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  serve_manifest(signer.manifest(line_for("0.3.8", bytes.size(), digest)));
  // Served by hand because offer() would write the digest in lower case.
  Route installer;
  installer.address = installer_address("0.3.8");
  installer.source = served_file("Pelko-Setup.exe", bytes);
  fake.serve(installer);

  update_run(*updater, "0.3.7");

  EXPECT_EQ(state(), UpdateState{UpdateFailed{std::string(kDamaged)}});
  EXPECT_EQ(fake.runs().size(), 2u);
  EXPECT_TRUE(launcher.starts().empty());
}

// A failed update is not final, unlike one that is installing: the same Updater can run again and
// succeed.
TEST_F(UpdateTest, FailedManifestFetchGivesTheDownloadsTextAndALaterRunStartsAgain) {
  update_run(*updater, "0.3.7");  // no route: curl's HTTP error
  EXPECT_EQ(state(), UpdateState{UpdateFailed{std::string(kFetchStopped)}});
  EXPECT_EQ(addresses(), std::vector<std::string>{std::string(kManifestAddress)});

  offer("0.3.8", content(300, 'a'));
  update_run(*updater, "0.3.7");
  EXPECT_EQ(state(), UpdateState{UpdateInstalling{}});
}

TEST_F(UpdateTest, MissingCurlGivesTheDownloadsStartText) {
  // With no program to start, the message ends in the system's own text for a missing file.
  updater->curl.program = temp / "no-such-curl";
  update_run(*updater, "0.3.7");
  EXPECT_EQ(state(),
            UpdateState{UpdateFailed{"The download couldn't start: No such file or directory"}});
}

// Size and digest match the manifest, so the update gets as far as starting the file, and it is
// the system that refuses it.
TEST_F(UpdateTest, InstallerThatCannotRunEndsInCouldNotStart) {
  updater->launcher = &os::system_launcher();
  std::mt19937 random(7);
  std::string bytes(4096, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  bytes[0] = 'X';  // neither "#!" nor an executable's magic
  offer("0.3.8", bytes);

  update_run(*updater, "0.3.7");

  EXPECT_EQ(state(), UpdateState{UpdateFailed{"The update couldn't start: Exec format error"}});
}

TEST_F(UpdateTest, LauncherFailureIsReportedWithItsText) {
  // The recorder refuses the start with this text, which must reach the user after the fixed
  // words.
  launcher.fail_with("Permission denied");
  offer("0.3.8", content(100, 'l'));
  update_run(*updater, "0.3.7");
  EXPECT_EQ(state(), UpdateState{UpdateFailed{"The update couldn't start: Permission denied"}});
}

// The gate's file is never created, so only the cancel can end this download. The text is the
// short one, not kFetchStopped, which belongs to a failed fetch.
TEST_F(UpdateTest, DownloadThatEndsWithoutTheFileStopped) {
  const fs::path gate = temp / "never";
  Route installer;
  installer.gate = gate;
  offer("0.3.8", content(400, 'c'), installer);
  // Cancel the installer's download once curl has been asked for it.
  poll.on_sleep = [&](int) {
    // Two runs mean that the manifest has arrived and the installer is on its way. Setting the
    // flag earlier would stop the manifest's fetch instead.
    if (fake.runs().size() == 2) updater->slot.cancel.store(true);
  };

  update_run(*updater, "0.3.7");

  EXPECT_EQ(state(), UpdateState{UpdateFailed{"The download stopped."}});
  EXPECT_TRUE(launcher.starts().empty());
}

TEST_F(UpdateTest, ManifestAddressCarriesWholeSecondsAndZeroBefore1970) {
  // Nothing is served, so each run ends after asking for the manifest and leaves exactly one
  // address.
  update_run(*updater, "0.3.7");
  // Five seconds before 1970 gives t=0 and not a negative number.
  clock.set_wall_ns(-5'000'000'000);
  update_run(*updater, "0.3.7");
  EXPECT_EQ(addresses(), (std::vector<std::string>{std::string(kManifestAddress),
                                                   std::string(kBase) + "/update.txt?t=0"}));
}

TEST_F(UpdateTest, UpdateFolderThatCannotBeMadeGivesTheSystemsText) {
  // The update folder lies below "data", so it cannot be made while a file has that name. The
  // update must end there, before curl is started.
  os::put_file(temp / "data", "a file where the data folder should be");
  update_run(*updater, "0.3.7");
  EXPECT_EQ(state(), UpdateState{UpdateFailed{"Not a directory"}});
  EXPECT_TRUE(fake.runs().empty());
}

TEST_F(UpdateTest, ManifestFileIsCappedAndMustBeUtf8) {
  const std::string valid = signer.manifest(line_for("0.3.8", 10, std::string(64, 'a')));
  struct Row {
    const char* name;
    std::string text;
    std::string failure;  // empty: the installer is asked for
  };
  // Trailing white space doesn't invalidate a manifest, so spaces can fill it to an exact size:
  // 65,536 bytes pass and 65,537 are refused. The byte 0xC3 opens a two-byte character that never
  // comes, and its failure is the system's text for a bad byte sequence rather than the unsigned
  // one.
  const Row rows[] = {
      {"exactly 64 KiB", valid + std::string(64 * 1024 - valid.size(), ' '), ""},
      {"one byte more", valid + std::string(64 * 1024 + 1 - valid.size(), ' '),
       std::string(kUnsigned)},
      {"not UTF-8", valid + "\xC3", "Invalid or incomplete multibyte or wide character"},
  };
  for (const Row& row : rows) {
    serve_manifest(row.text);
    const std::size_t before = fake.runs().size();
    const auto result = update_check(*updater, "0.3.7");
    const auto runs = addresses();
    // No installer is served for the accepted row, so its result is not looked at; that curl was
    // asked for it is enough.
    if (row.failure.empty()) {
      EXPECT_EQ(runs.size(), before + 2) << row.name;
      EXPECT_EQ(runs.back(), installer_address("0.3.8")) << row.name;
    } else {
      EXPECT_EQ(result, std::unexpected(row.failure)) << row.name;
      EXPECT_EQ(runs.size(), before + 1) << row.name;
    }
  }
}

// Each row is fetched as the manifest. Rows are signed with the test's key, so malformed
// fields reach their checks; no refused row may ask curl for the installer.
TEST_F(UpdateTest, ManifestTable) {
  const std::string digest = fakecurl::sha256_hex(content(500, 'm'));
  const std::string good = line_for("0.3.8", 500, digest);
  // `sig` gives the signature alone, for rows that lay out the text themselves; `with` gives the
  // whole manifest, so the signature is right and only the fields can be at fault.
  const auto sig = [&](std::string_view line) {
    return base::base64_encode(signer.sign_rs(testing::sha256_of(line)));
  };
  const auto with = [&](std::string_view line) { return signer.manifest(line); };
  // 64 bytes make 88 base64 characters that end in "==", and the loop takes both off.
  std::string unpadded = sig(good);
  while (unpadded.back() == '=') unpadded.pop_back();
  std::string wrapped = sig(good);
  // Breaks the 88 characters into lines of 64 and 24.
  wrapped.insert(64, "\n");
  std::string edited = with(good);
  // The tag and its space fill positions 0 to 12, so 13 is the "0", 14 the dot and 15 the "3".
  edited[15] = '9';  // 0.3.8 becomes 0.9.8 after signing
  auto short_sig = signer.sign_rs(testing::sha256_of(good));
  UpdateSigner other;

  // The defaults describe a refusal as unsigned, so such rows give only a name and a text.
  struct Row {
    std::string name;
    std::string text;
    std::string running = "0.3.7";
    std::string offered = "";  // the version whose installer is asked for; empty: refused
    std::string failure = std::string(kUnsigned);
  };
  // The limits come in pairs, one value that passes and the next that doesn't: 209,715,200 bytes
  // (200 × 1024 × 1024) and one more, a version part of 4294967295 and 4294967296. An accepted
  // version goes into the address as written, so "+0.+3.+8" keeps its signs. In the last row the
  // signature covers the carriage return; the CRLF row shows that it is not part of the signed
  // line.
  const std::vector<Row> rows = {
      {"plain", with(good), "0.3.7", "0.3.8", ""},
      {"CRLF", good + "\r\n" + sig(good) + "\r\n", "0.3.7", "0.3.8", ""},
      {"white space around all and the signature",
       " \t\n" + good + " \u00A0\n\n  " + sig(good) + " \u3000\n", "0.3.7", "0.3.8", ""},
      {"no final line feed", good + "\n" + sig(good), "0.3.7", "0.3.8", ""},
      {"leading + on numbers", with(line_for("+0.+3.+8", 500, digest)), "0.3.7", "+0.+3.+8", ""},
      {"size of 200 MiB", with(line_for("0.3.8", 209'715'200, digest)), "0.3.7", "0.3.8", ""},
      {"largest version part", with(line_for("4294967295.0.0", 500, digest)), "0.3.7",
       "4294967295.0.0", ""},
      {"0.10.0 against 0.9.9", with(line_for("0.10.0", 500, digest)), "0.9.9", "0.10.0", ""},
      {"equal version", with(good), "0.3.8", "", std::string(kNewest)},
      {"older version", with(good), "0.4.0", "", std::string(kNewest)},
      {"two spaces", with("pelko-update  0.3.8 500 " + digest)},
      {"a fifth field", with(good + " extra")},
      {"signed with a trailing space", with(good + " ")},
      {"three fields", with("pelko-update 0.3.8 " + digest)},
      {"another product", with("pelko-updatE 0.3.8 500 " + digest)},
      {"size of 200 MiB and a byte", with(line_for("0.3.8", 209'715'201, digest))},
      {"size beyond 64 bits", with("pelko-update 0.3.8 18446744073709551616 " + digest)},
      {"size that is not decimal", with("pelko-update 0.3.8 0x1F4 " + digest)},
      {"size with a sign alone", with("pelko-update 0.3.8 + " + digest)},
      {"size with a minus", with("pelko-update 0.3.8 -500 " + digest)},
      {"63-character digest", with(line_for("0.3.8", 500, digest.substr(1)))},
      {"65-character digest", with(line_for("0.3.8", 500, digest + "0"))},
      {"two version parts", with(line_for("1.2", 500, digest))},
      {"four version parts", with(line_for("1.2.3.4", 500, digest))},
      {"a non-numeric version part", with(line_for("1.x.3", 500, digest))},
      {"an empty version part", with(line_for("1..3", 500, digest))},
      {"a version part of a sign alone", with(line_for("1.+.3", 500, digest))},
      {"a version part of 4294967296", with(line_for("4294967296.0.0", 500, digest))},
      {"a tab between fields", with("pelko-update\t0.3.8 500 " + digest)},
      {"no line feed", good + " " + sig(good)},
      {"empty file", ""},
      {"only white space", " \r\n\t \n"},
      {"no signature", good + "\n"},
      {"the line edited after signing", edited},
      {"unpadded base64", good + "\n" + unpadded + "\n"},
      {"base64 wrapped over lines", good + "\n" + wrapped + "\n"},
      {"a signature of 63 bytes",
       good + "\n" + base::base64_encode(std::span(short_sig).first(63)) + "\n"},
      {"the DER signature",
       good + "\n" + base::base64_encode(signer.sign_der(testing::sha256_of(good))) + "\n"},
      {"another key's signature", other.manifest(good)},
      {"signed with the carriage return", good + "\r\n" + sig(good + "\r") + "\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    serve_manifest(row.text);
    // Runs pile up over the rows, so each row counts from here.
    const std::size_t before = fake.runs().size();
    const auto result = update_check(*updater, row.running);
    const auto runs = addresses();
    // Stops the test before runs[before] could read past the end.
    ASSERT_GE(runs.size(), before + 1);
    EXPECT_EQ(runs[before], kManifestAddress);
    if (row.offered.empty()) {
      EXPECT_EQ(result, std::unexpected(row.failure));
      EXPECT_EQ(runs.size(), before + 1);
    } else {
      // Accepted means that exactly one more run followed, for the installer. None is served in
      // this test, so the result itself is not checked.
      ASSERT_EQ(runs.size(), before + 2);
      EXPECT_EQ(runs[before + 1], installer_address(row.offered));
    }
  }
}

}  // namespace
}  // namespace pelko::core
