#include "pelko/media/fakes/recording_injector.hpp"

#include <gtest/gtest.h>

namespace pelko::media {
namespace {

TEST(RecordingInjector, WritesEveryCallDownAndFailsTheNamedOnes) {
  RecordingInjector recorder;
  Injector& injector = recorder;
  recorder.fail_call(2, os_message("SendInput: refused"));
  recorder.fail_from(6,
                     not_supported("Ctrl+Alt+Del needs the Telorin service (running as SYSTEM)"));
  const Display display{"Display 1", 7, 1920, 1080, 1.0f, 0, 0, true};

  EXPECT_TRUE(injector.inject_mouse_move(display, 0.5f, 1.0f).has_value());
  EXPECT_TRUE(injector.inject_mouse_button(kButtonSecondary, true).has_value());
  const auto failed = injector.inject_scroll(0.0f, -100.0f);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "SendInput: refused");
  EXPECT_TRUE(injector.inject_key("KeyA", false).has_value());
  EXPECT_TRUE(injector.inject_text("hi there").has_value());
  EXPECT_TRUE(injector.inject_release_all().has_value());
  EXPECT_EQ(injector.inject_ctrl_alt_del().error().kind(), MediaError::Kind::NotSupported);
  EXPECT_FALSE(injector.inject_release_all().has_value());

  EXPECT_EQ(recorder.calls, (std::vector<std::string>{
                                "move 7 0.5 1", "button 1 down", "scroll 0 -100", "key KeyA up",
                                "text hi there", "release_all", "ctrl_alt_del", "release_all"}));
}

}  // namespace
}  // namespace pelko::media
