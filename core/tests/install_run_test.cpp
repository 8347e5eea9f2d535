// Installing, replacing and uninstalling for real: a probe program under a name of its own, in
// a home of the test's own.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "pelko/base/hex.hpp"
#include "pelko/base/random.hpp"
#include "pelko/core/fakecurl/fake_curl.hpp"
#include "pelko/core/update.hpp"
#include "pelko/os/fakes/eventually.hpp"
#include "pelko/os/fakes/test_files.hpp"
#include "pelko/os/process.hpp"
#include "update_signer.hpp"

namespace pelko::core {
namespace {

namespace fs = std::filesystem;

// Gives each test a temporary home and a random program name, with the probe placed in Downloads
// as if just fetched. Tests start copies with run or os::spawn and learn what happened from the
// files on disk and from starts(), which reads the markers left by copies that went on to start.
// The path helpers state where each installed piece is expected.
class InstallRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The run must find its folders by the home rule alone.
    ::unsetenv("LOCALAPPDATA");
    ::unsetenv("APPDATA");
    // Six random bytes give twelve hex digits, so test runs side by side use different program
    // names.
    std::array<std::uint8_t, 6> bytes{};
    base::system_random().fill(bytes);
    name_ = "pelko-probe-" + base::hex_encode(bytes);
    fs::create_directories(home_ / "Downloads");
    fs::create_directories(home_ / "markers");
    fs::copy_file(PELKO_INSTALL_PROBE, downloaded());
    fs::permissions(downloaded(), fs::perms(0755));
  }

  // XDG_DATA_HOME points here, and the program, the menu entry, the uninstall record and the data
  // are all looked for below it.
  fs::path share() const { return home_.path() / ".local/share"; }
  fs::path downloaded() const { return home_.path() / "Downloads" / name_; }
  fs::path folder() const { return share() / "Programs/Pelko"; }
  fs::path installed() const { return folder() / name_; }
  fs::path shortcut() const { return share() / "applications/Pelko.desktop"; }
  fs::path entry() const { return share() / "Pelko.uninstall.json"; }
  fs::path data() const { return share() / "cc.pelko.desktop"; }

  // With `idle` set the probe stays alive for up to a minute after writing its marker, long enough
  // for a later install to end it. Otherwise it exits straight after the marker.
  os::ChildSpec spec(const fs::path& program, std::vector<std::string> arguments,
                     bool idle = false) const {
    os::ChildSpec spec{.program = program, .arguments = std::move(arguments), .tied = true};
    spec.environment = environment();
    if (idle) spec.environment.emplace_back("PELKO_PROBE_IDLE", "1");
    return spec;
  }

  std::vector<std::pair<std::string, std::string>> environment() const {
    return {{"HOME", home_.path().native()},
            {"XDG_DATA_HOME", share().native()},
            {"PELKO_PROBE_MARKERS", (home_ / "markers").native()},
            {"PELKO_PROBE_NAME", name_},
            // No box can be shown: a question would be answered Cancel.
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""}};
  }

  // An ASSERT here returns from this helper only, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop the test too. Success means just that the process ended with status 0, which the probe
  // returns both after installing and after starting; whether a copy started has to be read from
  // starts().
  void run(const fs::path& program, std::vector<std::string> arguments) const {
    auto child = os::spawn(spec(program, std::move(arguments)));
    ASSERT_TRUE(child) << child.error();
    auto status = child->wait();
    ASSERT_TRUE(status && status->success());
  }

  // The program paths the started copies wrote, one per start.
  std::multiset<std::string> starts() const {
    std::multiset<std::string> starts;
    std::error_code error;
    for (const auto& marker : fs::directory_iterator(home_ / "markers", error)) {
      // The probe writes to a ".part" file and then renames it, so skipping that extension keeps a
      // half-written path from being counted.
      if (marker.path().extension() != ".part") starts.insert(os::file_text(marker.path()));
    }
    return starts;
  }

  os::TempFolder home_;
  std::string name_;
};

// Follows one installation through its life. The number of starts grows by one at each stage: 1
// after the install, 2 from the menu entry, 3 for the idle copy, 4 after the second install. Each
// count rests on the ones before, so a stage added or moved changes the later numbers.
TEST_F(InstallRun, InstallsReplacesAnIdleCopyAndUninstallsEverything) {
  for (const char* tool : {"/usr/bin/desktop-file-validate", "/usr/bin/gio"}) {
    if (fs::exists(tool)) continue;
    const char* ci = std::getenv("CI");
    // On CI a missing tool is a failure, so a skip can't hide that the test never ran there.
    if (ci != nullptr && std::string_view(ci) == "true") FAIL() << tool << " is missing";
    GTEST_SKIP() << tool << " is missing (desktop-file-utils, libglib2.0-bin)";
  }
  // A quiet install from the downloads folder.
  ASSERT_NO_FATAL_FAILURE(run(downloaded(), {"--quiet"}));
  EXPECT_EQ(os::file_bytes(installed()), os::file_bytes(PELKO_INSTALL_PROBE));
  EXPECT_EQ(os::file_mode(installed()), 0755u);
  EXPECT_FALSE(fs::exists(folder() / "Pelko.new"));
  EXPECT_EQ(os::file_text(shortcut()), "[Desktop Entry]\nType=Application\nName=Pelko\nExec=\"" +
                                           installed().native() + "\"\nPath=" + folder().native() +
                                           "\n");
  const auto values = nlohmann::ordered_json::parse(os::file_text(entry()));
  const std::string quoted = "\"" + installed().native() + "\"";
  // Two ordered_json objects are equal only when their keys come in the same order, so this checks
  // the order of the values as well as their contents. The size is in whole KiB, rounded down by
  // the shift.
  const nlohmann::ordered_json expected = {
      {"DisplayName", "Pelko"},
      {"DisplayVersion", "0.3.7"},
      {"Publisher", "Pelko"},
      {"DisplayIcon", installed().native()},
      {"InstallLocation", folder().native()},
      {"UninstallString", quoted + " --uninstall"},
      {"QuietUninstallString", quoted + " --uninstall --quiet"},
      {"EstimatedSize", fs::file_size(PELKO_INSTALL_PROBE) >> 10},
      {"NoModify", 1},
      {"NoRepair", 1},
  };
  EXPECT_EQ(values, expected);
  // The installed copy was started, with no question.
  ASSERT_TRUE(os::eventually([&] { return starts().size() == 1; }));
  // The probe records the path from /proc/self/exe, so this shows that the copy in the install
  // folder was started, not the download.
  EXPECT_EQ(starts(), std::multiset<std::string>{installed().native()});

  // The desktop accepts the menu entry and starts the installed copy from it.
  ASSERT_NO_FATAL_FAILURE(run("/usr/bin/desktop-file-validate", {shortcut().native()}));
  // `run` waits for gio, not for the copy gio starts, so the marker has to be polled for.
  ASSERT_NO_FATAL_FAILURE(run("/usr/bin/gio", {"launch", shortcut().native()}));
  ASSERT_TRUE(os::eventually([&] { return starts().size() == 2; }));
  EXPECT_EQ(starts(), (std::multiset<std::string>{installed().native(), installed().native()}));

  // An installed copy that stays running is ended by the next install, which starts a new one.
  auto idle = os::spawn(spec(installed(), {}, true));
  ASSERT_TRUE(idle) << idle.error();
  // The probe writes its marker just before it sleeps, so from here on the next install meets a
  // copy that is running.
  ASSERT_TRUE(os::eventually([&] { return starts().size() == 3; }));
  ASSERT_NO_FATAL_FAILURE(run(downloaded(), {"--quiet"}));
  auto ended = idle->wait();
  ASSERT_TRUE(ended);
  // A probe that slept out its minute would exit without a signal, so SIGKILL shows that the
  // install ended it.
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_TRUE(os::eventually([&] { return starts().size() == 4; }));

  // A quiet uninstall by the installed copy.
  fs::create_directories(data() / "update");
  // With a file and a subfolder inside, the data folder goes only if it is removed with its
  // contents.
  os::put_file(data() / "phones.bin", "phones");
  ASSERT_NO_FATAL_FAILURE(run(installed(), {"--uninstall", "--quiet"}));
  EXPECT_FALSE(fs::exists(shortcut()));
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(fs::exists(data()));
  // The program and its folder are removed by a shell that first sleeps 2 seconds and outlives the
  // uninstaller, so the folder is still there when `run` returns.
  EXPECT_TRUE(os::eventually([&] { return !fs::exists(folder()); }, std::chrono::seconds(10)));
  EXPECT_TRUE(fs::exists(share() / "Programs"));
  // Still four: uninstalling starts no copy of the application.
  EXPECT_EQ(starts().size(), 4u);
}

TEST_F(InstallRun, WithoutAnAnswerNothingIsInstalledOrRemoved) {
  // No box can be shown, so both questions are answered Cancel.
  ASSERT_NO_FATAL_FAILURE(run(downloaded(), {}));
  // The question comes before the folders are created, so a Cancel leaves nothing behind.
  EXPECT_FALSE(fs::exists(share() / "Programs"));
  ASSERT_NO_FATAL_FAILURE(run(downloaded(), {"--quiet"}));
  ASSERT_TRUE(os::eventually([&] { return starts().size() == 1; }));
  ASSERT_NO_FATAL_FAILURE(run(installed(), {"--uninstall"}));
  EXPECT_TRUE(fs::exists(installed()));
  EXPECT_TRUE(fs::exists(shortcut()));
  EXPECT_TRUE(fs::exists(entry()));
  // The installed copy itself starts the application.
  ASSERT_NO_FATAL_FAILURE(run(installed(), {}));
  EXPECT_TRUE(os::eventually([&] { return starts().size() == 2; }));
}

// Starts programs as the system does, in the test's home.
class HomeLauncher final : public os::Launcher {
 public:
  explicit HomeLauncher(std::vector<std::pair<std::string, std::string>> environment)
      : environment_(std::move(environment)) {}
  // Works on a copy of the spec and adds the test's variables after those it already has. They
  // carry the home, the marker folder and the probe's name to the installer that the updater
  // starts.
  std::expected<void, std::string> start_detached(const os::ChildSpec& spec) override {
    os::ChildSpec in_home = spec;
    in_home.environment.insert(in_home.environment.end(), environment_.begin(), environment_.end());
    return os::system_launcher().start_detached(in_home);
  }

 private:
  std::vector<std::pair<std::string, std::string>> environment_;
};

TEST_F(InstallRun, AnUpdateInstallsItselfOverTheInstalledCopyAndEndsTheRunningOne) {
  ASSERT_NO_FATAL_FAILURE(run(downloaded(), {"--quiet"}));
  ASSERT_TRUE(os::eventually([&] { return starts().size() == 1; }));
  auto running = os::spawn(spec(installed(), {}, true));
  ASSERT_TRUE(running) << running.error();
  ASSERT_TRUE(os::eventually([&] { return starts().size() == 2; }));

  // The new version: the same program with bytes of its own after its end, which it ignores.
  const std::vector<std::uint8_t> probe = os::file_bytes(PELKO_INSTALL_PROBE);
  std::string offered(probe.begin(), probe.end());
  // These 13 bytes make the offered file differ from the installed one, so comparing contents at
  // the end can tell that the replacement took place.
  offered += "version 0.3.8";
  fs::create_directories(home_ / "served");
  os::put_file(home_ / "served/Pelko-Setup.exe", offered);
  testing::UpdateSigner signer;
  // The signed line holds the version, the size in bytes and the SHA-256 of `offered`, so it has
  // to be built after the last change to those bytes.
  os::put_file(home_ / "served/update.txt",
               signer.manifest("pelko-update 0.3.8 " + std::to_string(offered.size()) + " " +
                               fakecurl::sha256_hex(offered)));
  fs::create_directories(home_ / "curl");
  fakecurl::FakeCurl curl(home_ / "curl");
  fakecurl::Route route;
  // The `t` value is the wall clock below in whole seconds: 1'700'000'123'456'000'000 ns gives
  // 1700000123, the .456 being dropped. Changing the clock means changing this address.
  route.address = "https://downloads.test/pelko/update.txt?t=1700000123";
  route.source = home_ / "served/update.txt";
  curl.serve(route);
  route.address = "https://downloads.test/pelko/Pelko-Setup.exe?v=0.3.8";
  route.source = home_ / "served/Pelko-Setup.exe";
  curl.serve(route);

  fakecurl::PollClock poll;
  poll.on_sleep = [](int) {};
  base::ManualClock clock(std::chrono::seconds(1000), 1'700'000'123'456'000'000);
  HomeLauncher launcher(environment());
  Updater updater(data() / "update");
  updater.key = signer.public_key();
  updater.base = "https://downloads.test/pelko";
  updater.curl = Curl{fakecurl::FakeCurl::program(), &poll};
  updater.clock = &clock;
  updater.launcher = &launcher;
  update_run(updater, "0.3.7");
  // The update ends in the installing state because the work goes on in another process; its
  // results are waited for below.
  ASSERT_EQ(update_state_get(updater), UpdateState{UpdateInstalling{}});

  // The downloaded file, started with "--quiet", ended the running copy, put itself in its
  // place and started it.
  auto ended = running->wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGKILL);
  ASSERT_TRUE(os::eventually([&] { return starts().size() == 3; }));
  EXPECT_EQ(os::file_text(installed()), offered);
  EXPECT_EQ(os::file_mode(installed()), 0755u);
  // All three starts come from the installed path. The downloaded file only installs, so it leaves
  // no marker of its own.
  EXPECT_EQ(starts().count(installed().native()), 3u);
  const auto values = nlohmann::ordered_json::parse(os::file_text(entry()));
  EXPECT_EQ(values["EstimatedSize"], offered.size() >> 10);
}

}  // namespace
}  // namespace pelko::core
