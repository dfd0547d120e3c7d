#pragma once
// Counts heap allocations made by the current thread, through a replaced global operator new.
// Linking this file into a test binary replaces the allocator for the whole binary.

#include <cstddef>

namespace test {

// Allocations made by the calling thread since it started.
size_t ThreadAllocationCount();

// Allocations made by the calling thread during the scope's life.
class AllocationScope {
 public:
  AllocationScope() : start_(ThreadAllocationCount()) {}
  size_t Count() const { return ThreadAllocationCount() - start_; }

 private:
  size_t start_;
};

// The calling thread's allocations after the first `allowed` ones throw std::bad_alloc during the
// scope's life, to reach the paths that handle a failed allocation.
class FailingAllocationScope {
 public:
  explicit FailingAllocationScope(size_t allowed);
  ~FailingAllocationScope();
  FailingAllocationScope(const FailingAllocationScope&) = delete;
  FailingAllocationScope& operator=(const FailingAllocationScope&) = delete;

 private:
  size_t previous_;
};

}  // namespace test
