#include "pelko/media/input_desktop.hpp"

#include <gtest/gtest.h>

#include "pelko/media/fakes/fake_platform.hpp"

namespace pelko::media {
namespace {

struct AttachCase {
  const char* name;
  bool input_opens;
  std::optional<std::u16string> input_name;
  bool thread_known;
  std::optional<std::u16string> thread_name;
  bool set_succeeds;
  bool moved;
};

TEST(AttachInputDesktop, MovesTheThreadOnlyWhenTheDesktopsDiffer) {
  const AttachCase cases[] = {
      {"input desktop cannot be opened", false, u"Winlogon", true, u"Default", true, false},
      {"same desktop", true, u"Default", true, u"Default", true, false},
      {"neither name known", true, std::nullopt, true, std::nullopt, true, false},
      {"secure desktop", true, u"Winlogon", true, u"Default", true, true},
      {"names differ only in case", true, u"default", true, u"Default", true, true},
      {"only the input desktop's name known", true, u"Default", true, std::nullopt, true, true},
      {"only the thread desktop's name known", true, std::nullopt, true, u"Default", true, true},
      {"thread desktop unreadable", true, u"Default", false, u"Default", true, true},
      {"switch refused", true, u"Winlogon", true, u"Default", false, false},
  };
  for (const auto& c : cases) {
    FakeInputDesktops desktops;
    desktops.input_opens = c.input_opens;
    desktops.input_name = c.input_name;
    desktops.thread_known = c.thread_known;
    desktops.thread_name = c.thread_name;
    desktops.set_succeeds = c.set_succeeds;
    EXPECT_EQ(attach_input_desktop(desktops), c.moved) << c.name;
    EXPECT_EQ(desktops.switched_to.size(), c.moved ? 1u : 0u) << c.name;
    // Every handle opened is either closed again or kept by the thread.
    EXPECT_EQ(desktops.open_handles(), 0u) << c.name;
    EXPECT_TRUE(std::find(desktops.closed.begin(), desktops.closed.end(),
                          FakeInputDesktops::kThreadDesktop) == desktops.closed.end())
        << c.name << ": the thread's own desktop is never closed";
  }
}

TEST(AttachInputDesktop, NamesAreComparedUpToTheirFirstNul) {
  FakeInputDesktops desktops;
  std::u16string garbage_after_nul = u"Default";
  garbage_after_nul.resize(128, u'\0');
  garbage_after_nul[60] = u'x';
  desktops.input_name = garbage_after_nul;
  desktops.thread_name = u"Default";
  EXPECT_FALSE(attach_input_desktop(desktops));
}

TEST(AttachInputDesktop, ASecondSwitchClosesTheDesktopTheThreadKeptBefore) {
  FakeInputDesktops desktops;
  desktops.input_name = u"Winlogon";
  desktops.thread_name = u"Default";
  ASSERT_TRUE(attach_input_desktop(desktops));
  const DesktopHandle first = desktops.switched_to.at(0);
  EXPECT_TRUE(desktops.closed.empty());

  // Back on the default desktop: the thread is on "Winlogon" now.
  desktops.input_name = u"Default";
  ASSERT_TRUE(attach_input_desktop(desktops));
  EXPECT_EQ(desktops.closed, std::vector<DesktopHandle>{first});
  EXPECT_EQ(desktops.open_handles(), 0u);

  // Already there: the newly opened handle is closed at once.
  EXPECT_FALSE(attach_input_desktop(desktops));
  EXPECT_EQ(desktops.closed.size(), 2u);
  EXPECT_EQ(desktops.open_handles(), 0u);
}

}  // namespace
}  // namespace pelko::media
