#include "Animation/OzzAnimation.h"

#include <algorithm>
#include <cmath>
#include <typeinfo>

#include "Animation/LinearClipGenerator.h"

namespace Animation {

namespace {
// [0, 1]; NaN samples the end, as the Rig sampling job does.
float ClampRatio(float ratio) {
  if (!(ratio <= 1.f)) return 1.f;
  return ratio < 0.f ? 0.f : ratio;
}
}  // namespace

uint64_t OzzAnimation::Context::GetMemoryUsage() const {
  const uint64_t n = static_cast<uint64_t>(context.MaxSoaTracks());
  return 464 * n + 3 * ((n + 7) / 8) + 184;
}

std::unique_ptr<Generator> OzzAnimation::CreateGenerator() {
  return std::make_unique<LinearClipGenerator>(std::static_pointer_cast<IBasicAnimation>(shared_from_this()));
}

uint64_t OzzAnimation::GetMemoryUsage() const {
  uint64_t bytes = animation ? animation->Size() : 0;
  if (faceData)
    for (const Rig::FloatTrack& track : faceData->faceTracks) bytes += track.Size();
  return bytes;
}

void OzzAnimation::SampleAnimation(float ratio, std::span<Rig::SoaTransform> output,
                                   IBasicAnimationContext* context) const {
  if (!animation || context == nullptr || output.empty() || animation->NumTracks() == 0) return;
  // Context is final, so an exact type match is what a dynamic_cast would accept, at the cost
  // of one vtable load.
  if (typeid(*context) != typeid(Context)) return;
  auto* own = static_cast<Context*>(context);
  if (own->context.MaxSoaTracks() < animation->NumSoaTracks()) return;
  // The context rebinds itself (by serial) when it last sampled another clip.
  Rig::SamplingJob job;
  job.animation = animation.get();
  job.context = &own->context;
  // A clip played over its face's length keeps its body on the body's own time: a body keyed
  // within the first millisecond (a snap to a pose) would otherwise stretch over the face's seconds.
  const float body = animation->Duration();
  const float length = GetDuration();
  job.ratio = ClampRatio(length != body && body > 0.f ? ratio * (length / body) : ratio);
  job.output = output;
  job.Run();
}

void OzzAnimation::SampleFaceAnimation(float ratio, std::span<float> output) const {
  if (!faceData) return;
  const size_t count = std::min(output.size(), kFaceMorphCount);
  // Rig's track sampling is this rule (clamping included) for every built track, faster than a
  // plain halving search: it guesses the key from an even spread first.
  for (size_t k = 0; k < count; ++k) output[k] = Rig::SampleFloatTrack(faceData->faceTracks[k], ratio);
}

float OzzAnimation::GetDuration() const {
  const float face = faceData ? faceData->duration : 0.f;
  if (!animation) return face;
  const float body = animation->Duration();
  // A body keyed at no time past the import's initial length (a file that animates only the face;
  // what a body does within that first millisecond never shows between frames anyway): the clip
  // plays over the face's length, which its one ratio would otherwise run through many times a
  // frame.
  return body <= kInitialDurationSeconds && face > body && std::isfinite(face) ? face : body;
}

std::unique_ptr<IBasicAnimationContext> OzzAnimation::CreateContext() const {
  if (!animation) return nullptr;
  return std::make_unique<Context>(animation->NumTracks());
}

}  // namespace Animation
