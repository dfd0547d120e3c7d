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
  Util::Guarded<int> value;
  std::atomic<bool> otherGotIt{false};
  std::thread other;
  {
    auto handle = value.Lock();
    *handle = 1;
    other = std::thread([&] {
      *value.Lock() += 10;
      otherGotIt = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(otherGotIt.load());
    *handle = 2;
  }
  other.join();
  EXPECT_TRUE(otherGotIt.load());
  EXPECT_EQ(*value.Lock(), 12);
}

TEST(Guarded, SharedHandlesCoexistAndExcludeWriters) {
  Util::Guarded<int, std::shared_mutex> value(std::in_place, 5);
  std::atomic<bool> writerDone{false};
  std::thread writer;
  {
    const auto reader = value.LockShared();
    // A second reader gets in while the first holds its handle (a hang here would mean the
    // shared handle is exclusive; the timeout turns it into a failure).
    auto secondReader = std::async(std::launch::async, [&] { return *value.LockShared(); });
    ASSERT_EQ(secondReader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(secondReader.get(), 5);

    writer = std::thread([&] {
      *value.Lock() = 6;
      writerDone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(writerDone.load());
    EXPECT_EQ(*reader, 5);
  }
  writer.join();
  EXPECT_EQ(*value.LockShared(), 6);
}

}  // namespace
