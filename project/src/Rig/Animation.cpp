#include "Rig/Animation.h"

#include <atomic>
#include <new>

namespace Rig {

namespace {
// Starts at 1 so that 0 can mean "bound to nothing" in a sampling context.
std::atomic<uint64_t> gNextSerial{1};
}  // namespace

Animation::Animation() : serial_(gNextSerial.fetch_add(1, std::memory_order_relaxed)) {}

Animation::~Animation() = default;

void Animation::BlobDeleter::operator()(std::byte* p) const { ::operator delete(p, std::align_val_t{16}); }

size_t Animation::Size() const {
  // A name too long for the string's own buffer holds heap storage of its own.
  const size_t nameHeap = name_.capacity() > std::string().capacity() ? name_.capacity() + 1 : 0;
  return sizeof(Animation) + blobBytes_ + nameHeap;
}

}  // namespace Rig
