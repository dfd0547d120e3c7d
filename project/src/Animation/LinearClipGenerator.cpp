#include "Animation/LinearClipGenerator.h"

#include <cmath>
#include <utility>

#include "Animation/Face.h"

namespace Animation {

LinearClipGenerator::LinearClipGenerator(std::shared_ptr<IBasicAnimation> clip) : animation(std::move(clip)) {
  context = animation->CreateContext();
  const float duration = animation->GetDuration();
  // Anything but a positive finite length (a face-only file can report garbage) never moves.
  if (duration > 0.f && std::isfinite(duration)) invDuration = 1.f / duration;
}

void LinearClipGenerator::Advance(float dt) {
  if (paused) {
    lastDelta = 0.f;
    return;
  }
  const float d = dt * speed * invDuration;
  // A finite speed times a long frame can still overflow; the clip then holds where it is, as if
  // paused, rather than turning its time into NaN.
  if (!std::isfinite(d)) {
    lastDelta = 0.f;
    return;
  }
  const float t = localTime + d;
  const float whole = std::floor(t);
  localTime = t - whole;
  looped = whole != 0.f;
  lastDelta = d;
}

std::span<Rig::SoaTransform> LinearClipGenerator::Generate(PoseBufferPool& pool, IAnimEventHandler* events) {
  if (!output.HasBuffer()) output = pool.Acquire();
  const std::span<Rig::SoaTransform> pose = output.Span();
  animation->SampleAnimation(localTime, pose, context.get());
  if (faceTarget != nullptr && animation->HasFaceAnimation()) {
    auto stub = faceTarget->Lock();
    animation->SampleFaceAnimation(localTime, stub->morphWeights);
  }
  animation->ProcessEvents(localTime, lastDelta, events);
  return pose;
}

void LinearClipGenerator::SyncTo(Generator& owner, float ownerDelta, Graph* /*ownerGraph*/) {
  if (owner.GetType() != GeneratorType::LinearClip) return;
  const float synced = ownerDelta * invDuration + owner.localTime;
  if (std::isfinite(synced)) localTime = synced;
}

size_t LinearClipGenerator::GetMemoryUsage() const {
  return sizeof(*this) + (context ? context->GetMemoryUsage() : 0);
}

}  // namespace Animation
