#pragma once
// The clip player: one sampled animation played in a loop, at a speed, in both directions.

#include <memory>
#include <utility>

#include "Animation/Generator.h"
#include "Animation/IAnimationFile.h"

namespace Animation {

// Owns its sampling context and, from the first Generate on, one pool buffer; shares the clip.
// Per frame it allocates nothing. Thread: as Generator (the owning graph's mutex); it takes the
// face stub's mutex itself while writing face weights.
class LinearClipGenerator final : public Generator {
 public:
  // Keeps `clip` (not null), creates its sampling context and takes invDuration = 1 / duration
  // (0 for a clip whose duration is 0 or not a positive finite number: it then never moves from
  // its first frame).
  explicit LinearClipGenerator(std::shared_ptr<IBasicAnimation> clip);

  // Samples the clip at localTime into the generator's buffer (acquired from `pool` on the first
  // call); writes face weights into the face target when the clip has face animation; hands the
  // interval played to the clip's events.
  std::span<Rig::SoaTransform> Generate(PoseBufferPool& pool, IAnimEventHandler* events) override;
  bool HasFaceAnimation() const override { return animation->HasFaceAnimation(); }
  void SetFaceTarget(Face::GraphStubPtr stub) override { faceTarget = std::move(stub); }
  void OnGraphSetup(const GraphSetupInfo& info) override { skeleton = info.skeleton; }
  // Unless paused: localTime += dt × speed / duration, wrapped into [0, 1) in both directions;
  // `looped` tells whether it wrapped. Paused: lastDelta = 0, localTime and looped kept.
  void Advance(float dt) override;
  // The clip file's path (empty for a clip without identity).
  std::string_view GetSourceFile() const override { return animation->id.file; }
  std::string_view GetSourceAnimation() const override { return animation->id.id; }
  // Only a clip owner is followed, by ratio: localTime = ownerDelta × invDuration + the owner's
  // localTime, not wrapped here (the next Advance wraps).
  void SyncTo(Generator& owner, float ownerDelta, Graph* ownerGraph) override;
  GeneratorType GetType() const override { return GeneratorType::LinearClip; }
  size_t GetMemoryUsage() const override;

  PoseBufferHandle output;
  std::unique_ptr<IBasicAnimationContext> context;
  std::shared_ptr<IBasicAnimation> animation;
  Face::GraphStubPtr faceTarget;
  float lastDelta = 0.f;  // ratio advanced by the last Advance
  const OzzSkeleton* skeleton = nullptr;
};

}  // namespace Animation
