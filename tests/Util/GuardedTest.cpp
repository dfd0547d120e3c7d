#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <future>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Util/Guarded.h"

namespace {

// A mutex that lets a test probe, from another thread, whether it is held: try_lock never waits,
// so the answer does not depend on how the threads are scheduled.
template <class Base>
struct ProbedMutex : Base {
  ProbedMutex() { last = this; }
  inline static ProbedMutex* last = nullptr;  // the most recently constructed one
};
template <class Base>
bool FreeForAnotherThread(ProbedMutex<Base>& mutex) {
  return std::async(std::launch::async, [&mutex] {
           if (!mutex.try_lock()) return false;
           mutex.unlock();
           return true;
         }).get();
}
TEST(Guarded, HandlesSerialiseEveryAccess) {
  Util::Guarded<std::vector<int>> values(std::in_place, 3, 7);
  EXPECT_EQ(*values.Lock(), (std::vector<int>{7, 7, 7}));

  // Unguarded push_backs from four threads lose elements or corrupt the vector.
  constexpr int kThreads = 4, kPerThread = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&values, t] {
      for (int i = 0; i < kPerThread; ++i) values.Lock()->push_back(t);
    });
  for (std::thread& t : threads) t.join();
  const auto handle = std::as_const(values).Lock();
  ASSERT_EQ(handle->size(), 3u + kThreads * kPerThread);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(std::count(handle->begin(), handle->end(), t), kPerThread);
}

TEST(Guarded, AHandleHoldsTheLockUntilItGoes) {
  Util::Guarded<int, ProbedMutex<std::mutex>> value;
  ProbedMutex<std::mutex>& mutex = *ProbedMutex<std::mutex>::last;
  std::atomic<bool> otherGotIt{false};
  std::thread other;
  {
    auto handle = value.Lock();
    *handle = 1;
    EXPECT_FALSE(FreeForAnotherThread(mutex));
    other = std::thread([&] {
      *value.Lock() += 10;
      otherGotIt = true;
    });
    EXPECT_FALSE(FreeForAnotherThread(mutex));
    *handle = 2;
    const auto moved = std::move(handle);  // the lock travels with the handle
    EXPECT_FALSE(FreeForAnotherThread(mutex));
  }
  other.join();
  EXPECT_TRUE(otherGotIt.load());
  EXPECT_EQ(*value.Lock(), 12);
  EXPECT_TRUE(FreeForAnotherThread(mutex));
  {
    const auto handle = std::as_const(value).Lock();
    EXPECT_FALSE(FreeForAnotherThread(mutex));
  }
  EXPECT_TRUE(FreeForAnotherThread(mutex));
}

TEST(Guarded, SharedHandlesCoexistAndExcludeWriters) {
  Util::Guarded<int, ProbedMutex<std::shared_mutex>> value(std::in_place, 5);
  ProbedMutex<std::shared_mutex>& mutex = *ProbedMutex<std::shared_mutex>::last;
  std::atomic<bool> writerDone{false};
  std::thread writer;
  {
    const auto reader = value.LockShared();
    // A second reader gets in while the first holds its handle (a hang here would mean the
    // shared handle is exclusive; the timeout turns it into a failure).
    auto secondReader = std::async(std::launch::async, [&] { return *value.LockShared(); });
    ASSERT_EQ(secondReader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(secondReader.get(), 5);

    EXPECT_FALSE(FreeForAnotherThread(mutex));
    writer = std::thread([&] {
      *value.Lock() = 6;
      writerDone = true;
    });
    // No writer comes in while a reader holds its handle.
    EXPECT_FALSE(FreeForAnotherThread(mutex));
    EXPECT_FALSE(writerDone.load());
    EXPECT_EQ(*reader, 5);
  }
  writer.join();
  EXPECT_TRUE(writerDone.load());
  EXPECT_TRUE(FreeForAnotherThread(mutex));
  EXPECT_EQ(*value.LockShared(), 6);
}

}  // namespace
