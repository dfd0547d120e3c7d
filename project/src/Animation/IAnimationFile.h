#pragma once
// Loaded animation files and the sampling interface of clips.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "Animation/FileID.h"
#include "Rig/Math.h"

namespace Animation {

// Face morph channels of the game, in the order of its channel table (the names live in the
// platform layer). Clip face tracks and face weight buffers use this order.
inline constexpr size_t kFaceMorphCount = 104;

class Generator;
class IAnimEventHandler;

// Base of every loaded file (clip or blend graph). Owned through shared pointers only and
// immutable once published by the file manager; `loadTime` and `id` are set by the loader before
// that. Thread: any, read-only.
//
// Destruction, on whichever thread drops the last reference, tells the file manager first, which
// drops the cache entry and announces the unload. That call happens in this base's destructor:
// it needs only the address (the entry holds the key), and from the moment the last reference
// went the cache can no longer hand the file out (its weak pointer has expired), so nothing can
// observe the derived members being gone already. Concrete files need nothing in their own
// destructors for it.
class IAnimationFile : public std::enable_shared_from_this<IAnimationFile> {
 public:
  IAnimationFile(const IAnimationFile&) = delete;
  IAnimationFile& operator=(const IAnimationFile&) = delete;

  // A new generator that plays this file and shares it (a clip makes a LinearClipGenerator, a
  // blend graph its procedural generator). The file must be owned by a shared pointer: otherwise
  // std::bad_weak_ptr is thrown. Thread: any.
  virtual std::unique_ptr<Generator> CreateGenerator() = 0;
  // Bytes of what the file holds in memory (the object itself excluded).
  virtual uint64_t GetMemoryUsage() const = 0;
  virtual ~IAnimationFile();

  float loadTime = -1.f;  // milliseconds from the start of the load to the complete file; -1 = unset
  AnimID id;

 protected:
  IAnimationFile() = default;
};

// Per-user sampling state of a clip; created by IBasicAnimation::CreateContext. Thread: one user
// at a time.
class IBasicAnimationContext {
 public:
  virtual ~IBasicAnimationContext() = default;
  virtual uint64_t GetMemoryUsage() const = 0;
};

// A clip: a skeletal pose and face morph weights for a point of the clip, given as a ratio
// (0 = start, 1 = end). Thread: any number of threads at once, each with its own context.
class IBasicAnimation : public IAnimationFile {
 public:
  // Local-space pose in skeleton joint order at `ratio` (clamped to [0, 1]). Writes
  // min(output.size(), the clip's SoA groups) records; leaves `output` untouched when there is no
  // skeletal animation, `context` is null or not one of this kind's contexts, `output` is empty,
  // or the context holds fewer groups than the clip.
  virtual void SampleAnimation(float ratio, std::span<Rig::SoaTransform> output,
                               IBasicAnimationContext* context) const = 0;
  // Face morph weights at `ratio` (clamped to [0, 1]) into the first min(output.size(),
  // kFaceMorphCount) elements of `output`; untouched without face animation.
  virtual void SampleFaceAnimation(float ratio, std::span<float> output) const = 0;
  // The interval just played (`ratio` reached, `advancedRatio` played this frame) for a clip
  // with events to report to `handler`.
  virtual void ProcessEvents(float ratio, float advancedRatio, IAnimEventHandler* handler) const = 0;
  virtual bool HasSkeletalAnimation() const = 0;
  virtual bool HasFaceAnimation() const = 0;
  virtual float GetDuration() const = 0;  // seconds
  // Null when the clip cannot be sampled with a context (no skeletal animation).
  virtual std::unique_ptr<IBasicAnimationContext> CreateContext() const = 0;
};

}  // namespace Animation
