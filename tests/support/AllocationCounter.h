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

}  // namespace test
