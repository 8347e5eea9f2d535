#include "pelko/engine/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <thread>
#include <vector>

namespace pelko::engine {
namespace {

// Waits for the workers to reach the last stage of their wait. This polls a condition; it does
// not sleep for the length of the spin and yield stages.
void wait_until_parked(const WorkerPool& pool) {
  while (pool.parked_count() < pool.worker_count()) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Runs one job of `count` tasks and checks that each task number ran exactly once.
void expect_each_task_once(WorkerPool& pool, std::size_t count) {
  std::vector<std::atomic<int>> runs(count);
  pool_run(
      pool, [&](std::size_t task) { runs.at(task).fetch_add(1); }, count);
  for (std::size_t task = 0; task < count; ++task) {
    ASSERT_EQ(runs[task].load(), 1) << "task " << task << " of " << count;
  }
}

struct RunCase {
  std::size_t threads;
  std::size_t workers;
  std::size_t tasks;
};

TEST(WorkerPool, RunsEveryTaskExactlyOnce) {
  const RunCase cases[] = {
      {0, 0, 0}, {0, 0, 3}, {1, 0, 0}, {1, 0, 1}, {1, 0, 9},  {4, 3, 0},   {4, 3, 1},
      {4, 3, 2}, {4, 3, 3}, {4, 3, 4}, {4, 3, 7}, {2, 1, 50}, {8, 7, 200}, {4, 3, 20'000},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.tasks << " tasks");
    WorkerPool pool = pool_new(c.threads);
    EXPECT_EQ(pool.worker_count(), c.workers);
    expect_each_task_once(pool, c.tasks);
    expect_each_task_once(pool, c.tasks);
  }
}

TEST(WorkerPool, WithoutWorkersRunsTasksInOrderOnTheCaller) {
  WorkerPool pool = pool_new(1);
  std::vector<std::size_t> order;
  const std::thread::id caller = std::this_thread::get_id();
  bool all_on_caller = true;
  pool_run(
      pool,
      [&](std::size_t task) {
        order.push_back(task);
        all_on_caller = all_on_caller && std::this_thread::get_id() == caller;
      },
      5);
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(all_on_caller);
  EXPECT_EQ(WorkerPool().worker_count(), 0u);
}

// Each task writes its own slot from the data it reaches through the job's context.
std::vector<double> compute_with(std::size_t threads) {
  WorkerPool pool = pool_new(threads);
  std::vector<double> input(4096);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(static_cast<double>(i));
  std::vector<double> output(input.size() / 16);
  for (int round = 0; round < 3; ++round) {
    pool_run(
        pool,
        [&](std::size_t task) {
          double sum = output[task];
          for (std::size_t i = task * 16; i < task * 16 + 16; ++i) sum = sum * 0.5 + input[i];
          output[task] = sum;
        },
        output.size());
  }
  return output;
}

TEST(WorkerPool, ResultsDoNotDependOnTheWorkerCount) {
  const std::vector<double> inline_result = compute_with(1);
  for (std::size_t threads : {2, 3, 4, 8}) {
    EXPECT_EQ(compute_with(threads), inline_result) << threads << " threads";
  }
}

TEST(WorkerPool, BackToBackJobsEachRunTheirOwnTasks) {
  WorkerPool pool = pool_new(4);
  constexpr std::size_t kMaxTasks = 9;
  std::vector<int> seen(kMaxTasks, -1);
  for (int job = 0; job < 3000; ++job) {
    const std::size_t count = static_cast<std::size_t>(job) % (kMaxTasks + 1);
    // Plain writes: the job's end must order them before the reads below.
    pool_run(
        pool, [&seen, job](std::size_t task) { seen[task] = job; }, count);
    for (std::size_t task = 0; task < kMaxTasks; ++task) {
      if (task < count) {
        ASSERT_EQ(seen[task], job) << "task " << task;
      } else {
        ASSERT_NE(seen[task], job) << "task " << task;
      }
    }
  }
}

// Tasks that wait for one another finish only when every worker takes part in the job.
void run_rendezvous(WorkerPool& pool) {
  const std::size_t participants = pool.worker_count() + 1;
  std::atomic<std::size_t> arrived{0};
  std::vector<std::thread::id> ran_on(participants);
  pool_run(
      pool,
      [&](std::size_t task) {
        ran_on[task] = std::this_thread::get_id();
        arrived.fetch_add(1);
        while (arrived.load() < participants) std::this_thread::yield();
      },
      participants);
  for (std::size_t a = 0; a < participants; ++a) {
    for (std::size_t b = a + 1; b < participants; ++b) EXPECT_NE(ran_on[a], ran_on[b]);
  }
}

TEST(WorkerPool, ParkedWorkersWakeForAJob) {
  WorkerPool pool = pool_new(4);
  for (int round = 0; round < 3; ++round) {
    wait_until_parked(pool);
    run_rendezvous(pool);
    wait_until_parked(pool);
    expect_each_task_once(pool, 100);
  }
}

TEST(WorkerPool, ShutsDownCleanly) {
  { WorkerPool unused = pool_new(4); }
  {
    WorkerPool parked = pool_new(4);
    expect_each_task_once(parked, 10);
    wait_until_parked(parked);
  }
  for (int round = 0; round < 20; ++round) {
    WorkerPool busy = pool_new(4);
    expect_each_task_once(busy, 10);
  }
  WorkerPool replaced = pool_new(3);
  replaced = pool_new(2);
  EXPECT_EQ(replaced.worker_count(), 1u);
  expect_each_task_once(replaced, 10);
}

TEST(WorkerPool, RethrowsAWorkersException) {
  WorkerPool pool = pool_new(4);
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> worker_ran{false};
  // A task on the caller waits until a worker has thrown, so the exception comes from a worker.
  auto job = [&](std::size_t) {
    if (std::this_thread::get_id() == caller) {
      while (!worker_ran.load()) std::this_thread::yield();
      return;
    }
    worker_ran.store(true);
    throw std::runtime_error("worker task failed");
  };
  EXPECT_THROW(
      {
        try {
          pool_run(pool, job, 2);
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "worker task failed");
          throw;
        }
      },
      std::runtime_error);
  expect_each_task_once(pool, 50);
}

TEST(WorkerPool, RethrowsOnlyOnceEveryWorkerHasLeftTheJob) {
  WorkerPool pool = pool_new(4);
  std::atomic<int> arrivals{0};
  std::atomic<bool> first_entered{false};
  std::atomic<bool> second_throwing{false};
  bool first_finished = false;  // plain: pool_run must order its write before the read below
  // The first task to start holds its thread until the second has thrown, then works on; the
  // second runs on another thread, since the first one's is held.
  auto job = [&](std::size_t) {
    if (arrivals.fetch_add(1) == 0) {
      first_entered.store(true);
      while (!second_throwing.load()) std::this_thread::yield();
      for (int i = 0; i < 1000; ++i) std::this_thread::yield();
      first_finished = true;
      return;
    }
    while (!first_entered.load()) std::this_thread::yield();
    second_throwing.store(true);
    throw std::logic_error("second task failed");
  };
  for (int round = 0; round < 10; ++round) {
    arrivals = 0;
    first_entered = false;
    second_throwing = false;
    first_finished = false;
    EXPECT_THROW(pool_run(pool, job, 2), std::logic_error);
    EXPECT_TRUE(first_finished);
  }
  expect_each_task_once(pool, 50);
}

TEST(WorkerPool, KeepsOneOfManyExceptionsAndStaysUsable) {
  for (std::size_t threads : {1, 4}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    WorkerPool pool = pool_new(threads);
    for (int round = 0; round < 20; ++round) {
      std::size_t thrown = 0;
      try {
        pool_run(
            pool, [](std::size_t task) { throw task; }, 1000);
        ADD_FAILURE() << "no exception";
      } catch (std::size_t task) {
        thrown = task;
      }
      EXPECT_LT(thrown, 1000u);
      expect_each_task_once(pool, 100);
    }
  }
}

}  // namespace
}  // namespace pelko::engine
