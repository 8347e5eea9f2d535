#include "pelko/app/shell.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "pelko/app/app.hpp"
#include "pelko/app/fakes/fake_shell.hpp"

namespace pelko::app {
namespace {

std::shared_ptr<App> make_app() {
  auto [sender, receiver] = base::make_channel<core::AppMsg>();
  return std::make_shared<App>(AppShares{}, std::move(sender));
}

TEST(AppHandleTest, CopiesShareOneRecordThatIsSetOnce) {
  FakeShell shell;
  const AppHandle before_setup = shell.handle;
  EXPECT_EQ(before_setup.app(), nullptr);
  EXPECT_FALSE(shell.handle.set_app(nullptr));

  const auto first = make_app();
  EXPECT_TRUE(shell.handle.set_app(first));
  EXPECT_FALSE(before_setup.set_app(make_app())) << "never replaced";
  EXPECT_EQ(before_setup.app(), first);
  const AppHandle later = before_setup;
  EXPECT_EQ(later.app(), first);
}

}  // namespace
}  // namespace pelko::app
