#include "pelko/app/windows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pelko/app/fakes/fake_shell.hpp"

namespace pelko::app {
namespace {

using Calls = std::vector<std::string>;
constexpr std::string_view kBase = "https://pelko.invalid";

TEST(WindowSpecs, AreTheTablesSettings) {
  const Rgba background{246, 241, 234, 255};
  WindowSpec main{.label = "main",
                  .content = RemotePage{"https://pelko.invalid"},
                  .title = "Pelko 0.3.7",
                  .inner_size = {1280, 820},
                  .min_inner_size = LogicalSize{420, 560},
                  .window_background = background,
                  .webview_background = background,
                  .theme = Theme::light,
                  .init_script = main_init_script(kBase)};
  EXPECT_EQ(main_window_spec(kBase), main);
  EXPECT_EQ(phone_window_spec(), (WindowSpec{.label = "phone",
                                             .content = AppPage{"phone.html"},
                                             .title = "Use my phone",
                                             .inner_size = {420, 720},
                                             .resizable = false,
                                             .maximisable = false,
                                             .theme = Theme::light}));
  EXPECT_EQ(bar_window_spec(470), (WindowSpec{.label = "bar",
                                              .content = AppPage{"bar.html"},
                                              .title = "Phone control",
                                              .inner_size = {340, 44},
                                              .position = LogicalPosition{470, 8},
                                              .resizable = false,
                                              .decorated = false,
                                              .always_on_top = true,
                                              .in_taskbar = false,
                                              .focus_window = false,
                                              .focus_webview = false}));
}

TEST(WebAddress, NeedsASchemeAndAnAuthority) {
  for (const char* good :
       {"https://pelko.invalid", "https://h:8443", "http://h/x?y#z", "a+b://h"}) {
    EXPECT_TRUE(is_web_address(good)) << good;
  }
  for (const char* bad : {"", "pelko.invalid", "https://", "https:///path", "://h", "1a://h",
                          "https://h x", "https://h\n", "https://h\xc3\xa9", "ht tp://h"}) {
    EXPECT_FALSE(is_web_address(bad)) << bad;
  }
}

TEST(ShowMainWindow, MakesTheWindowStyledOrBringsItForward) {
  FakeShell shell;
  ASSERT_TRUE(show_main_window(shell.handle, kBase));
  EXPECT_EQ(shell.window_host.window("main")->spec, main_window_spec(kBase));
  EXPECT_EQ(
      shell.window_host.calls(),
      (Calls{"find main", "create main", "native main", "attribute 1 20 0",
             "attribute 1 35 15397366", "attribute 1 36 5858411", "attribute 1 34 14345708"}));
}

TEST(ShowMainWindow, AStylingFailureIsIgnored) {
  FakeShell shell;
  shell.window_host.fail_call("attribute", 1, "no dark mode attribute");
  ASSERT_TRUE(show_main_window(shell.handle, kBase));
  EXPECT_EQ(shell.window_host.calls().size(), 7u) << "the other attributes are still set";
  FakeShell no_handle;
  no_handle.window_host.fail_call("native", 1, "no handle");
  ASSERT_TRUE(show_main_window(no_handle.handle, kBase));
  EXPECT_EQ(no_handle.window_host.calls(), (Calls{"find main", "create main", "native main"}));
  FakeShell failing;
  failing.window_host.fail_call("create", 1, "no window");
  EXPECT_EQ(show_main_window(failing.handle, kBase), std::unexpected<std::string>("no window"));
}

TEST(ShowMainWindow, ABaseThatIsNoWebAddressIsFatal) {
  FakeShell shell;
  EXPECT_EXIT((void)show_main_window(shell.handle, "pelko.invalid"), ::testing::ExitedWithCode(101),
              "^a web address\n$");
}

TEST(BringForward, StopsAtTheFirstFailure) {
  struct Case {
    const char* fail;
    Calls main;   // requests after the find, for "main"
    Calls phone;  // and for "phone"
  };
  const Case cases[] = {
      {"", {"show main", "unminimise main", "focus main"}, {"show phone", "focus phone"}},
      {"show", {"show main"}, {"show phone"}},
      {"unminimise", {"show main", "unminimise main"}, {"show phone", "focus phone"}},
      {"focus", {"show main", "unminimise main", "focus main"}, {"show phone", "focus phone"}},
  };
  for (const Case& c : cases) {
    FakeShell shell;
    ASSERT_TRUE(shell.window_host.create_window(main_window_spec(kBase)));
    ASSERT_TRUE(shell.window_host.create_window(phone_window_spec()));
    if (*c.fail) {
      shell.window_host.fail_call(c.fail, 1, std::string("no ") + c.fail);
      shell.window_host.fail_call(c.fail, 2, std::string("no ") + c.fail);
    }
    const auto before = shell.window_host.calls().size();
    const ShellResult main = show_main_window(shell.handle, kBase);
    const ShellResult phone = show_phone_window(shell.handle);
    Calls calls = shell.window_host.calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
    Calls want = {"find main"};
    want.insert(want.end(), c.main.begin(), c.main.end());
    want.push_back("find phone");
    want.insert(want.end(), c.phone.begin(), c.phone.end());
    EXPECT_EQ(calls, want) << c.fail;
    const bool main_fails = *c.fail != '\0';
    const bool phone_fails = main_fails && std::string_view(c.fail) != "unminimise";
    EXPECT_EQ(main.has_value(), !main_fails) << c.fail;
    EXPECT_EQ(phone.has_value(), !phone_fails) << c.fail;
  }
}

TEST(BarWindow, IsCentredOnThePrimaryMonitor) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::optional<PrimaryMonitor> monitor;
    double x;
  };
  const Case cases[] = {
      {PrimaryMonitor{1920, 1.5}, 470},      {PrimaryMonitor{2560, 1}, 1110},
      {PrimaryMonitor{300, 1}, -20},         {PrimaryMonitor{1920, 0}, 790},
      {PrimaryMonitor{1920, -2}, 790},       {PrimaryMonitor{1920, nan}, 790},
      {PrimaryMonitor{1920, INFINITY}, 790}, {std::nullopt, 0},
  };
  for (const Case& c : cases) {
    FakeShell shell;
    shell.window_host.monitor = c.monitor;
    ASSERT_TRUE(show_bar_window(shell.handle, true));
    EXPECT_EQ(shell.window_host.window("bar")->spec.position, (LogicalPosition{c.x, 8}));
  }
  FakeShell failing;
  failing.window_host.monitor = std::unexpected<std::string>("no monitor list");
  EXPECT_EQ(show_bar_window(failing.handle, true), std::unexpected<std::string>("no monitor list"));
  EXPECT_FALSE(failing.window_host.window("bar").has_value());
}

TEST(BarWindow, IsMadeOnceLeftAloneAndClosed) {
  FakeShell shell;
  ASSERT_TRUE(show_bar_window(shell.handle, true));
  shell.window_host.monitor = PrimaryMonitor{2560, 1};
  ASSERT_TRUE(show_bar_window(shell.handle, true));
  EXPECT_EQ(shell.window_host.window("bar")->spec.position, (LogicalPosition{790, 8}))
      << "not moved after the monitor changed";
  ASSERT_TRUE(show_bar_window(shell.handle, false));
  EXPECT_FALSE(shell.window_host.window("bar").has_value()) << "closed, not hidden";
  EXPECT_EQ(shell.window_host.calls(),
            (Calls{"find bar", "monitor", "create bar", "find bar", "find bar", "close bar"}));
  FakeShell none;
  ASSERT_TRUE(show_bar_window(none.handle, false));
  EXPECT_EQ(none.window_host.calls(), Calls{"find bar"});
}

TEST(RunPageTask, BringsMainForwardThenHandsOverTheTask) {
  FakeShell none;
  ASSERT_TRUE(run_page_task(none.handle, 7, "hi"));
  EXPECT_TRUE(none.window_host.evaluated().empty()) << "dropped without a main window";

  FakeShell shell;
  ASSERT_TRUE(shell.window_host.create_window(main_window_spec(kBase)));
  ASSERT_TRUE(run_page_task(shell.handle, 18446744073709551615u, "say \"hi\"\n"));
  ASSERT_EQ(shell.window_host.evaluated().size(), 1u);
  EXPECT_EQ(shell.window_host.evaluated()[0].script,
            "(async () => { for (let i = 0; i < 60 && !window.PelkoTask; i++) await new "
            "Promise(r => setTimeout(r, 500)); window.PelkoTask?.(\"say \\\"hi\\\"\\u000a\", "
            "18446744073709551615); })()");

  FakeShell unfocused;
  ASSERT_TRUE(unfocused.window_host.create_window(main_window_spec(kBase)));
  unfocused.window_host.fail_call("focus", 1, "no focus");
  EXPECT_EQ(run_page_task(unfocused.handle, 1, "x"), std::unexpected<std::string>("no focus"));
  EXPECT_TRUE(unfocused.window_host.evaluated().empty()) << "no script after a failure";
}

}  // namespace
}  // namespace pelko::app
