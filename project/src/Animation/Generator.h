#pragma once
// Generators: the sources of an actor's local-space pose (a clip player, a blend graph, a
// generator of another plug-in), and the per-graph pool of pose buffers they fill.
//
// A generator never touches the game: what it learns about the actor arrives through
// GraphSetupInfo, and it writes its pose into a buffer of the pool the graph passes to Generate.
// Thread: every operation runs under the owning graph's mutex; a generator is never shared
// between graphs.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "Platform/FixedString.h"
#include "Rig/Math.h"
#include "Util/Guarded.h"

namespace Physics {
class RootMotionTracker;
}

namespace Animation {

struct OzzSkeleton;
class Graph;

// Receives the animation events a generator reports while it generates (the graph collects them
// for the frame). Thread: the graph's mutex.
class IAnimEventHandler {
 public:
  virtual ~IAnimEventHandler() = default;
  virtual void QueueEvent(RE::BSFixedString name, RE::BSFixedString payload) = 0;
};
namespace Face {
// The face morph state a generator writes into, shared with the game's face update (Face.h).
struct GraphStub;
using GuardedGraphStub = Util::Guarded<GraphStub>;
using GraphStubPtr = std::shared_ptr<GuardedGraphStub>;
}  // namespace Face

class PoseBufferPool;

// One buffer of a pool, addressed by index (growing the pool moves every buffer). Move-only.
// Releasing (destruction, Reset, being assigned another handle) returns the index to the pool's
// free list without allocating. A handle must be released while its pool exists.
class PoseBufferHandle {
 public:
  PoseBufferHandle() = default;
  PoseBufferHandle(PoseBufferPool* owner, int64_t bufferIndex) : pool(owner), index(bufferIndex) {}
  PoseBufferHandle(PoseBufferHandle&& other) noexcept;
  PoseBufferHandle& operator=(PoseBufferHandle&& other) noexcept;
  PoseBufferHandle(const PoseBufferHandle&) = delete;
  PoseBufferHandle& operator=(const PoseBufferHandle&) = delete;
  ~PoseBufferHandle() { Reset(); }

  // Gives the buffer back; the handle then holds none.
  void Reset() noexcept;
  bool HasBuffer() const { return index >= 0; }
  // The buffer's soaCount records, or empty without a buffer. Valid until the next Acquire on the
  // pool: take it after the last acquire of a step, never keep it across one.
  std::span<Rig::SoaTransform> Span() const;

  PoseBufferPool* pool = nullptr;
  int64_t index = -1;  // -1 = no buffer
};

// Equally sized pose buffers for one skeleton, back to back in one vector. Acquire reuses freed
// buffers last-in first-out and grows the storage only when none is free, so the storage never
// exceeds the number of buffers alive at once. Thread: the owning graph's mutex.
class PoseBufferPool {
 public:
  PoseBufferPool() = default;
  PoseBufferPool(const PoseBufferPool&) = delete;
  PoseBufferPool& operator=(const PoseBufferPool&) = delete;

  // Empties the pool (no handle may still refer to it) for buffers of `soaRecords` records, with
  // room for `reserveBuffers` of them without reallocating.
  void Reset(size_t soaRecords, size_t reserveBuffers);
  // A free buffer, or a new value-initialised one at the end of the storage (which may move every
  // other buffer). Allocates only when the storage grows.
  PoseBufferHandle Acquire();
  std::span<Rig::SoaTransform> Span(int64_t index);
  // Buffers handed out since the last Reset, free ones included.
  size_t BufferCount() const { return bufferCount_; }

  size_t soaCount = 0;              // records per buffer, (joint count + 3) / 4
  std::vector<size_t> freeIndices;  // start indices of returned buffers; capacity kept ≥ BufferCount
  std::vector<Rig::SoaTransform> storage;

 private:
  friend class PoseBufferHandle;
  void Release(int64_t index) noexcept;

  size_t bufferCount_ = 0;
};

// What a generator learns about the graph it is attached to. Pointers stay valid until the next
// OnGraphSetup (the graph calls it again whenever it rebinds the actor's 3D).
struct GraphSetupInfo {
  std::span<Rig::Float4x4> localMatrices;              // one per joint: the pose last written, local space
  const Rig::Float4x4* rootPreviousWorld = nullptr;    // root node's world matrix of the previous frame
  const Rig::Float4x4* rootWorld = nullptr;            // root node's world matrix of this frame
  PoseBufferHandle* gamePose = nullptr;                // the game's own pose of this frame (read when required)
  const OzzSkeleton* skeleton = nullptr;               // the actor's skeleton
  Physics::RootMotionTracker* rootMotion = nullptr;    // only when the generator asked for it
};

enum class GeneratorType : uint8_t { User = 0, LinearClip = 1, Procedural = 2 };

// Base of every generator. Per frame the graph calls Advance, then (when synced) SyncTo, then
// (when the pose is updated) Generate; OnGraphSetup, HasFaceAnimation and SetFaceTarget when the
// generator becomes current and whenever the actor's 3D is rebound; OnDetach when it stops being
// current; RequiresGamePose and RequiresRootMotion once, when it becomes current.
class Generator {
 public:
  Generator() = default;
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;

  // This frame's local pose in a buffer the generator owns (acquired from `pool` on first use and
  // kept for its life), skeleton joint order. `events` receives animation events, may be null.
  // The buffer stays as returned until the next Generate, OnGraphSetup or the generator's end:
  // the graph keeps the pose on screen there between frames.
  virtual std::span<Rig::SoaTransform> Generate(PoseBufferPool& pool, IAnimEventHandler* events) = 0;
  virtual bool HasFaceAnimation() const { return false; }
  // Where face morph weights go; null = nowhere. The generator locks the stub while writing and
  // shares it: the face keeps showing its weights while it fades back to the game, even once the
  // graph and the face registry have let go of the stub.
  virtual void SetFaceTarget(Face::GraphStubPtr /*stub*/) {}
  virtual void OnGraphSetup(const GraphSetupInfo& info) = 0;
  virtual void OnDetach() {}
  // Moves playback by `dt` seconds. The base adds dt × speed to localTime, without wrapping.
  virtual void Advance(float dt) { localTime += dt * speed; }
  // The file played (empty if none).
  virtual std::string_view GetSourceFile() const { return {}; }
  // The animation inside that file (empty: its first, or none).
  virtual std::string_view GetSourceAnimation() const { return {}; }
  // Aligns with the sync owner's generator; `ownerDelta` is what the owner will still advance this
  // frame (0 once it has advanced).
  virtual void SyncTo(Generator& /*owner*/, float /*ownerDelta*/, Graph* /*ownerGraph*/) {}
  virtual GeneratorType GetType() const { return GeneratorType::User; }
  virtual bool RequiresGamePose() const { return false; }
  virtual bool RequiresRootMotion() const { return false; }
  // Bytes used, for display.
  virtual size_t GetMemoryUsage() const { return sizeof(Generator); }
  virtual ~Generator() = default;

  // The time multiplier, refusing (false, unchanged) a value that is not finite: a NaN speed would
  // report a loop every frame and race a sequence through its phases.
  bool SetSpeed(float newSpeed);

  bool looped = false;      // Advance wrapped past an end this frame
  bool paused = false;      // Advance keeps the time
  float localTime = 0.f;    // playback position, ratio of the clip length (0..1)
  float invDuration = 0.f;  // 1 / clip length in seconds; 0 without a clip
  float speed = 1.f;        // time multiplier
};

}  // namespace Animation
