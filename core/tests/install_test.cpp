/*
 * Runs setup_main against fakes that write their calls to one shared log, so a test can compare
 * the whole order of work across files, dialogs, store, shortcuts and started programs. Rig builds
 * the fakes and a downloaded program; install_calls and kUninstallCalls hold the logs of complete
 * runs, and the failure tests cut these short or extend them. Time comes from a manual clock, so
 * waits between retries are measured without being slept.
 */
#include "pelko/core/install.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pelko/os/fakes/call_log.hpp"
#include "pelko/os/fakes/fake_file_steps.hpp"
#include "pelko/os/fakes/recording_desktop.hpp"
#include "pelko/os/fakes/recording_dialogs.hpp"

namespace pelko::core {
namespace {

using namespace std::chrono_literals;
using os::fakes::CallLog;
using Calls = std::vector<std::string>;

// Starts nothing; logs "start <program> <arguments...> in <folder>".
class LoggingLauncher final : public os::Launcher {
 public:
  explicit LoggingLauncher(CallLog& log) : log_(log) {}
  // The call is logged before the failure is returned, so a start that fails leaves the same log
  // as one that works. Arguments are joined by plain spaces, without quotes.
  std::expected<void, std::string> start_detached(const os::ChildSpec& spec) override {
    std::string call = "start " + spec.program.native();
    for (const std::string& argument : spec.arguments) call += " " + argument;
    log_.add(call + " in " + spec.working_folder.native());
    if (fail_) return std::unexpected(std::string("Permission denied"));
    return {};
  }
  bool fail_ = false;

 private:
  CallLog& log_;
};

constexpr const char* kDownloaded = "/dl/Pelko-setup";
constexpr const char* kFolder = "/l/Programs/Pelko";
constexpr const char* kProgram = "/l/Programs/Pelko/Pelko";
// Staging lies in the same folder as the program, so putting it in place is a rename within one
// folder.
constexpr const char* kStaging = "/l/Programs/Pelko/Pelko.new";

// The "ask " prefix is the log's mark for a question; failure messages are logged with "tell ".
const std::string kInstallQuestion =
    "ask Install Pelko on this PC?\n\nIt's added to your applications menu, for your account only.";
const std::string kUninstallQuestion =
    "ask Remove Pelko from this PC?\n\nPhones you paired will need a new code if you install it "
    "again.";

// One simulated PC per test. The log is declared first because members are built in the order of
// declaration and the fakes take its address or a reference to it.
struct Rig {
  CallLog log;
  os::fakes::FakeFileSteps files{&log};
  os::fakes::FakeFolders folders;
  os::fakes::RecordingDialogs dialogs{&log};
  os::fakes::RecordingUninstallStore store{&log};
  os::fakes::RecordingShortcuts shortcuts{&log};
  os::fakes::RecordingCopies copies{&log};
  LoggingLauncher launcher{log};
  base::ManualClock clock;

  // The default of 2048 bytes is what makes the estimated size "2" in install_calls. Files put
  // here directly aren't logged, so the log is still empty when setup_main begins.
  explicit Rig(std::size_t program_bytes = 2048) {
    folders.local = "/l";
    folders.roaming = "/r";
    folders.running = std::filesystem::path(kDownloaded);
    folders.files = &files;
    files.put(kDownloaded, std::vector<std::uint8_t>(program_bytes, 0x7f), 0755);
    // The uninstall starts its cleanup shell in this folder.
    files.put_folder("/tmp");
  }

  InstallPlatform platform() {
    return InstallPlatform{folders, files, dialogs, store, shortcuts, copies, launcher, clock};
  }

  bool run(std::vector<std::string> arguments) {
    return setup_main("0.3.7", arguments, platform());
  }

  // The manual clock begins at 1000 s, so the difference is the time spent waiting: after 20 waits
  // of 250 ms it reads 1005 s and this gives 5 s.
  std::chrono::nanoseconds waited() const { return clock.monotonic_now() - 1000s; }
};

// The 18 calls of an install that works. The program is read before anything changes, and running
// copies are ended before the new file is written and renamed into place. Tests cut this list by
// position: 0 to 6 lead up to and include the shortcut, 7 to 16 are the ten store values and 17 is
// the start. A call added or moved here shifts the numbers they use.
Calls install_calls(std::string_view estimated_size = "2") {
  return {
      "read /dl/Pelko-setup",
      "create_folders /l/Programs/Pelko",
      "end Pelko",
      "write /l/Programs/Pelko/Pelko.new 755",
      "rename /l/Programs/Pelko/Pelko.new /l/Programs/Pelko/Pelko",
      "create_folders /r/applications",
      "shortcut /r/applications/Pelko.desktop Pelko /l/Programs/Pelko/Pelko /l/Programs/Pelko",
      "set DisplayName=Pelko",
      "set DisplayVersion=0.3.7",
      "set Publisher=Pelko",
      "set DisplayIcon=/l/Programs/Pelko/Pelko",
      "set InstallLocation=/l/Programs/Pelko",
      "set UninstallString=\"/l/Programs/Pelko/Pelko\" --uninstall",
      "set QuietUninstallString=\"/l/Programs/Pelko/Pelko\" --uninstall --quiet",
      "set EstimatedSize=" + std::string(estimated_size),
      "set NoModify=1",
      "set NoRepair=1",
      "start /l/Programs/Pelko/Pelko in /l/Programs/Pelko",
  };
}

// In the last call "pelko-cleanup" becomes the shell's $0, so $1 is the program and $2 its folder.
// Both are passed as arguments instead of being pasted into the script, so the quotes keep a path
// with spaces whole. rmdir removes the folder only if it is empty, and the shell runs in /tmp,
// outside the folder it deletes.
const Calls kUninstallCalls = {
    "end Pelko",
    "remove /r/applications/Pelko.desktop",
    "forget /r/Pelko.uninstall.json",
    "remove_all /l/cc.pelko.desktop",
    "start /bin/sh -c sleep 2; rm -f -- \"$1\"; rmdir -- \"$2\" pelko-cleanup "
    "/l/Programs/Pelko/Pelko /l/Programs/Pelko in /tmp",
};

Calls asked(const std::string& question, Calls then) {
  then.insert(then.begin(), question);
  return then;
}

// Each row sets up a fresh Rig and checks three things: the result, where true means the
// application should go on to start, the exact log, and that nothing waited.
TEST(SetupMain, DecidesFromTheArgumentsWhereItRunsAndTheAnswer) {
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::string own_path;
    bool installed;
    int answer;
    bool result;
    Calls calls;
  };
  // Quiet rows queue a Cancel, which would stop the work if a question were asked after all. Only
  // OK counts as consent: the closed box answers 0 and is treated like Cancel. The row with
  // "--quiet" as its sole argument shows that the first argument is searched for flags too.
  const Case cases[] = {
      {"installed copy", {kProgram}, kProgram, true, os::kAnswerOk, true, {}},
      {"installed copy by another spelling",
       {"Pelko"},
       "/l/Programs/./Pelko/../Pelko/Pelko",
       true,
       os::kAnswerOk,
       true,
       {}},
      {"installed copy through a link", {"Pelko"}, "/link/Pelko", true, os::kAnswerOk, true, {}},
      {"first install",
       {kDownloaded},
       kDownloaded,
       false,
       os::kAnswerOk,
       false,
       asked(kInstallQuestion, install_calls())},
      {"over an installed copy",
       {kDownloaded},
       kDownloaded,
       true,
       os::kAnswerOk,
       false,
       asked(kInstallQuestion, install_calls())},
      {"install declined",
       {kDownloaded},
       kDownloaded,
       true,
       os::kAnswerCancel,
       false,
       {kInstallQuestion}},
      {"install question closed", {kDownloaded}, kDownloaded, false, 0, false, {kInstallQuestion}},
      {"quiet install",
       {kDownloaded, "--quiet"},
       kDownloaded,
       true,
       os::kAnswerCancel,
       false,
       install_calls()},
      {"a flag as the program path",
       {"--quiet"},
       kDownloaded,
       false,
       os::kAnswerCancel,
       false,
       install_calls()},
      {"flags are matched byte for byte",
       {kDownloaded, "--Quiet", "--quiet=1", " --quiet", "--uninstal"},
       kDownloaded,
       false,
       os::kAnswerCancel,
       false,
       {kInstallQuestion}},
      {"uninstall",
       {kDownloaded, "--uninstall"},
       kDownloaded,
       false,
       os::kAnswerOk,
       false,
       asked(kUninstallQuestion, kUninstallCalls)},
      {"uninstall declined",
       {kDownloaded, "--uninstall"},
       kDownloaded,
       true,
       os::kAnswerCancel,
       false,
       {kUninstallQuestion}},
      {"quiet uninstall",
       {kProgram, "--uninstall", "--quiet"},
       kProgram,
       true,
       os::kAnswerCancel,
       false,
       kUninstallCalls},
      {"quiet uninstall, other order",
       {kProgram, "--quiet", "x", "--uninstall"},
       kProgram,
       true,
       os::kAnswerCancel,
       false,
       kUninstallCalls},
      {"uninstall given to the installed copy",
       {kProgram, "--uninstall"},
       kProgram,
       true,
       os::kAnswerOk,
       false,
       asked(kUninstallQuestion, kUninstallCalls)},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.folders.running = std::filesystem::path(c.own_path);
    // Lets "/link/Pelko" resolve to kProgram, so the copy is recognised by where its path leads
    // and not by its spelling.
    rig.folders.links["/link"] = kFolder;
    if (c.installed) rig.files.put(kProgram, {1, 2, 3}, 0755);
    // Queued for every row, including those in which no box appears.
    rig.dialogs.answer_next(c.answer);
    EXPECT_EQ(rig.run(c.arguments), c.result) << c.what;
    EXPECT_EQ(rig.log.calls(), c.calls) << c.what;
    EXPECT_EQ(rig.waited(), 0ns) << c.what;
  }
}

// If one of the three paths is unknown, setup_main returns true without a single logged call. That
// holds even for a quiet uninstall, so nothing is removed and no box is shown.
TEST(SetupMain, UnusableFoldersStartTheApplicationAndIgnoreTheFlags) {
  struct Case {
    const char* what;
    bool local;
    bool roaming;
    bool running;
  };
  const Case cases[] = {{"no local folder", false, true, true},
                        {"no roaming folder", true, false, true},
                        {"no program path", true, true, false}};
  for (const Case& c : cases) {
    for (const auto& arguments :
         {std::vector<std::string>{kDownloaded},
          std::vector<std::string>{kDownloaded, "--uninstall", "--quiet"}}) {
      Rig rig;
      if (!c.local) rig.folders.local.reset();
      if (!c.roaming) rig.folders.roaming.reset();
      if (!c.running) rig.folders.running = std::unexpected(std::string("No such file"));
      EXPECT_TRUE(rig.run(arguments)) << c.what;
      EXPECT_EQ(rig.log.calls(), Calls{}) << c.what;
    }
  }
}

TEST(SetupMain, InstallPutsAnExecutableCopyInPlaceAndLeavesNoStagingFile) {
  Rig rig(5000);
  // The older copy differs in both contents and mode. Ending with 0755 and not 0700 shows that the
  // mode comes from the staging file, not from the file it replaces.
  rig.files.put(kProgram, {1, 2, 3}, 0700);
  EXPECT_FALSE(rig.run({kDownloaded, "--quiet"}));
  const auto installed = rig.files.file(kProgram);
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->bytes, std::vector<std::uint8_t>(5000, 0x7f));
  EXPECT_EQ(installed->mode, 0755u);
  EXPECT_FALSE(rig.files.exists(kStaging));
  EXPECT_TRUE(rig.dialogs.boxes().empty());
  EXPECT_EQ(rig.store.values("/r/Pelko.uninstall.json").size(), 10u);
}

TEST(SetupMain, EstimatedSizeIsWholeKibibytesRoundedDown) {
  // The size is divided by 1024 and the rest dropped: 2'047 gives 1 and 1'023 gives 0. A program
  // of no bytes is still installed, with size 0.
  const std::pair<std::size_t, const char*> cases[] = {
      {1'024'000, "1000"}, {1'023, "0"}, {1'024, "1"}, {2'047, "1"}, {0, "0"}};
  for (const auto& [bytes, size] : cases) {
    Rig rig(bytes);
    EXPECT_FALSE(rig.run({kDownloaded, "--quiet"}));
    EXPECT_EQ(rig.log.calls(), install_calls(size)) << bytes;
  }
}

TEST(SetupMain, ARenameThatFailsTwentyTimesThenWorksInstalls) {
  Rig rig;
  // The rename fails 20 times and the 21st attempt works. There is a wait of 250 ms after each
  // failure, 5 s in all.
  rig.files.failures().fail("rename", os::FileError{.text = "Text file busy"}, 20);
  EXPECT_FALSE(rig.run({kDownloaded, "--quiet"}));
  EXPECT_EQ(rig.waited(), 20 * 250ms);
  EXPECT_TRUE(rig.files.file(kProgram));
  EXPECT_TRUE(rig.dialogs.boxes().empty());
  const Calls calls = rig.log.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(),
                       "rename /l/Programs/Pelko/Pelko.new /l/Programs/Pelko/Pelko"),
            21);
  EXPECT_EQ(calls.back(), "start /l/Programs/Pelko/Pelko in /l/Programs/Pelko");
}

// One failure more than in the test above uses up all the attempts. The wait is the same 5 s,
// because nothing is waited for after the last one.
TEST(SetupMain, ARenameThatNeverWorksGivesUpAfterTwentyOneAttempts) {
  for (const bool older_copy : {true, false}) {
    Rig rig;
    if (older_copy) rig.files.put(kProgram, {1, 2, 3}, 0755);
    rig.files.failures().fail("rename", os::FileError{.text = "Text file busy"}, 21);
    EXPECT_FALSE(rig.run({kDownloaded, "--quiet"}));
    EXPECT_EQ(rig.waited(), 20 * 250ms);
    EXPECT_FALSE(rig.files.exists(kStaging));
    Calls expected = {"read /dl/Pelko-setup", "create_folders /l/Programs/Pelko", "end Pelko",
                      "write /l/Programs/Pelko/Pelko.new 755"};
    expected.insert(expected.end(), 21,
                    "rename /l/Programs/Pelko/Pelko.new /l/Programs/Pelko/Pelko");
    // The staging file is removed on giving up, so a failed install leaves no half of itself in
    // the folder.
    expected.push_back("remove /l/Programs/Pelko/Pelko.new");
    // The running copy was ended before the write, so an older program still in place is started
    // again. It is started before the message, which means it needn't wait for the user to close
    // the box. With no older copy there is nothing to start.
    if (older_copy) expected.push_back("start /l/Programs/Pelko/Pelko in /l/Programs/Pelko");
    // "--quiet" silences the questions only; a failure is still shown.
    expected.push_back("tell Pelko couldn't be installed.\n\nText file busy");
    EXPECT_EQ(rig.log.calls(), expected) << older_copy;
    if (older_copy) {
      // The old program is replaced by the rename alone, so its bytes are untouched when no rename
      // works.
      EXPECT_EQ(rig.files.file(kProgram)->bytes, (std::vector<std::uint8_t>{1, 2, 3}));
    }
  }
}

TEST(SetupMain, EachFailingStoreValueStopsTheLaterOnes) {
  for (int failing = 1; failing <= 10; ++failing) {
    Rig rig;
    // The last two arguments are how many calls fail and how many pass first, so `failing` = 3
    // lets two values through and fails the third.
    rig.store.failures().fail("set", "Permission denied", 1, failing - 1);
    EXPECT_FALSE(rig.run({kDownloaded, "--quiet"}));
    // Seven calls come before the first value, and the failing call is logged too. For `failing` =
    // 3 that keeps 10 calls, the last being "set Publisher=Pelko".
    Calls expected = install_calls();
    // Up to the failing value, then the copy just installed is started and the failure shown.
    expected.resize(7 + failing);
    expected.push_back("start /l/Programs/Pelko/Pelko in /l/Programs/Pelko");
    expected.push_back("tell Pelko couldn't be installed.\n\nPermission denied");
    EXPECT_EQ(rig.log.calls(), expected) << failing;
  }
}

TEST(SetupMain, EarlierFailuresAreShownWithTheSystemsText) {
  struct Case {
    const char* what;
    const char* operation;
    std::size_t calls_before;
  };
  // `calls_before` is the position of the failing call in install_calls: the write is 3, after the
  // read, the folder and the ending of running copies.
  const Case cases[] = {
      {"read", "read", 0}, {"install folder", "create_folders", 1}, {"staging file", "write", 3}};
  for (const Case& c : cases) {
    for (const bool older_copy : {true, false}) {
      Rig rig;
      if (older_copy) rig.files.put(kProgram, {1}, 0755);
      rig.files.failures().fail(c.operation, os::FileError{.text = "No space left on device"});
      EXPECT_FALSE(rig.run({kDownloaded, "--quiet"}));
      Calls expected = install_calls();
      // Keeps the failing call itself. It appears once, so unlike the rename these steps aren't
      // tried again.
      expected.resize(c.calls_before + 1);
      // An older copy is started after each of these failures, even when the read failed and no
      // copy had been ended yet.
      if (older_copy) expected.push_back("start /l/Programs/Pelko/Pelko in /l/Programs/Pelko");
      expected.push_back("tell Pelko couldn't be installed.\n\nNo space left on device");
      EXPECT_EQ(rig.log.calls(), expected) << c.what << " " << older_copy;
    }
  }
}

TEST(SetupMain, AFailingShortcutFailsTheInstallButItsFolderMayFail) {
  {
    Rig rig;
    // Lets the first create_folders, for the install folder, pass and fails the second, for the
    // menu's folder. The log is that of a full install, since saving the shortcut is what decides.
    rig.files.failures().fail("create_folders", os::FileError{.text = "Permission denied"}, 1, 1);
    EXPECT_FALSE(rig.run({kDownloaded, "--quiet"}));
    EXPECT_EQ(rig.log.calls(), install_calls());
  }
  Rig rig;
  rig.shortcuts.failures().fail("save", "The program's path isn't text.");
  EXPECT_FALSE(rig.run({kDownloaded, "--quiet"}));
  Calls expected = install_calls();
  // Seven calls reach up to and include the shortcut. None of the store values is set after it
  // fails.
  expected.resize(7);
  expected.push_back("start /l/Programs/Pelko/Pelko in /l/Programs/Pelko");
  expected.push_back("tell Pelko couldn't be installed.\n\nThe program's path isn't text.");
  EXPECT_EQ(rig.log.calls(), expected);
}

TEST(SetupMain, AFailureToStartTheInstalledCopyIsIgnored) {
  Rig rig;
  rig.launcher.fail_ = true;
  EXPECT_FALSE(rig.run({kDownloaded, "--quiet"}));
  // The same log as a good install, with no "tell" at its end: by then the program is in place and
  // recorded.
  EXPECT_EQ(rig.log.calls(), install_calls());
}

TEST(SetupMain, AMissingDataFolderIsTriedOnceAndOtherErrorsTwentyOneTimes) {
  {
    Rig rig;
    // This Rig has no data folder, and its absence counts as done: one attempt and no wait.
    EXPECT_FALSE(rig.run({kProgram, "--uninstall", "--quiet"}));
    EXPECT_EQ(rig.log.calls(), kUninstallCalls);
    EXPECT_EQ(rig.waited(), 0ns);
  }
  {
    Rig rig;
    rig.files.put_folder("/l/cc.pelko.desktop");
    rig.files.put("/l/cc.pelko.desktop/phones.bin", {1});
    // Three failures and then a success take four attempts, with 750 ms of waiting between them.
    rig.files.failures().fail("remove_all", os::FileError{.text = "Device or resource busy"}, 3);
    EXPECT_FALSE(rig.run({kProgram, "--uninstall", "--quiet"}));
    EXPECT_EQ(rig.waited(), 3 * 250ms);
    EXPECT_FALSE(rig.files.exists("/l/cc.pelko.desktop"));
  }
  Rig rig;
  // More failures than there are attempts, so the removal never succeeds.
  rig.files.failures().fail("remove_all", os::FileError{.text = "Device or resource busy"}, 100);
  EXPECT_FALSE(rig.run({kProgram, "--uninstall", "--quiet"}));
  EXPECT_EQ(rig.waited(), 20 * 250ms);
  Calls expected = kUninstallCalls;
  // kUninstallCalls already has one remove_all at position 3; 20 more after it make the 21
  // attempts. The cleanup shell still follows, so data that can't be removed doesn't keep the
  // program installed.
  expected.insert(expected.begin() + 4, 20, "remove_all /l/cc.pelko.desktop");
  EXPECT_EQ(rig.log.calls(), expected);
}

TEST(SetupMain, UninstallRemovesTheShortcutEntryAndDataAndIgnoresFailures) {
  Rig rig;
  rig.files.put("/r/applications/Pelko.desktop", {1});
  rig.files.put("/l/cc.pelko.desktop/phones.bin", {1});
  ASSERT_TRUE(rig.store.set_text("/r/Pelko.uninstall.json", "DisplayName", "Pelko"));
  rig.log.clear();
  EXPECT_FALSE(rig.run({kProgram, "--uninstall", "--quiet"}));
  EXPECT_FALSE(rig.files.exists("/r/applications/Pelko.desktop"));
  EXPECT_FALSE(rig.files.exists("/l/cc.pelko.desktop"));
  EXPECT_FALSE(rig.store.has("/r/Pelko.uninstall.json"));

  // Shortcut, record and cleanup all fail here, yet the log is the full list: each step is tried
  // whatever became of the one before, the shortcut's removal only once, and no message is shown.
  Rig failing;
  failing.files.failures().fail("remove", os::FileError{.text = "Permission denied"});
  failing.store.failures().fail("forget", "Permission denied");
  failing.launcher.fail_ = true;
  EXPECT_FALSE(failing.run({kProgram, "--uninstall", "--quiet"}));
  EXPECT_EQ(failing.log.calls(), kUninstallCalls);
  EXPECT_TRUE(failing.dialogs.boxes().empty());
}

TEST(MessageBox, ShowsTheTitleAndKeepsTheBoxOnTop) {
  // The first box gets the default Cancel given here; the queued OK answers the second.
  os::fakes::RecordingDialogs dialogs(nullptr, os::kAnswerCancel);
  EXPECT_EQ(message_box(dialogs, "", os::kDialogOk), os::kAnswerCancel);
  dialogs.answer_next(os::kAnswerOk);
  EXPECT_EQ(message_box(dialogs, "Go?", os::kDialogOkCancel), os::kAnswerOk);
  // The title is added by message_box. The recorded style combines the buttons asked for with a
  // fixed part, so the two values differ only in the last digit.
  EXPECT_EQ(dialogs.boxes(), (std::vector<os::fakes::RecordingDialogs::Box>{
                                 {"Pelko", "", 0x50000}, {"Pelko", "Go?", 0x50001}}));
}

TEST(SetupMain, QuestionsAreAskedAsOnTopOkCancelBoxes) {
  Rig rig;
  rig.dialogs.answer_next(os::kAnswerCancel);
  EXPECT_FALSE(rig.run({kDownloaded}));
  ASSERT_EQ(rig.dialogs.boxes().size(), 1u);
  EXPECT_EQ(rig.dialogs.boxes()[0].title, "Pelko");
  // The same style as an OK and Cancel box from message_box, so setup_main's question keeps the
  // on-top part.
  EXPECT_EQ(rig.dialogs.boxes()[0].style, 0x50001u);
}

// The two base folders differ here, so a path built on the wrong one shows up. The program, its
// staging file and the data belong to the local folder; the shortcut and the uninstall record
// belong to the roaming one.
TEST(InstallPaths, FollowTheLocalAndRoamingFolders) {
  os::fakes::FakeFolders folders;
  folders.local = "/home/u/.local/share";
  folders.roaming = "/home/u/.config";
  const auto paths = install_paths(folders, "Pelko");
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->install_folder, "/home/u/.local/share/Programs/Pelko");
  EXPECT_EQ(paths->program, "/home/u/.local/share/Programs/Pelko/Pelko");
  EXPECT_EQ(paths->staging, "/home/u/.local/share/Programs/Pelko/Pelko.new");
  EXPECT_EQ(paths->shortcut, "/home/u/.config/applications/Pelko.desktop");
  EXPECT_EQ(paths->entry, "/home/u/.config/Pelko.uninstall.json");
  EXPECT_EQ(paths->data_folder, "/home/u/.local/share/cc.pelko.desktop");
}

}  // namespace
}  // namespace pelko::core
