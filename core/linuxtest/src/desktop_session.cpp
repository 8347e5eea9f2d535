/*
 * Starts a private D-Bus daemon and a GTK test window as child processes for tests, and cleans up
 * after both. The two constructors take the same path: make a temporary folder, spawn the child,
 * then poll until a file it creates in that folder appears. A step that fails leaves its reason in
 * failure_ and ends the constructor early, so callers check running() first. The window finds the
 * bus through this process's environment, so the bus object has to be made before the window and
 * outlive it.
 */
#include "pelko/core/linuxtest/desktop_session.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace pelko::core::linuxtest {
namespace {

using namespace std::chrono_literals;

// Real programs start in well under a second; this is only how long a broken one is waited for.
constexpr auto kStartLimit = 10s;

// mkdtemp fills in the six X's in place and creates the folder for this user alone, so "pelko-bus"
// may become /tmp/pelko-bus-a1B2c3. An empty path means that it failed.
std::filesystem::path make_folder(const char* stem) {
  std::string pattern = (std::filesystem::temp_directory_path() / stem).string() + "-XXXXXX";
  if (!mkdtemp(pattern.data())) return {};
  return pattern;
}

// Polls until `ready` holds or the start limit passes.
template <typename Ready>
bool wait_for(Ready ready) {
  // The steady clock keeps the limit right even if the system time is changed during the wait.
  const auto give_up = std::chrono::steady_clock::now() + kStartLimit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A line holds a name, a tab and four numbers: "Save", a tab and "10 20 80 30" give x 10, y 20,
// width 80, height 30. Lines without a tab or with fewer numbers are skipped, and a repeated name
// keeps its last rectangle.
std::map<std::string, WidgetRect> read_rects(const std::filesystem::path& path) {
  std::map<std::string, WidgetRect> rects;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    WidgetRect r;
    std::istringstream numbers(line.substr(tab + 1));
    if (numbers >> r.x >> r.y >> r.width >> r.height) rects[line.substr(0, tab)] = r;
  }
  return rects;
}

}  // namespace

SessionBus::SessionBus() : folder_(make_folder("pelko-bus")) {
  if (folder_.empty()) {
    failure_ = "no temporary folder";
    return;
  }
  const std::string socket = (folder_ / "bus").string();
  auto daemon = os::spawn({.program = "/usr/bin/dbus-daemon",
                           .arguments = {"--session", "--nofork", "--address=unix:path=" + socket},
                           .tied = true});
  if (!daemon) {
    failure_ = "cannot start dbus-daemon: " + daemon.error();
    return;
  }
  // Stored before the wait, so that the destructor ends the daemon even when the socket never
  // appears.
  daemon_ = std::move(*daemon);
  if (!wait_for([&] { return std::filesystem::exists(socket); })) {
    failure_ = "dbus-daemon did not listen on " + socket;
    return;
  }
  // Set only once the daemon is up: the destructor takes a filled address_ to mean that the
  // environment was changed and must be put back.
  address_ = "unix:path=" + socket;
  // Copied into a string because the setenv below may invalidate the pointer from getenv.
  if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previous_address_ = previous;
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  // A variable left by a desktop would make GTK and AT-SPI skip the bus.
  unsetenv("NO_AT_BRIDGE");
  unsetenv("AT_SPI_BUS_ADDRESS");
}

SessionBus::~SessionBus() {
  if (!address_.empty()) {
    if (previous_address_) {
      setenv("DBUS_SESSION_BUS_ADDRESS", previous_address_->c_str(), 1);
    } else {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }
  // An id of 0 means that no daemon was started. It is ended before its folder is removed.
  if (daemon_.id() != 0) {
    (void)daemon_.kill();
    (void)daemon_.wait();
  }
  // The error_code form reports a failed removal without throwing, which a destructor must not do.
  std::error_code error;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, error);
}

TestWindow::TestWindow(TestWindowOptions options) : folder_(make_folder("pelko-window")) {
  if (folder_.empty()) {
    failure_ = "no temporary folder";
    return;
  }
  const std::filesystem::path rects = folder_ / "rects";
  std::vector<std::string> arguments{
      "--rects",   rects.string(),
      "--name",    options.program_name,
      "--title",   options.title,
      "--buttons", std::to_string(options.buttons),
      "--at",      std::to_string(options.x) + "," + std::to_string(options.y)};
  if (!options.drawn.empty()) {
    arguments.push_back("--drawn");
    arguments.push_back(options.drawn);
  }
  auto child = os::spawn({.program = PELKO_TEST_WINDOW, .arguments = arguments, .tied = true});
  if (!child) {
    failure_ = "cannot start the test window: " + child.error();
    return;
  }
  child_ = std::move(*child);
  if (!wait_for([&] { return std::filesystem::exists(rects); })) {
    failure_ = "the test window did not show itself";
    return;
  }
  rects_ = read_rects(rects);
}

TestWindow::~TestWindow() {
  stop();
  std::error_code error;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, error);
}

void TestWindow::stop() {
  if (child_.id() == 0) return;
  (void)child_.kill();
  (void)child_.wait();
  // A fresh Child has id 0, so a second call, such as the destructor's after an explicit stop,
  // returns at once.
  child_ = os::Child();
}

std::vector<int> processes_with_environment(const std::string& text) {
  std::vector<int> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Only the all-digit names in /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    if (pid == getpid()) continue;
    // The entries are separated by NUL bytes, so the whole file goes into one string and the
    // search runs across them. The kernel shows the environment a process was started with, not
    // its later setenv calls. A process that has ended or may not be read yields an empty string.
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    const std::string environment((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    if (environment.find(text) != std::string::npos) found.push_back(pid);
  }
  return found;
}

bool desktop_required() {
  const char* ci = std::getenv("CI");
  // Only the exact value "true" counts; "1" or "True" does not.
  return ci && std::string_view(ci) == "true";
}

}  // namespace pelko::core::linuxtest
