// The real program on an Xvfb of the test's own, in a private home whose installed program is a
// link to the built one (so the start asks nothing), with a runtime folder and a session bus of
// its own.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pelko/media/x11test/xvfb.hpp"
#include "pelko/os/fakes/test_files.hpp"
#include "pelko/os/process.hpp"

// After gtest, whose names X11's macros would clash with.
#include <X11/Xlib.h>

namespace pelko::app {
namespace {

namespace fs = std::filesystem;
using Vars = std::vector<std::pair<std::string, std::string>>;

// Long enough for a loaded machine; a start that takes longer has hung.
constexpr auto kChildLimit = std::chrono::seconds(60);

std::string read_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

// Waits for the child to end, killing it once it has run past the limit.
os::ExitStatus finish(os::Child& child) {
  const auto deadline = std::chrono::steady_clock::now() + kChildLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = child.try_wait();
    if (status && *status) return **status;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  (void)child.kill();
  return child.wait().value_or(os::ExitStatus{});
}

class Program : public testing::Test {
 protected:
  void SetUp() override {
    if (xvfb_.name().empty()) {
      if (media::x11test::x_server_required()) {
        GTEST_FAIL() << "no X server for this test in CI: " << xvfb_.failure();
      }
      GTEST_SKIP() << "no X server: " << xvfb_.failure();
    }
    fs::create_directories(home_ / "local" / "Programs" / "Pelko");
    fs::create_directories(home_ / "roaming");
    fs::create_directories(home_ / "runtime");
    fs::permissions(home_ / "runtime", fs::perms::owner_all);
    fs::create_symlink(PELKO_PROGRAM, home_ / "local" / "Programs" / "Pelko" / "Pelko");
  }

  fs::path data_folder() const { return home_ / "local" / "cc.pelko.desktop"; }

  // Starts the installed program under a session bus of its own; its standard error goes to
  // `name` in the home. `vars` replace those of the private home.
  os::Child start(const std::string& name, Vars vars = {}) {
    Vars environment = {
        {"DISPLAY", xvfb_.name()},
        {"HOME", home_.path().string()},
        {"LOCALAPPDATA", (home_ / "local").string()},
        {"APPDATA", (home_ / "roaming").string()},
        {"XDG_RUNTIME_DIR", (home_ / "runtime").string()},
        {"PELKO_TEST_ERR", (home_ / name).string()},
        {"PELKO_TEST_PROGRAM", (home_ / "local" / "Programs" / "Pelko" / "Pelko").string()}};
    for (auto& [key, value] : vars) {
      std::erase_if(environment, [&](const auto& item) { return item.first == key; });
      environment.emplace_back(std::move(key), std::move(value));
    }
    auto child = os::spawn({.program = "/bin/sh",
                            .arguments = {"-c",
                                          "[ \"$DISPLAY\" = none ] && unset DISPLAY; exec "
                                          "dbus-run-session -- \"$PELKO_TEST_PROGRAM\" "
                                          "2>\"$PELKO_TEST_ERR\""},
                            .environment = std::move(environment),
                            .working_folder = home_.path()});
    EXPECT_TRUE(child) << child.error();
    return child ? std::move(*child) : os::Child{};
  }

  // Whether a window named "Pelko 0.3.7" is mapped within `seconds`.
  bool main_window_shows(int seconds) {
    auto search = os::spawn({.program = "/usr/bin/timeout",
                             .arguments = {std::to_string(seconds), "xdotool", "search", "--sync",
                                           "--onlyvisible", "--name", "^Pelko 0\\.3\\.7$"},
                             .environment = {{"DISPLAY", xvfb_.name()}}});
    return search && finish(*search).success();
  }

  // How many windows named "Pelko 0.3.7" are mapped now.
  int main_windows() {
    const fs::path out = home_ / "windows.txt";
    auto search =
        os::spawn({.program = "/bin/sh",
                   .arguments = {"-c",
                                 "xdotool search --onlyvisible --name '^Pelko 0\\.3\\.7$' "
                                 ">\"$OUT\"; true"},
                   .environment = {{"DISPLAY", xvfb_.name()}, {"OUT", out.string()}}});
    if (!search) return -1;
    finish(*search);
    const std::string text = read_text(out);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  // Sends SIGTERM to the program under the session bus runner (its only child).
  void stop(os::Child& runner) {
    const std::string children = read_text("/proc/" + std::to_string(runner.id()) + "/task/" +
                                           std::to_string(runner.id()) + "/children");
    std::size_t read = 0;
    ASSERT_FALSE(children.empty());
    const int pid = std::stoi(children, &read);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
  }

  media::x11test::XvfbServer xvfb_;
  os::TempFolder home_;
};

TEST_F(Program, ANormalStartShowsTheWindowSavesThePhonesAndEndsOnSigterm) {
  os::Child pelko = start("first.err");
  ASSERT_TRUE(main_window_shows(30)) << read_text(home_ / "first.err");
  // The service saves the phones at once when it starts.
  for (int i = 0; i < 600 && !fs::exists(data_folder() / "phones.bin"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(fs::exists(data_folder() / "phones.bin"));

  os::Child second = start("second.err");
  EXPECT_EQ(finish(second).code, 0) << read_text(home_ / "second.err");
  EXPECT_EQ(main_windows(), 1);

  stop(pelko);
  EXPECT_EQ(finish(pelko).code, 0) << read_text(home_ / "first.err");
}

TEST_F(Program, AShortcutHeldByAnotherProgramIsReportedAndTheWindowStillOpens) {
  Display* other = XOpenDisplay(xvfb_.name().c_str());
  ASSERT_NE(other, nullptr);
  XGrabKey(other, XKeysymToKeycode(other, XStringToKeysym("Escape")), ControlMask | Mod1Mask,
           DefaultRootWindow(other), True, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  os::Child pelko = start("taken.err");
  EXPECT_TRUE(main_window_shows(30));
  stop(pelko);
  EXPECT_EQ(finish(pelko).code, 0);
  XCloseDisplay(other);
  EXPECT_NE(read_text(home_ / "taken.err").find("Ctrl+Alt+Esc is taken: "), std::string::npos)
      << read_text(home_ / "taken.err");
}

TEST_F(Program, FailedStartsEndWith101AndTheirLine) {
  struct Case {
    const char* name;
    Vars vars;
    const char* line;
  };
  const Case cases[] = {
      {"no display", {{"DISPLAY", "none"}}, "Pelko couldn't start: cannot open the X display"},
      {"no data folder",
       {{"LOCALAPPDATA", "relative"}, {"HOME", "relative"}, {"XDG_DATA_HOME", "relative"}},
       "Pelko couldn't start: no per-user local data folder could be found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    os::Child pelko = start("failed.err", c.vars);
    EXPECT_EQ(finish(pelko).code, 101);
    EXPECT_NE(read_text(home_ / "failed.err").find(c.line), std::string::npos)
        << read_text(home_ / "failed.err");
  }
  EXPECT_EQ(main_windows(), 0);
}

}  // namespace
}  // namespace pelko::app
