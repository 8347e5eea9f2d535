/*
 * Runs the accessibility reads against real windows on the program's shared X server and session
 * bus. The fixture picks the first display, and its tests show a test window there, poll with
 * `read_until` until a known name is listed, and then compare names, centres and order with what
 * the window itself reports. The order and limit test also calls the source directly, to see the
 * raw list with its unnamed elements. The last test stands apart: it starts a bus of its own and
 * checks that nothing is left running on it afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "linux/atspi_element_source.hpp"
#include "pelko/core/finder.hpp"
#include "pelko/core/linuxtest/desktop_session.hpp"
#include "pelko/core/pc.hpp"
#include "pelko/media/platform.hpp"
#include "x_server.hpp"

namespace pelko::core {
namespace {

using namespace std::chrono_literals;
using linuxtest::SessionBus;
using linuxtest::TestWindow;
using linuxtest::TestWindowOptions;
using x11tests::named;
using x11tests::program_bus;
using x11tests::read_until;

// Used in two places that must agree: the source is told that windows of this program are the
// taskbar, and the panel test runs its window under this name.
constexpr const char* kPanelProgram = "pelko-test-panel";

class NamesOnX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before `first_display`, which opens the system platform and with it the lasting
    // connection to DISPLAY.
    PELKO_NEED_PROGRAM_X_SERVER();
    PELKO_NEED(program_bus().running(), program_bus().failure());
    display_ = first_display(media::system_platform());
    ASSERT_TRUE(display_.has_value());
  }

  // Another test of the program may have set up other monitors: show windows on the first one.
  TestWindowOptions on_display() const {
    return {.x = display_->left + 100, .y = display_->top + 80};
  }

  // Dereferenced without a check in `on_display` and in the tests. That holds because gtest
  // doesn't run the test body when SetUp failed fatally or skipped.
  std::optional<media::Display> display_;
  linux_backend::AtspiElementSource source_{{kPanelProgram}};
};

TEST_F(NamesOnX11, ReadsTheActiveWindowsNamedWidgetsWithTheirCentres) {
  TestWindow window(on_display());
  PELKO_NEED(window.running(), window.failure());
  const auto read = read_until(source_, *display_, false,
                               [](const auto& elements) { return named(elements, "Save"); });
  // Shows no more than that a read worked: `read_until` also hands back its last read when the
  // time runs out. A missing "Save" is caught by the null check in the loop below.
  ASSERT_TRUE(read.has_value());
  struct Want {
    const char* name;
    bool interactive;
  };
  for (const Want& want : {Want{"Save", true}, Want{"Save as", true}, Want{"Don't save", false},
                           Want{"Remember me", true}}) {
    const UiElement* got = named(*read, want.name);
    ASSERT_NE(got, nullptr) << want.name;
    EXPECT_EQ(got->interactive, want.interactive) << want.name;
    const linuxtest::WidgetRect& rect = window.rects().at(want.name);
    // Positions are fractions of the display, so they are scaled by its size and moved by its
    // origin before the comparison. On a display with left 640 and width 1280, x = 0.5 means
    // desktop pixel 1280.
    EXPECT_NEAR(got->x * display_->width + display_->left, rect.centre_x(), 2) << want.name;
    EXPECT_NEAR(got->y * display_->height + display_->top, rect.centre_y(), 2) << want.name;
  }
  EXPECT_EQ(named(*read, "Disabled"), nullptr) << "a disabled button is left out";
  EXPECT_EQ(named(*read, "Hidden"), nullptr) << "a hidden button is left out";
  // "Save as" starts with the query too, so this checks that the full match wins and that case is
  // ignored.
  const auto found = find_by_name(*read, "save");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->name, "Save");
}

// The names of the listed elements in order, an unnamed one as "".
std::vector<std::string> names_of(const std::vector<RawElement>& elements) {
  std::vector<std::string> names;
  // Unnamed elements keep their place as "", so an index into the names is also an index into the
  // elements. The limit computed from "Button 20" relies on that.
  for (const RawElement& element : elements) names.push_back(element.name.value_or(""));
  return names;
}

TEST_F(NamesOnX11, ElementsAreListedDepthFirstInChildOrderUpToTheLimit) {
  TestWindowOptions options = on_display();
  options.buttons = 40;
  TestWindow window(options);
  PELKO_NEED(window.running(), window.failure());
  // "Button 39" is the last of the 40, so once it is listed the buttons before it can be expected
  // too.
  ASSERT_TRUE(read_until(source_, *display_, false, [](const auto& elements) {
                return named(elements, "Button 39");
              }).has_value());
  const auto all = source_.read(ElementRoot::foreground, kMaxElementsRead);
  ASSERT_TRUE(all.has_value());
  const std::vector<std::string> names = names_of(*all);
  std::vector<std::string> buttons;
  for (const std::string& name : names) {
    // Merges neighbours of the same name and nothing else: a button listed again further on would
    // still be added and break the count of 40.
    if (name.starts_with("Button ") && (buttons.empty() || buttons.back() != name)) {
      buttons.push_back(name);  // a button, then its label of the same name
    }
  }
  ASSERT_EQ(buttons.size(), 40u);
  for (std::size_t i = 0; i < buttons.size(); ++i)
    EXPECT_EQ(buttons[i], "Button " + std::to_string(i));

  // The position plus one is the number of elements up to and including the first "Button 20":
  // found at index 47, the limit is 48. Were the name missing, the sum would be one more than the
  // list's size and the next assertion would stop the test.
  const std::size_t through_20 =
      static_cast<std::size_t>(std::find(names.begin(), names.end(), "Button 20") - names.begin()) +
      1;
  ASSERT_LT(through_20, names.size());
  const auto first = source_.read(ElementRoot::foreground, through_20);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(names_of(*first), std::vector<std::string>(names.begin(), names.begin() + through_20));
}

TEST_F(NamesOnX11, TheTaskbarIsThePanelProgramsWindows) {
  // Has to be read before the panel window starts. With no such program the source gives no list
  // at all, not an empty one.
  EXPECT_FALSE(source_.read(ElementRoot::taskbar, kMaxElementsRead).has_value())
      << "no panel program runs yet";
  TestWindowOptions options = on_display();
  options.program_name = kPanelProgram;
  options.title = "Panel";
  options.buttons = 3;
  TestWindow panel(options);
  PELKO_NEED(panel.running(), panel.failure());
  const auto read = read_until(source_, *display_, true,
                               [](const auto& elements) { return named(elements, "Button 2"); });
  ASSERT_TRUE(read.has_value());
  EXPECT_NE(named(*read, "Button 0"), nullptr);
  EXPECT_EQ(named(*read, "Save"), nullptr);
}

TEST(DesktopSession, TeardownLeavesNoProcessOnItsBus) {
  PELKO_NEED_PROGRAM_X_SERVER();
  std::string address;
  {
    // Declared before the window, so the window is destroyed first, while its bus still runs. The
    // address is copied out because it is needed after both are gone.
    SessionBus bus;
    PELKO_NEED(bus.running(), bus.failure());
    address = bus.address();
    TestWindow window;
    PELKO_NEED(window.running(), window.failure());
    // Without this the final check could pass simply because the search never finds anything.
    EXPECT_FALSE(linuxtest::processes_with_environment(address).empty())
        << "the window runs on the bus";
  }
  // The bus's own services may take a moment to see it gone.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!linuxtest::processes_with_environment(address).empty() &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(50ms);
  }
  // Searches once more, so this decides the result whether the loop ended by success or by the
  // time limit.
  EXPECT_TRUE(linuxtest::processes_with_environment(address).empty());
}

}  // namespace
}  // namespace pelko::core
