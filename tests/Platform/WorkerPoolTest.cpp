#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>

#include "Platform/WorkerPool.h"

namespace {

// How often each index ran.
struct Tally {
  explicit Tally(std::size_t size) : runs(new std::atomic<int>[size]), count(size) {
    for (std::size_t i = 0; i < count; ++i) runs[i] = 0;
  }
  static void Run(void* context, std::size_t index) {
    auto& tally = *static_cast<Tally*>(context);
    ASSERT_LT(index, tally.count);
    tally.runs[index].fetch_add(1, std::memory_order_relaxed);
  }
  std::unique_ptr<std::atomic<int>[]> runs;
  std::size_t count;
};

// Counts around the chunk boundaries (fewer jobs than threads, one chunk per thread, uneven
// tails), for pools from the caller alone to more threads than the machine may have.
TEST(WorkerPool, EveryIndexRunsExactlyOnceForEveryCountAndPoolSize) {
  for (unsigned threads : {0u, 1u, 2u, 3u, 4u, 8u}) {
    Game::WorkerPool pool(threads);
    EXPECT_EQ(pool.ThreadCount(), threads > 1 ? threads : 1u);
    for (std::size_t count : {0u, 1u, 2u, 3u, 7u, 31u, 32u, 33u, 63u, 64u, 65u, 1000u, 4099u}) {
      Tally tally(count);
      pool.ParallelFor(count, &Tally::Run, &tally);
      for (std::size_t i = 0; i < count; ++i)
        ASSERT_EQ(tally.runs[i].load(), 1) << "threads " << threads << ", count " << count << ", index " << i;
    }
  }
}

// Calls back to back, each too short for every worker to wake inside it: a worker waking late
// must neither run an index of a call that returned nor take one from the next call.
TEST(WorkerPool, BackToBackShortCallsLoseAndRepeatNothing) {
  Game::WorkerPool pool(4);
  for (int call = 0; call < 2000; ++call) {
    const std::size_t count = 2 + static_cast<std::size_t>(call % 5);
    Tally tally(count);
    pool.ParallelFor(count, &Tally::Run, &tally);
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(tally.runs[i].load(), 1) << "call " << call << ", index " << i;
  }
}

}  // namespace
