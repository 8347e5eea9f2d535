// The fakes' own logic that tests of the shell lean on: failing the nth call of a kind, jobs in
// queue order, and window events played as a platform would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelko/app/fakes/fake_shell.hpp"
#include "pelko/app/fakes/fake_window_host.hpp"

namespace pelko::app {
namespace {

WindowSpec spec(std::string label) {
  return WindowSpec{.label = std::move(label), .content = AppPage{"phone.html"}};
}

TEST(CallLogTest, FailsOnlyTheNthCallOfTheKindNamed) {
  FakeWindowHost host;
  ASSERT_TRUE(host.create_window(spec("main")));
  host.fail_call("show", 2, "no show");
  host.fail_call("hide", 1, "no hide");

  EXPECT_TRUE(host.show("main"));
  EXPECT_TRUE(host.focus("main"));
  EXPECT_EQ(host.show("main"), std::unexpected<std::string>("no show"));
  EXPECT_TRUE(host.show("main"));
  EXPECT_EQ(host.hide("main"), std::unexpected<std::string>("no hide"));
  EXPECT_TRUE(host.window("main")->visible) << "a failed hide changes nothing";
  EXPECT_TRUE(host.hide("main"));
  EXPECT_FALSE(host.window("main")->visible);

  const std::vector<std::string> calls = {"create main", "show main", "focus main", "show main",
                                          "show main",   "hide main", "hide main"};
  EXPECT_EQ(host.calls(), calls);
}

TEST(CallLogTest, AFailedCreateLeavesNoWindowAndATakenLabelIsRefused) {
  FakeWindowHost host;
  host.fail_call("create", 1, "cannot");
  EXPECT_FALSE(host.create_window(spec("bar")));
  EXPECT_FALSE(host.has_window("bar"));
  ASSERT_TRUE(host.create_window(spec("bar")));
  EXPECT_FALSE(host.create_window(spec("bar")));
  EXPECT_EQ(host.labels(), std::vector<std::string>{"bar"});
}

TEST(CallLogTest, AFailedFindAnswersThatThereIsNoWindow) {
  FakeWindowHost host;
  ASSERT_TRUE(host.create_window(spec("main")));
  host.fail_call("find", 1, "");
  EXPECT_FALSE(host.has_window("main"));
  EXPECT_TRUE(host.has_window("main"));
}

TEST(FakeMainQueueTest, RunsJobsInQueueOrderIncludingThoseQueuedByJobs) {
  FakeMainQueue queue;
  std::vector<int> ran;
  ASSERT_TRUE(queue.post([&] {
    ran.push_back(1);
    queue.post([&] { ran.push_back(3); });
  }));
  ASSERT_TRUE(queue.post([&] { ran.push_back(2); }));
  EXPECT_TRUE(ran.empty()) << "nothing runs inside post";
  EXPECT_EQ(queue.run_pending(), 3u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(queue.pending(), 0u);
}

TEST(FakeMainQueueTest, AFailedPostAndAPostAfterTheEndDropTheJob) {
  FakeMainQueue queue;
  std::vector<int> ran;
  queue.fail_call("post", 2, "");
  EXPECT_TRUE(queue.post([&] { ran.push_back(1); }));
  EXPECT_FALSE(queue.post([&] { ran.push_back(2); }));
  EXPECT_TRUE(queue.post([&] { ran.push_back(3); }));
  queue.end();
  EXPECT_FALSE(queue.post([&] { ran.push_back(4); }));
  EXPECT_EQ(queue.run_pending(), 0u) << "the end drops what was queued";
  EXPECT_TRUE(ran.empty());
}

struct EventLog {
  std::vector<std::string> seen{};
  EventAnswer answer_close = EventAnswer::proceed;
};

void listen(FakeWindowHost& host, EventLog& log) {
  host.set_event_handler([&host, &log](std::string_view label, WindowEvent event) {
    const bool exists = host.window(label).has_value();
    log.seen.push_back(std::string(label) +
                       (event == WindowEvent::close_requested ? " close" : " destroyed") +
                       (exists ? "" : " (gone)"));
    return log.answer_close;
  });
}

TEST(FakeWindowHostTest, APreventedCloseKeepsTheWindow) {
  FakeWindowHost host;
  EventLog log{.answer_close = EventAnswer::prevent_close};
  listen(host, log);
  ASSERT_TRUE(host.create_window(spec("main")));
  EXPECT_EQ(host.play_event("main", WindowEvent::close_requested), EventAnswer::prevent_close);
  EXPECT_TRUE(host.close("main"));
  EXPECT_TRUE(host.has_window("main"));
  EXPECT_EQ(log.seen, (std::vector<std::string>{"main close", "main close"}));
}

TEST(FakeWindowHostTest, AnAllowedCloseDestroysTheWindowBeforeTheHandlerHearsOfIt) {
  FakeWindowHost host;
  EventLog log;
  listen(host, log);
  ASSERT_TRUE(host.create_window(spec("phone")));
  ASSERT_TRUE(host.create_window(spec("bar")));
  EXPECT_TRUE(host.close("bar"));
  EXPECT_EQ(host.play_event("phone", WindowEvent::close_requested), EventAnswer::proceed);
  EXPECT_EQ(log.seen, (std::vector<std::string>{"bar close", "bar destroyed (gone)", "phone close",
                                                "phone destroyed (gone)"}));
  EXPECT_TRUE(host.labels().empty());
  EXPECT_FALSE(host.close("bar")) << "the label is free";
}

TEST(FakeWindowHostTest, TheHandlerMayCallBackIntoTheHost) {
  FakeWindowHost host;
  host.set_event_handler([&host](std::string_view label, WindowEvent event) {
    if (event == WindowEvent::close_requested) {
      (void)host.hide(label);
      return EventAnswer::prevent_close;
    }
    return EventAnswer::proceed;
  });
  ASSERT_TRUE(host.create_window(spec("main")));
  EXPECT_TRUE(host.close("main"));
  ASSERT_TRUE(host.window("main"));
  EXPECT_FALSE(host.window("main")->visible);
}

TEST(FakeWindowHostTest, WindowsKeepTheirSpecsAndHandles) {
  FakeWindowHost host;
  WindowSpec bar = spec("bar");
  bar.position = LogicalPosition{470, 8};
  bar.focus_window = false;
  ASSERT_TRUE(host.create_window(spec("main")));
  ASSERT_TRUE(host.create_window(bar));
  EXPECT_EQ(host.window("bar")->spec, bar);
  const auto main_handle = host.native_window("main");
  const auto bar_handle = host.native_window("bar");
  ASSERT_TRUE(main_handle && bar_handle);
  EXPECT_NE(*main_handle, *bar_handle);
  EXPECT_FALSE(host.native_window("phone"));
}

}  // namespace
}  // namespace pelko::app
