/*
 * Exercises the queue that carries work to the main thread, through the free functions in Host and
 * the frames of a SmallWorld. A post only stores the callable; RunFrame, Shutdown or a direct
 * RunMainThreadTasks call runs what is stored. The queue takes posts only while a world exists
 * that has not shut down, so each test builds its world first.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "Platform/Tasks.h"
#include "SmallWorld.h"

namespace {

TEST(MainThreadTasks, RunInPostingOrderAndPostsDuringTheDrainWaitForTheNextFrame) {
  test::SmallWorld w;
  std::vector<int> ran;
  Host::PostMainThreadTask([&] { ran.push_back(1); });
  Host::PostMainThreadTask([&] {
    ran.push_back(2);
    Host::PostMainThreadTask([&] { ran.push_back(4); });  // posted while draining
  });
  Host::PostMainThreadTask([&] { ran.push_back(3); });
  EXPECT_TRUE(ran.empty());  // never inline

  w.world.RunFrame(1.f / 60);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(Host::PendingMainThreadTasks(), 1u);
  w.world.RunFrame(1.f / 60);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
}

TEST(MainThreadTasks, PostsFromOtherThreadsAllRunOnceInEachThreadsOrder) {
  test::SmallWorld w;
  constexpr int kThreads = 4, kPosts = 500;
  // Tasks of different threads may interleave, so each thread has its own list and only the order
  // within it is compared. The lists need no lock, because the tasks run in the drain below, on
  // this thread.
  std::vector<std::vector<int>> ranPerThread(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&ranPerThread, t] {
      for (int i = 0; i < kPosts; ++i) Host::PostMainThreadTask([&ranPerThread, t, i] { ranPerThread[t].push_back(i); });
    });
  for (std::thread& t : threads) t.join();
  // Joining first makes the total exact: 4 threads times 500 posts is 2000.
  EXPECT_EQ(Host::RunMainThreadTasks(), static_cast<std::size_t>(kThreads * kPosts));
  std::vector<int> expected(kPosts);
  for (int i = 0; i < kPosts; ++i) expected[i] = i;
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(ranPerThread[t], expected) << t;
}

TEST(MainThreadTasks, ShutdownDrainsOnceThenDropsLaterPosts) {
  auto w = std::make_unique<test::SmallWorld>();
  int ran = 0;
  Host::PostMainThreadTask([&] {
    ++ran;
    Host::PostMainThreadTask([&] { ran += 100; });  // lands after the final drain: dropped
  });
  // Runs the outer task, which makes ran 1; had the inner one run too, it would be 101.
  w->world.Shutdown();
  EXPECT_EQ(ran, 1);

  auto held = std::make_shared<int>(0);
  Host::PostMainThreadTask([held, &ran] { ++ran; });
  EXPECT_EQ(held.use_count(), 1);  // the dropped task is gone at once, with what it held
  EXPECT_EQ(Host::PendingMainThreadTasks(), 0u);
  EXPECT_EQ(Host::RunMainThreadTasks(), 0u);
  EXPECT_EQ(ran, 1);

  // Without any world there is no main thread either.
  w.reset();
  Host::PostMainThreadTask([&] { ++ran; });
  EXPECT_EQ(Host::PendingMainThreadTasks(), 0u);
  // A new session starts with an open, empty queue.
  test::SmallWorld next;
  Host::PostMainThreadTask([&] { ran = 7; });
  next.world.RunFrame(0.f);
  EXPECT_EQ(ran, 7);
}

TEST(MainThreadTasks, AThrowingTaskDoesNotStopTheOthers) {
  test::SmallWorld w;
  int ran = 0;
  // Throws an int, so a handler for std::exception alone would not catch it.
  Host::PostMainThreadTask([] { throw 1; });
  Host::PostMainThreadTask([&] { ++ran; });
  w.world.RunFrame(0.f);
  EXPECT_EQ(ran, 1);
}

}  // namespace
