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
#include "pelko/os/fakes/eventually.hpp"
#include "pelko/os/fakes/test_files.hpp"
#include "pelko/os/process.hpp"

namespace pelko::core {
namespace {

namespace fs = std::filesystem;

class InstallRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The run must find its folders by the home rule alone.
    ::unsetenv("LOCALAPPDATA");
    ::unsetenv("APPDATA");
    std::array<std::uint8_t, 6> bytes{};
    base::system_random().fill(bytes);
    name_ = "pelko-probe-" + base::hex_encode(bytes);
    fs::create_directories(home_ / "Downloads");
    fs::create_directories(home_ / "markers");
    fs::copy_file(PELKO_INSTALL_PROBE, downloaded());
    fs::permissions(downloaded(), fs::perms(0755));
  }

  fs::path share() const { return home_.path() / ".local/share"; }
  fs::path downloaded() const { return home_.path() / "Downloads" / name_; }
  fs::path folder() const { return share() / "Programs/Pelko"; }
  fs::path installed() const { return folder() / name_; }
  fs::path shortcut() const { return share() / "applications/Pelko.desktop"; }
  fs::path entry() const { return share() / "Pelko.uninstall.json"; }
  fs::path data() const { return share() / "cc.pelko.desktop"; }

  os::ChildSpec spec(const fs::path& program, std::vector<std::string> arguments,
                     bool idle = false) const {
    os::ChildSpec spec{.program = program, .arguments = std::move(arguments), .tied = true};
    spec.environment = {{"HOME", home_.path().native()},
                        {"XDG_DATA_HOME", share().native()},
                        {"PELKO_PROBE_MARKERS", (home_ / "markers").native()},
                        // No box can be shown: a question would be answered Cancel.
                        {"DISPLAY", ""},
                        {"WAYLAND_DISPLAY", ""}};
    if (idle) spec.environment.emplace_back("PELKO_PROBE_IDLE", "1");
    return spec;
  }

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
      if (marker.path().extension() != ".part") starts.insert(os::file_text(marker.path()));
    }
    return starts;
  }

  os::TempFolder home_;
  std::string name_;
};

TEST_F(InstallRun, InstallsReplacesAnIdleCopyAndUninstallsEverything) {
  for (const char* tool : {"/usr/bin/desktop-file-validate", "/usr/bin/gio"}) {
    if (fs::exists(tool)) continue;
    const char* ci = std::getenv("CI");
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
  EXPECT_EQ(starts(), std::multiset<std::string>{installed().native()});

  // The desktop accepts the menu entry and starts the installed copy from it.
  ASSERT_NO_FATAL_FAILURE(run("/usr/bin/desktop-file-validate", {shortcut().native()}));
  ASSERT_NO_FATAL_FAILURE(run("/usr/bin/gio", {"launch", shortcut().native()}));
  ASSERT_TRUE(os::eventually([&] { return starts().size() == 2; }));
  EXPECT_EQ(starts(), (std::multiset<std::string>{installed().native(), installed().native()}));

  // An installed copy that stays running is ended by the next install, which starts a new one.
  auto idle = os::spawn(spec(installed(), {}, true));
  ASSERT_TRUE(idle) << idle.error();
  ASSERT_TRUE(os::eventually([&] { return starts().size() == 3; }));
  ASSERT_NO_FATAL_FAILURE(run(downloaded(), {"--quiet"}));
  auto ended = idle->wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_TRUE(os::eventually([&] { return starts().size() == 4; }));

  // A quiet uninstall by the installed copy.
  fs::create_directories(data() / "update");
  os::put_file(data() / "phones.bin", "phones");
  ASSERT_NO_FATAL_FAILURE(run(installed(), {"--uninstall", "--quiet"}));
  EXPECT_FALSE(fs::exists(shortcut()));
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(fs::exists(data()));
  EXPECT_TRUE(os::eventually([&] { return !fs::exists(folder()); }, std::chrono::seconds(10)));
  EXPECT_TRUE(fs::exists(share() / "Programs"));
  EXPECT_EQ(starts().size(), 4u);
}

TEST_F(InstallRun, WithoutAnAnswerNothingIsInstalledOrRemoved) {
  // No box can be shown, so both questions are answered Cancel.
  ASSERT_NO_FATAL_FAILURE(run(downloaded(), {}));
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

}  // namespace
}  // namespace pelko::core
