// The whole program's start: from exec to the main window "Pelko 0.3.7" being mapped on an Xvfb
// of its own, in a private home whose installed program is a link to the built one.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pelko/media/x11test/xvfb.hpp"

// Last: its macros would clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;

bool is_main_window(Display* display, Window window) {
  // The name as the window's WM_NAME bytes, whatever text type GTK gave it.
  XTextProperty name{};
  if (!XGetWMName(display, window, &name) || !name.value) return false;
  const bool main =
      std::string(reinterpret_cast<const char*>(name.value), name.nitems) == "Pelko 0.3.7";
  XFree(name.value);
  return main;
}

void BM_AppStart(benchmark::State& state) {
  pelko::media::x11test::XvfbServer xvfb;
  if (xvfb.name().empty()) {
    state.SkipWithError(("no X server: " + xvfb.failure()).c_str());
    return;
  }
  const fs::path home = fs::temp_directory_path() / ("pelko-app-start-" + std::to_string(getpid()));
  fs::create_directories(home / "local" / "Programs" / "Pelko");
  fs::create_directories(home / "roaming");
  fs::create_directories(home / "runtime");
  fs::permissions(home / "runtime", fs::perms::owner_all);
  const fs::path program = home / "local" / "Programs" / "Pelko" / "Pelko";
  fs::create_symlink(PELKO_PROGRAM, program);

  Display* display = XOpenDisplay(xvfb.name().c_str());
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  for (auto _ : state) {
    XSync(display, True);
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("DISPLAY", xvfb.name().c_str(), 1);
      setenv("HOME", home.c_str(), 1);
      setenv("LOCALAPPDATA", (home / "local").c_str(), 1);
      setenv("APPDATA", (home / "roaming").c_str(), 1);
      setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
      execl("/usr/bin/dbus-run-session", "dbus-run-session", "--", program.c_str(), nullptr);
      _exit(127);
    }
    bool mapped = false;
    while (!mapped) {
      XEvent event;
      XNextEvent(display, &event);
      mapped = event.type == MapNotify && is_main_window(display, event.xmap.window);
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    // The runner's only child is Pelko: SIGTERM takes the tray's quit.
    std::string children;
    if (FILE* file = std::fopen(
            ("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children").c_str(),
            "r")) {
      char buffer[64] = {};
      if (std::fgets(buffer, sizeof buffer, file)) children = buffer;
      std::fclose(file);
    }
    if (!children.empty()) kill(std::stoi(children), SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  XCloseDisplay(display);
  fs::remove_all(home);
}
BENCHMARK(BM_AppStart)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

}  // namespace
