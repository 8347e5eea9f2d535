/*
 * Exercises a channel whose sender can be copied and whose receiver polls, blocks or waits with a
 * timeout. Values come out in order, and a failed receive names its cause: empty, timeout or
 * disconnected. Disconnection follows object lifetime: the tests drop an end by moving it into a
 * short scope, and the receiver learns of it once the queue is drained. Timed waits also run on a
 * ManualClock, whose time stands still unless a test moves it.
 */
#include "pelko/base/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace pelko::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(Channel, TryRecvTellsEmptyFromDisconnected) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::empty));
  ASSERT_TRUE(tx.send(1).has_value());
  ASSERT_TRUE(tx.send(2).has_value());
  // Takes one of the two values, so the other is still queued when the sender goes away.
  EXPECT_EQ(rx.try_recv(), 1);
  { [[maybe_unused]] const Sender<int> gone = std::move(tx); }
  // What was queued before the last sender left still comes out first.
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::disconnected));
  EXPECT_EQ(rx.recv(), std::unexpected(RecvError::disconnected));
  // A disconnect is reported in preference to a timeout, even though a wait was asked for.
  EXPECT_EQ(rx.recv_for(milliseconds(1)), std::unexpected(RecvError::disconnected));
}

TEST(Channel, SendHandsTheValueBackOnceTheReceiverIsGone) {
  auto [tx, rx] = make_channel<std::unique_ptr<int>>();
  { [[maybe_unused]] const auto gone = std::move(rx); }
  // The pointer has been moved into the call, so a failed send has to return it through error();
  // otherwise the caller would lose the object.
  auto result = tx.send(std::make_unique<int>(7));
  ASSERT_FALSE(result.has_value());
  ASSERT_NE(result.error(), nullptr);
  EXPECT_EQ(*result.error(), 7);
}

TEST(Channel, DisconnectedOnlyWhenEveryCopyOfTheSenderIsGone) {
  auto [tx, rx] = make_channel<int>();
  // Held by pointer so that this one copy can be destroyed at a chosen moment with reset().
  auto copy = std::make_unique<Sender<int>>(tx);
  auto [other_tx, other_rx] = make_channel<int>();
  Sender<int> assigned = other_tx;
  assigned = tx;  // leaves the other channel, joins this one
  { [[maybe_unused]] const Sender<int> gone = std::move(other_tx); }
  // Holds only if the assignment above released its place in the other channel; otherwise that
  // channel would still have a sender and report empty.
  EXPECT_EQ(other_rx.try_recv(), std::unexpected(RecvError::disconnected));

  // A move hands over the sender's place instead of adding one, which leaves tx without a channel.
  Sender<int> moved_to = std::move(tx);
  EXPECT_FALSE(tx.send(0).has_value());  // a moved-from sender
  ASSERT_TRUE(copy->send(1).has_value());
  copy.reset();
  ASSERT_TRUE(assigned.send(2).has_value());
  // Both sides already belong to the same channel. The place held by the target is given up and
  // that of moved_to carries over, so one sender must remain, which is why the channel below is
  // empty and not yet disconnected.
  assigned = std::move(moved_to);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::empty));
  { [[maybe_unused]] const Sender<int> gone = std::move(assigned); }
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::disconnected));
}

TEST(Channel, RecvWaitsForAValueOrTheLastSender) {
  auto [tx, rx] = make_channel<int>();
  std::thread sender([tx = std::move(tx)]() mutable {
    ASSERT_TRUE(tx.send(5).has_value());
    // tx is dropped as the thread ends.
  });
  EXPECT_EQ(rx.recv(), 5);
  // Runs before the join: what ends this wait is the sender's destruction in the other thread.
  EXPECT_EQ(rx.recv(), std::unexpected(RecvError::disconnected));
  sender.join();
}

TEST(Channel, RecvForGivesUpAfterItsTimeout) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_EQ(rx.recv_for(milliseconds(2)), std::unexpected(RecvError::timeout));
  // A zero or negative timeout is already over, yet the result is timeout and not empty. A value
  // that is already queued still wins, as the zero wait after the send shows.
  EXPECT_EQ(rx.recv_for(nanoseconds::zero()), std::unexpected(RecvError::timeout));
  EXPECT_EQ(rx.recv_for(nanoseconds(-5)), std::unexpected(RecvError::timeout));
  ASSERT_TRUE(tx.send(3).has_value());
  EXPECT_EQ(rx.recv_for(nanoseconds::zero()), 3);
  // A time-out too long to add to the clock must not overflow.
  ASSERT_TRUE(tx.send(4).has_value());
  EXPECT_EQ(rx.recv_for(nanoseconds::max()), 4);
}

TEST(Channel, RecvForReturnsAsSoonAsAValueOrDisconnectArrives) {
  auto [tx, rx] = make_channel<int>();
  std::thread sender([tx = std::move(tx)]() mutable { ASSERT_TRUE(tx.send(8).has_value()); });
  // The queue may still be empty here, so a deadline that wrapped into the past would show up as a
  // timeout instead of 8.
  EXPECT_EQ(rx.recv_for(nanoseconds::max()), 8);
  EXPECT_EQ(rx.recv_for(std::chrono::hours(1)), std::unexpected(RecvError::disconnected));
  sender.join();
}

TEST(Channel, RecvForOnAManualClockWithNothingLeftToWaitForReturnsAtOnce) {
  ManualClock clock;
  auto [tx, rx] = make_channel<int>();
  EXPECT_EQ(rx.recv_for(nanoseconds::zero(), clock), std::unexpected(RecvError::timeout));
  ASSERT_TRUE(tx.send(3).has_value());
  EXPECT_EQ(rx.recv_for(nanoseconds::max(), clock), 3);
}

TEST(Channel, RecvForOnAManualClockStillWakesForAValueOrDisconnect) {
  ManualClock clock;
  auto [tx, rx] = make_channel<int>();
  std::thread sender([tx = std::move(tx)]() mutable { ASSERT_TRUE(tx.send(8).has_value()); });
  EXPECT_EQ(rx.recv_for(std::chrono::hours(1), clock), 8);
  EXPECT_EQ(rx.recv_for(std::chrono::hours(1), clock), std::unexpected(RecvError::disconnected));
  sender.join();
  // A fresh ManualClock gives the starting time. Equality shows that the hour-long waits were
  // ended by the value and by the disconnect, not by time passing.
  EXPECT_EQ(clock.monotonic_now(), ManualClock().monotonic_now()) << "waiting moved no clock";
}

TEST(Channel, RecvForOnAManualClockSeesTimeThatPassedBeforeItWaits) {
  ManualClock clock;
  auto [tx, rx] = make_channel<int>();
  // A clock that another thread keeps sleeping on: the waiter must notice each move.
  std::atomic<bool> done = false;
  // Each sleep moves the manual clock by 10 ms, so 30 s take 3000 moves. The lambda holds
  // references to locals, so the thread must be joined before they go out of scope. The sender
  // stays alive to the end of the test, since losing it would turn the expected timeout into a
  // disconnect.
  std::thread ticker([&] {
    while (!done) clock.sleep_for(milliseconds(10));
  });
  EXPECT_EQ(rx.recv_for(std::chrono::seconds(30), clock), std::unexpected(RecvError::timeout));
  done = true;
  ticker.join();
  // At least 30 s, not exactly: the ticker may move the clock further before it sees the flag.
  EXPECT_GE(clock.monotonic_now(), ManualClock().monotonic_now() + std::chrono::seconds(30));
  (void)tx;
}

TEST(Channel, ManySendersOnThreadsLoseNothingAndKeepTheirOrder) {
  constexpr int kThreads = 8;
  constexpr int kEach = 5000;
  auto [tx, rx] = make_channel<std::pair<int, int>>();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread gets its own copy of the sender, destroyed along with the thread's lambda.
    threads.emplace_back([t, tx]() mutable {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({t, i}).has_value());
    });
  }
  { [[maybe_unused]] const auto gone = std::move(tx); }
  // Order is kept per sender, while messages of different threads may interleave. One expected
  // index per thread checks the first without assuming anything about the second.
  std::vector<int> next(kThreads, 0);
  int total = 0;
  // The loop ends when recv reports an error, which needs all eight copies and the original sender
  // gone. Had the original not been dropped above, this would block forever.
  while (auto message = rx.recv()) {
    auto [t, i] = *message;
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
    ++total;
  }
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::disconnected));
  EXPECT_EQ(total, kThreads * kEach);
  for (auto& thread : threads) thread.join();
}

TEST(Channel, DroppingTheReceiverFreesWhatIsQueued) {
  auto [tx, rx] = make_channel<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(1);
  ASSERT_TRUE(tx.send(value).has_value());
  EXPECT_EQ(value.use_count(), 2);
  { [[maybe_unused]] const auto gone = std::move(rx); }
  // The sender still exists, so it is the receiver's destruction alone that frees the queued copy.
  EXPECT_EQ(value.use_count(), 1);
}

}  // namespace
}  // namespace pelko::base
