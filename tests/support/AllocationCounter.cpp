/*
 * Replaces the global allocation operators with ones built on malloc and aligned_alloc that keep a
 * count for each thread. The scopes in the header read that count, and the failing scope also sets
 * the count at which the throwing forms start to throw. Both values are thread-local, so a scope
 * on one thread does not affect allocations on another. Memory from each form here can go to
 * std::free, which is why the deletes are all alike.
 */
#include "support/AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace {
thread_local size_t gAllocations = 0;
// The largest size_t serves as "no limit", as a count does not reach it in practice.
thread_local size_t gFailFrom = static_cast<size_t>(-1);  // the count at which allocations fail

// The limit is tested before the count rises, so a refused request is not counted and later ones
// keep failing until the scope ends.
void* Allocate(std::size_t size) {
  if (gAllocations >= gFailFrom) throw std::bad_alloc();
  ++gAllocations;
  // malloc(0) may return null, which would look like exhaustion, so an empty request asks for one
  // byte.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* AllocateAligned(std::size_t size, std::align_val_t align) {
  if (gAllocations >= gFailFrom) throw std::bad_alloc();
  ++gAllocations;
  const std::size_t a = static_cast<std::size_t>(align);
  // The size is rounded up to a multiple of the alignment, as aligned_alloc may demand: 20 bytes
  // at alignment 16 become 32.
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
}  // namespace

namespace test {
size_t ThreadAllocationCount() { return gAllocations; }

// With 10 allocations counted and 2 allowed, the limit is 12: two more succeed and the third
// throws. Keeping the earlier limit lets scopes nest, provided they end in reverse order.
FailingAllocationScope::FailingAllocationScope(size_t allowed) : previous_(gFailFrom) { gFailFrom = gAllocations + allowed; }
FailingAllocationScope::~FailingAllocationScope() { gFailFrom = previous_; }
}  // namespace test

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, std::align_val_t align) { return AllocateAligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return AllocateAligned(size, align); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
// The nothrow forms too: a library that allocates with them must be freed by our deletes.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++gAllocations;
  return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  ++gAllocations;
  return std::malloc(size ? size : 1);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  ++gAllocations;
  const std::size_t a = static_cast<std::size_t>(align);
  return std::aligned_alloc(a, (size + a - 1) / a * a);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  ++gAllocations;
  const std::size_t a = static_cast<std::size_t>(align);
  return std::aligned_alloc(a, (size + a - 1) / a * a);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
