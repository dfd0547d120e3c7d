/*
 * Hands out fixed-size pose buffers from one growing vector and takes them back through a free
 * list. A handle carries its pool and a start record rather than an address, so it survives
 * reallocation, and its span is worked out afresh on each request. Dropping or overwriting a
 * handle feeds the index to the next acquire.
 */
#include "Animation/Generator.h"

#include <cmath>
#include <utility>

namespace Animation {

// The source is emptied so that its destructor releases nothing; a second release would let two
// later handles share one buffer.
PoseBufferHandle::PoseBufferHandle(PoseBufferHandle&& other) noexcept
    : pool(std::exchange(other.pool, nullptr)), index(std::exchange(other.index, -1)) {}

PoseBufferHandle& PoseBufferHandle::operator=(PoseBufferHandle&& other) noexcept {
  if (this != &other) {
    Reset();
    pool = std::exchange(other.pool, nullptr);
    index = std::exchange(other.index, -1);
  }
  return *this;
}

void PoseBufferHandle::Reset() noexcept {
  if (pool != nullptr && index >= 0) pool->Release(index);
  pool = nullptr;
  index = -1;
}

std::span<Rig::SoaTransform> PoseBufferHandle::Span() const {
  if (pool == nullptr || index < 0) return {};
  return pool->Span(index);
}

void PoseBufferPool::Reset(size_t soaRecords, size_t reserveBuffers) {
  soaCount = soaRecords;
  freeIndices.clear();
  freeIndices.reserve(reserveBuffers);
  storage.clear();
  storage.reserve(soaRecords * reserveBuffers);
  bufferCount_ = 0;
}

PoseBufferHandle PoseBufferPool::Acquire() {
  if (!freeIndices.empty()) {
    // A reused buffer still holds the pose last written to it.
    const size_t index = freeIndices.back();
    freeIndices.pop_back();
    return PoseBufferHandle(this, static_cast<int64_t>(index));
  }
  // Counted in records, not buffers: with soaCount 25, the third buffer starts at 50.
  const size_t index = storage.size();
  storage.resize(index + soaCount);
  ++bufferCount_;
  // Every buffer may come back at once: keep room for all, so that releasing never allocates.
  if (freeIndices.capacity() < bufferCount_) freeIndices.reserve(2 * bufferCount_);
  return PoseBufferHandle(this, static_cast<int64_t>(index));
}

std::span<Rig::SoaTransform> PoseBufferPool::Span(int64_t index) {
  if (index < 0) return {};
  return {storage.data() + index, soaCount};
}

void PoseBufferPool::Release(int64_t index) noexcept { freeIndices.push_back(static_cast<size_t>(index)); }

bool Generator::SetSpeed(float newSpeed) {
  if (!std::isfinite(newSpeed)) return false;
  speed = newSpeed;
  return true;
}

}  // namespace Animation
