/*
 * Tests the per-thread pools of scratch buffers, one pool for each element type. Giving a buffer
 * moves its storage into the calling thread's pool and leaves the caller's vector empty; taking
 * one reuses pooled storage that is large enough or allocates. The tests recognise reuse by
 * comparing storage addresses, so they note an address before the buffer is given away. Since
 * pools belong to threads, running each body on a new thread keeps one test's buffers out of the
 * next.
 */
#include "pelko/engine/buf.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>
#include <thread>
#include <vector>

#include "pelko/engine/fault.hpp"

namespace pelko::engine {
namespace {

// Every case starts from untouched pools: it runs on a thread of its own.
void on_fresh_thread(const std::function<void()>& body) { std::thread(body).join(); }

// A buffer of the given length and capacity holding 1, 2, 3, ...
std::vector<float> counting(std::size_t length, std::size_t capacity) {
  std::vector<float> buffer;
  // Reserving first means the resize doesn't reallocate, and the capacity can be larger than the
  // length.
  buffer.reserve(capacity);
  buffer.resize(length);
  std::iota(buffer.begin(), buffer.end(), 1.0f);
  return buffer;
}

// Gives a buffer of each capacity, in order, and returns their storage addresses.
std::vector<const float*> give_capacities(std::initializer_list<std::size_t> capacities) {
  std::vector<const float*> storage;
  for (std::size_t capacity : capacities) {
    std::vector<float> buffer = counting(capacity, capacity);
    // The address must be read before scratch_give, which empties the vector.
    storage.push_back(buffer.data());
    scratch_give(buffer);
    EXPECT_TRUE(buffer.empty());
  }
  return storage;
}

// The pool holds 100, 40, 64, 40. Two takes of 40 get the two 40s in the order given, 41 gets the
// 64 as the smallest that fits, and 200 fits none, so a new zeroed buffer is made.
TEST(ScratchPool, TakesTheEarliestSmallestBufferThatFits) {
  on_fresh_thread([] {
    const std::vector<const float*> given = give_capacities({100, 40, 64, 40});
    std::vector<float> first = scratch_take<float>(40);
    std::vector<float> second = scratch_take<float>(40);
    std::vector<float> third = scratch_take<float>(41);
    std::vector<float> fresh = scratch_take<float>(200);
    EXPECT_EQ(first.data(), given[1]);
    EXPECT_EQ(second.data(), given[3]);
    EXPECT_EQ(third.data(), given[2]);
    EXPECT_EQ(fresh.size(), 200u);
    EXPECT_EQ(std::count(fresh.begin(), fresh.end(), 0.0f), 200);
    EXPECT_EQ(scratch_pooled<float>(), 1u);  // the 100 stays
  });
}

// With an empty pool, zero elements cost no allocation. Otherwise the usual rule applies, and of
// 50, 10, 10 the first 10 is taken.
TEST(ScratchPool, TakingZero) {
  on_fresh_thread([] {
    std::vector<float> empty = scratch_take<float>(0);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.capacity(), 0u);
    const std::vector<const float*> given = give_capacities({50, 10, 10});
    std::vector<float> smallest = scratch_take<float>(0);
    EXPECT_EQ(smallest.data(), given[1]);
    EXPECT_TRUE(smallest.empty());
  });
}

TEST(ScratchPool, SecondTakeOfTheSameSizeGetsANewBuffer) {
  on_fresh_thread([] {
    const std::vector<const float*> given = give_capacities({32});
    std::vector<float> pooled = scratch_take<float>(32);
    std::vector<float> fresh = scratch_take<float>(32);
    EXPECT_EQ(pooled.data(), given[0]);
    // The first buffer is still held here, so its address can't have been handed out again by the
    // allocator.
    EXPECT_NE(fresh.data(), given[0]);
  });
}

TEST(ScratchPool, CutsKeepingContentsAndZeroesWhatItGrows) {
  on_fresh_thread([] {
    std::vector<float> buffer = counting(100, 128);
    const float* storage = buffer.data();
    scratch_give(buffer);

    std::vector<float> cut = scratch_take<float>(40);
    EXPECT_EQ(cut.data(), storage);
    EXPECT_EQ(cut, counting(40, 40));
    scratch_give(cut);

    // The storage still holds old values past element 40, left from the original 100. They must be
    // overwritten with zeros, and 120 fits the capacity of 128, so the address stays the same.
    std::vector<float> grown = scratch_take<float>(120);
    EXPECT_EQ(grown.data(), storage);
    ASSERT_EQ(grown.size(), 120u);
    for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(grown[i], static_cast<float>(i + 1));
    for (std::size_t i = 40; i < 120; ++i) EXPECT_EQ(grown[i], 0.0f) << i;
  });
}

TEST(ScratchPool, HoldsAtMostTwentyFourBuffers) {
  on_fresh_thread([] {
    // One buffer more than the limit is given. The last isn't pooled, yet the caller's vector must
    // be emptied all the same.
    for (std::size_t i = 0; i < kScratchPoolLimit + 1; ++i) {
      std::vector<std::int32_t> buffer(16);
      scratch_give(buffer);
      EXPECT_TRUE(buffer.empty());
    }
    EXPECT_EQ(scratch_pooled<std::int32_t>(), kScratchPoolLimit);
  });
}

// Either a take or a give brings a pool to life, and only the pool of that element type.
TEST(ScratchPool, EachKindHasItsOwnPoolTouchedOnFirstUse) {
  on_fresh_thread([] {
    EXPECT_EQ(scratch_state<std::int8_t>(), ScratchState::untouched);
    std::vector<std::int8_t> bytes = scratch_take<std::int8_t>(8);
    EXPECT_EQ(scratch_state<std::int8_t>(), ScratchState::live);
    EXPECT_EQ(scratch_state<std::int16_t>(), ScratchState::untouched);
    EXPECT_EQ(scratch_state<float>(), ScratchState::untouched);
    EXPECT_EQ(scratch_state<std::int32_t>(), ScratchState::untouched);
    std::vector<std::int16_t> halves(4);
    scratch_give(halves);
    EXPECT_EQ(scratch_pooled<std::int16_t>(), 1u);
    // The bytes buffer is still held by the test, so its pool is live but empty.
    EXPECT_EQ(scratch_pooled<std::int8_t>(), 0u);
  });
}

TEST(ScratchPool, BufferGivenOnAnotherThreadJoinsThatThreadsPool) {
  // Declared outside both threads, so the buffer outlives the thread, and the pool, that it was
  // taken from.
  std::vector<float> taken;
  on_fresh_thread([&] { taken = scratch_take<float>(64); });
  on_fresh_thread([&] {
    scratch_give(taken);
    EXPECT_EQ(scratch_pooled<float>(), 1u);
    EXPECT_EQ(scratch_take<float>(64).capacity(), 64u);
  });
}

// Built before the thread's float pool, so destroyed after it at thread exit.
struct LateUser {
  std::vector<float> held = std::vector<float>(1000, 1.0f);
  // Both flags point into the test's own frame, which outlives the thread because on_fresh_thread
  // joins it.
  bool* gave_back = nullptr;
  bool* take_failed = nullptr;

  // An exception that leaves a destructor ends the process, so each outcome is caught and passed
  // on through a flag. Giving must still empty the vector when the pool is gone, while taking must
  // throw EngineFault.
  ~LateUser() {
    try {
      scratch_give(held);
      *gave_back = held.empty() && scratch_state<float>() == ScratchState::destroyed;
    } catch (...) {
      *gave_back = false;
    }
    try {
      scratch_take<float>(1);
    } catch (const EngineFault&) {
      *take_failed = true;
    }
  }
};

TEST(ScratchPool, GivingBackAfterThreadCleanUpFreesTheBuffer) {
  bool gave_back = false;
  bool take_failed = false;
  on_fresh_thread([&] {
    // This has to come before the first use of the float pool. Thread-local objects are destroyed
    // in reverse order of construction, so with the order swapped the destructor would still find
    // the pool live.
    thread_local LateUser user;
    user.gave_back = &gave_back;
    user.take_failed = &take_failed;
    std::vector<float> touch = scratch_take<float>(1);
    scratch_give(touch);
  });
  // The flags are set during thread exit, so they can be read only after the join.
  EXPECT_TRUE(gave_back);
  EXPECT_TRUE(take_failed);
}

}  // namespace
}  // namespace pelko::engine
