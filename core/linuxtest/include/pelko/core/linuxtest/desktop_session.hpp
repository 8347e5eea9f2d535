#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pelko/os/process.hpp"

namespace pelko::core::linuxtest {

// A D-Bus session bus of the test's own, named in DBUS_SESSION_BUS_ADDRESS for this process and
// its children, so that the accessibility bus starts on demand on it. Everything started on the
// bus ends with the object.
class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  bool running() const { return failure_.empty(); }
  // Why the bus could not be started.
  const std::string& failure() const { return failure_; }
  // The bus's address, as DBUS_SESSION_BUS_ADDRESS names it.
  const std::string& address() const { return address_; }

 private:
  std::filesystem::path folder_;
  os::Child daemon_;
  std::string address_;
  std::optional<std::string> previous_address_;
  std::string failure_;
};

// A widget's rectangle on the screen, as the test window reports it.
struct WidgetRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  double centre_x() const { return x + width / 2.0; }
  double centre_y() const { return y + height / 2.0; }
};

struct TestWindowOptions {
  std::string program_name = "pelko-test-window";
  std::string title = "Test window";
  int buttons = 0;  // 0: the form of named widgets; else that many numbered buttons
  // When not empty, the form also shows this word painted in a picture with no accessible name
  // (the widget "Drawn").
  std::string drawn{};
  int x = 100;  // where the window's top-left corner goes on the screen
  int y = 80;
};

// The GTK test window, started on the current display and session bus. It ends with the object.
class TestWindow {
 public:
  explicit TestWindow(TestWindowOptions options = {});
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  bool running() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  // The widgets' rectangles by name, once the window is shown.
  const std::map<std::string, WidgetRect>& rects() const { return rects_; }
  // Ends the window and waits for it.
  void stop();

 private:
  std::filesystem::path folder_;
  os::Child child_;
  std::map<std::string, WidgetRect> rects_;
  std::string failure_;
};

// Whether a test that cannot start its bus or window must fail instead of being skipped (CI).
bool desktop_required();

// The processes other than this one whose environment mentions `text` (such as a bus address).
std::vector<int> processes_with_environment(const std::string& text);

}  // namespace pelko::core::linuxtest
