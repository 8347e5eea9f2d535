#include "pelko/app/handlers.hpp"

#include <gtest/gtest.h>

#include "pelko/app/windows.hpp"
#include "shell_fixture.hpp"

namespace pelko::app {
namespace {

using Calls = std::vector<std::string>;
constexpr std::size_t kHideCode = 2;
constexpr std::size_t kStopPhones = 7;
constexpr std::size_t kQuit = 8;

static_assert(
    std::is_same_v<std::variant_alternative_t<kHideCode, core::AppMsg>, core::app_msg::HideCode>);
static_assert(std::is_same_v<std::variant_alternative_t<kStopPhones, core::AppMsg>,
                             core::app_msg::StopPhones>);
static_assert(std::is_same_v<std::variant_alternative_t<kQuit, core::AppMsg>, core::app_msg::Quit>);

TEST(BarWindowJob, FollowsTheSessionCount) {
  ShellFixture f;
  const AppHandle& app = f.shell.handle;
  bar_window_job(app, 2);
  ASSERT_TRUE(f.shell.window_host.window("bar").has_value());
  bar_window_job(app, 1);
  bar_window_job(app, 0);
  EXPECT_FALSE(f.shell.window_host.window("bar").has_value());
  bar_window_job(app, 0);
  EXPECT_EQ(f.shell.window_host.calls(), (Calls{"find bar", "monitor", "create bar", "find bar",
                                                "find bar", "close bar", "find bar"}));
  f.shell.window_host.monitor = std::unexpected<std::string>("no monitors");
  bar_window_job(app, 3);
  EXPECT_FALSE(f.shell.window_host.window("bar").has_value()) << "the error is dropped";
}

TEST(PageTaskJob, HandsTheTaskToTheMainPage) {
  ShellFixture f;
  page_task_job(f.shell.handle, "write", 9);
  EXPECT_TRUE(f.shell.window_host.evaluated().empty());
  ASSERT_TRUE(f.shell.window_host.create_window(main_window_spec("https://pelko.invalid")));
  page_task_job(f.shell.handle, "write", 9);
  ASSERT_EQ(f.shell.window_host.evaluated().size(), 1u);
  EXPECT_EQ(f.shell.window_host.evaluated()[0].script, page_task_script(9, "write"));
}

TEST(WindowEvents, MainHidesInsteadOfClosingAndPhoneClearsTheCode) {
  ShellFixture f;
  const AppHandle handle = f.shell.handle;
  f.shell.window_host.set_event_handler([handle](std::string_view label, WindowEvent event) {
    return on_window_event(handle, label, event);
  });
  ASSERT_TRUE(f.shell.window_host.create_window(main_window_spec("https://pelko.invalid")));
  ASSERT_TRUE(f.shell.window_host.create_window(phone_window_spec()));
  ASSERT_TRUE(f.shell.window_host.create_window(bar_window_spec(0)));

  EXPECT_EQ(f.shell.window_host.play_event("main", WindowEvent::close_requested),
            EventAnswer::prevent_close);
  ASSERT_TRUE(f.shell.window_host.window("main").has_value());
  EXPECT_FALSE(f.shell.window_host.window("main")->visible);
  f.shell.window_host.fail_call("hide", 2, "no hide");
  EXPECT_EQ(f.shell.window_host.play_event("main", WindowEvent::close_requested),
            EventAnswer::prevent_close)
      << "a failing hide is ignored";

  f.app().view.with([](AppView& view) { view.code = "<svg/>"; });
  f.shell.window_host.play_event("phone", WindowEvent::close_requested);
  EXPECT_FALSE(f.app().view.with([](AppView& view) { return view.code.has_value(); }));
  EXPECT_EQ(f.sent(), std::vector<std::size_t>{kHideCode});

  f.shell.window_host.play_event("bar", WindowEvent::close_requested);
  EXPECT_TRUE(f.sent().empty()) << "other windows: nothing";

  // The service has ended: the code still goes.
  ASSERT_TRUE(f.shell.window_host.create_window(phone_window_spec()));
  f.app().view.with([](AppView& view) { view.code = "<svg/>"; });
  f.service.reset();
  f.shell.window_host.play_event("phone", WindowEvent::close_requested);
  EXPECT_FALSE(f.app().view.with([](AppView& view) { return view.code.has_value(); }));
}

TEST(TrayMenu, EachItemDoesItsOneThing) {
  ShellFixture f;
  const AppHandle& app = f.shell.handle;
  on_tray_menu(app, *f.menu_sender, "https://pelko.invalid", "phone");
  EXPECT_TRUE(f.shell.window_host.window("phone").has_value());
  on_tray_menu(app, *f.menu_sender, "https://pelko.invalid", "open");
  ASSERT_TRUE(f.shell.window_host.window("main").has_value());
  EXPECT_EQ(f.shell.window_host.window("main")->spec, main_window_spec("https://pelko.invalid"));
  on_tray_menu(app, *f.menu_sender, "https://pelko.invalid", "stop");
  EXPECT_EQ(f.sent(), std::vector<std::size_t>{kStopPhones});
  EXPECT_EQ(f.shell.calls(), Calls{});
  on_tray_menu(app, *f.menu_sender, "https://pelko.invalid", "quit");
  EXPECT_EQ(f.sent(), std::vector<std::size_t>{kQuit}) << "Quit on the menu's own sender";
  EXPECT_EQ(f.shell.calls(), Calls{"exit 0"});

  f.service.reset();
  on_tray_menu(app, *f.menu_sender, "https://pelko.invalid", "quit");
  EXPECT_EQ(f.shell.calls(), (Calls{"exit 0", "exit 0"})) << "exits with the service gone";
}

TEST(GlobalShortcut, PressedStopsPhoneControl) {
  ShellFixture f;
  on_global_shortcut(f.shell.handle, "Ctrl+Alt+Escape", ShortcutState::released);
  EXPECT_TRUE(f.sent().empty());
  on_global_shortcut(f.shell.handle, "Ctrl+Alt+Escape", ShortcutState::pressed);
  EXPECT_EQ(f.sent(), std::vector<std::size_t>{kStopPhones});
}

}  // namespace
}  // namespace pelko::app
