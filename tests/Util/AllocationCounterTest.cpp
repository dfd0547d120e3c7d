#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "support/AllocationCounter.h"

namespace {

// Where allocated addresses escape, so the compiler cannot drop a new/delete pair.
void* volatile gSink = nullptr;

struct alignas(64) Wide {
  float lanes[16];
};

// The counter behind every "allocates nothing" test: it must see each form of allocation made by
// the calling thread, and none made by another thread.
TEST(AllocationCounter, CountsEveryFormOfNewOnTheCallingThreadOnly) {
  test::AllocationScope scope;
  EXPECT_EQ(scope.Count(), 0u);

  auto single = std::make_unique<int>(1);
  gSink = single.get();
  EXPECT_EQ(scope.Count(), 1u);
  auto array = std::make_unique<int[]>(8);
  gSink = array.get();
  EXPECT_EQ(scope.Count(), 2u);
  auto wide = std::make_unique<Wide>();  // over-aligned: the aligned form
  gSink = wide.get();
  EXPECT_EQ(scope.Count(), 3u);
  int* quiet = new (std::nothrow) int(3);
  gSink = quiet;
  delete quiet;
  EXPECT_EQ(scope.Count(), 4u);
  std::vector<float> grown;
  grown.reserve(100);
  gSink = grown.data();
  EXPECT_EQ(scope.Count(), 5u);
  std::string text(200, 'x');
  gSink = text.data();
  EXPECT_EQ(scope.Count(), 6u);
  single.reset();  // freeing is not allocating
  EXPECT_EQ(scope.Count(), 6u);

  // Another thread counts for itself.
  std::size_t counted = 0;
  const std::size_t before = scope.Count();
  std::thread other([&counted] {
    test::AllocationScope own;
    for (int i = 0; i < 1000; ++i) {
      auto p = std::make_unique<int>(i);
      gSink = p.get();
    }
    counted = own.Count();
  });
  other.join();
  EXPECT_EQ(counted, 1000u);
  // Starting a thread may allocate its state here, but not the other thread's thousand.
  EXPECT_LT(scope.Count() - before, 10u);
}

}  // namespace
