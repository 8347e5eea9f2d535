#include "pelko/app/app.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <latch>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "pelko/base/log.hpp"

namespace pelko::app {
namespace {

using core::AppMsg;
namespace msg = core::app_msg;

// An App over nothing but its channel: tell and the view need no other state.
struct Channel {
  std::pair<base::Sender<AppMsg>, base::Receiver<AppMsg>> ends = base::make_channel<AppMsg>();
  App app{{}, ends.first};
};

// What hide_code does: clear the code under `view`, release it, then tell.
std::expected<nlohmann::json, std::string> hide_code(App& app) {
  app.view.with([](AppView& view) { view.code.reset(); });
  tell(app, msg::HideCode{});
  return nullptr;
}

TEST(AppTest, StartsWithAnEmptyView) {
  Channel channel;
  EXPECT_EQ(channel.app.view.with([](AppView& view) { return view; }), AppView{});
}

TEST(TellTest, PostsTheMessageWhole) {
  Channel channel;
  tell(channel.app, msg::QuillJob{.n = 7, .text = "second job"});
  auto got = channel.ends.second.try_recv();
  ASSERT_TRUE(got);
  ASSERT_TRUE(std::holds_alternative<msg::QuillJob>(*got));
  EXPECT_EQ(std::get<msg::QuillJob>(*got).n, 7u);
  EXPECT_EQ(std::get<msg::QuillJob>(*got).text, "second job");
}

TEST(TellTest, AfterTheServiceHasEndedReturnsAndTheCommandStillSucceeds) {
  Channel channel;
  channel.app.view.with([](AppView& view) { view.code = "<svg/>"; });
  { auto gone = std::move(channel.ends.second); }
  base::LogCapture capture;
  tell(channel.app, msg::StopPhones{});
  tell(channel.app, msg::SignedIn{.token = "token"});
  EXPECT_EQ(hide_code(channel.app), nlohmann::json(nullptr));
  EXPECT_FALSE(channel.app.view.with([](AppView& view) { return view.code.has_value(); }));
  EXPECT_TRUE(capture.records().empty()) << "dropped without a report";
}

TEST(TellTest, EightThreadsKeepEveryMessageWholeAndEachThreadsOrder) {
  constexpr std::uint64_t kThreads = 8;
  constexpr std::uint64_t kEach = 1000;
  Channel channel;
  // Texts long enough that a torn message could not pass for a whole one.
  const auto text_of = [](std::uint64_t thread, std::uint64_t i) {
    return "thread " + std::to_string(thread) + " message " + std::to_string(i) +
           std::string(64, static_cast<char>('a' + thread));
  };
  std::latch start(kThreads + 1);
  std::vector<std::jthread> threads;
  for (std::uint64_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (std::uint64_t i = 0; i < kEach; ++i) {
        tell(channel.app, msg::QuillStep{.n = t << 32 | i, .text = text_of(t, i)});
      }
    });
  }
  start.arrive_and_wait();
  std::vector<std::uint64_t> next(kThreads, 0);
  for (std::uint64_t received = 0; received < kThreads * kEach; ++received) {
    auto got = channel.ends.second.recv();
    ASSERT_TRUE(got);
    ASSERT_TRUE(std::holds_alternative<msg::QuillStep>(*got));
    const auto& step = std::get<msg::QuillStep>(*got);
    const std::uint64_t thread = step.n >> 32;
    const std::uint64_t i = step.n & 0xffffffff;
    ASSERT_LT(thread, kThreads);
    ASSERT_EQ(i, next[thread]) << "thread " << thread << " out of order";
    ASSERT_EQ(step.text, text_of(thread, i));
    ++next[thread];
  }
  threads.clear();
  EXPECT_EQ(next, std::vector<std::uint64_t>(kThreads, kEach));
  EXPECT_FALSE(channel.ends.second.try_recv()) << "nothing beyond what was told";
}

}  // namespace
}  // namespace pelko::app
