// The worker pool's costs: dispatching a job while the workers are still spinning, dispatching
// one after they have gone to the yield or park stage, and what parked workers burn while idle.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "pelko/engine/pool.hpp"

namespace {

using pelko::engine::pool_new;
using pelko::engine::pool_run;
using pelko::engine::WorkerPool;

double cpu_seconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void wait_until_parked(const WorkerPool& pool) {
  while (pool.parked_count() < pool.worker_count()) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// An empty job, published back to back: epoch, wake tokens and the wait for every worker.
void BM_PoolRunEmpty(benchmark::State& state) {
  WorkerPool pool = pool_new(static_cast<std::size_t>(state.range(0)));
  auto empty = [](std::size_t) {};
  for (auto _ : state) pool_run(pool, empty, 0);
}
BENCHMARK(BM_PoolRunEmpty)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4);

// 64 tiny tasks, each touching its own cache line, published back to back.
void BM_PoolRunTinyTasks(benchmark::State& state) {
  WorkerPool pool = pool_new(static_cast<std::size_t>(state.range(0)));
  struct alignas(64) Line {
    float value = 0;
  };
  std::array<Line, 64> lines{};
  auto tiny = [&lines](std::size_t task) { lines[task].value += 1.0f; };
  for (auto _ : state) {
    pool_run(pool, tiny, lines.size());
    benchmark::DoNotOptimize(lines.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
}
BENCHMARK(BM_PoolRunTinyTasks)->ArgName("threads")->Arg(1)->Arg(4);

// One empty job after the workers have waited `gap_us`: at 50 us they are still spinning, at
// 1000 us most are yielding or parked, at 5000 us all are parked and are woken through the kernel.
// Wake-ups on a busy machine have a long tail, so the median and the 99th percentile are reported
// beside the mean.
void BM_PoolRunAfterGap(benchmark::State& state) {
  WorkerPool pool = pool_new(4);
  const auto gap = std::chrono::microseconds(state.range(0));
  auto empty = [](std::size_t) {};
  std::vector<double> samples;
  for (auto _ : state) {
    pool_run(pool, empty, 0);
    std::this_thread::sleep_for(gap);
    const auto start = std::chrono::steady_clock::now();
    pool_run(pool, empty, 0);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1e6);
  }
  std::sort(samples.begin(), samples.end());
  state.counters["p50_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[samples.size() * 99 / 100];
}
BENCHMARK(BM_PoolRunAfterGap)
    ->ArgName("gap_us")
    ->Arg(50)
    ->Arg(1000)
    ->Arg(5000)
    ->Iterations(400)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// CPU time that 3 parked workers use per second of wall time, as a percentage of one core: the
// process's CPU clock minus this (sleeping) thread's.
void BM_ParkedWorkersIdleCpu(benchmark::State& state) {
  WorkerPool pool = pool_new(4);
  pool_run(
      pool, [](std::size_t) {}, 0);
  wait_until_parked(pool);
  double workers_cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    const double process0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double self0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    workers_cpu += (cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process0) -
                   (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - self0);
  }
  state.counters["cpu_pct_of_one_core"] = 100.0 * workers_cpu / wall;
}
BENCHMARK(BM_ParkedWorkersIdleCpu)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
