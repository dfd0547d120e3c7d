#pragma once
// The keyframed clip: a runtime skeletal animation and optional face morph tracks, plus its raw
// (editable) form used by the import and the export.

#include <array>
#include <memory>

#include "Animation/IAnimationFile.h"
#include "Rig/Animation.h"
#include "Rig/FloatTrack.h"
#include "Rig/RawAnimation.h"
#include "Rig/SamplingJob.h"

namespace Animation {

// The length an imported or built clip starts with before its keys raise it (seconds): a clip of
// keys at time 0 only keeps it.
inline constexpr float kInitialDurationSeconds = 0.001f;

struct FaceAnimationData {
  // One track per face morph channel, ratio 0..1 → weight. Built tracks have a key at ratio 0;
  // a track without keys samples as 0.
  std::array<Rig::FloatTrack, kFaceMorphCount> faceTracks;
  float duration = 0.f;  // seconds, as read from the file
};

struct RawFaceAnimationData {
  std::array<Rig::RawFloatTrack, kFaceMorphCount> faceTracks;
  float duration = 0.f;  // seconds
};

// Editable clip. Offline data; any thread, no shared state.
struct RawOzzAnimation {
  std::unique_ptr<Rig::RawAnimation> animation;
  std::unique_ptr<RawFaceAnimationData> faceData;  // null: no face animation
};

// Immutable once published; any number of threads may sample it at once, each with its own
// Context. Sampling allocates nothing.
class OzzAnimation final : public IBasicAnimation {
 public:
  // Sampling state for one user: a Rig sampling context sized for the clip's tracks. It
  // recognises the clip it last sampled by the clip's serial and resets itself when given
  // another one, so one context may serve several clips of at most its size in turn.
  class Context final : public IBasicAnimationContext {
   public:
    explicit Context(int maxTracks) : context(maxTracks) {}
    // 464·n + 3·⌈n/8⌉ + 184 bytes, n = capacity in SoA groups of four tracks.
    uint64_t GetMemoryUsage() const override;

    Rig::SamplingContext context;
  };

  OzzAnimation() = default;

  // A LinearClipGenerator holding a shared pointer to this clip (see IAnimationFile).
  std::unique_ptr<Generator> CreateGenerator() override;
  // Runtime animation size + each face track's size; the object itself is not counted.
  uint64_t GetMemoryUsage() const override;

  // See IBasicAnimation. `context` must come from an OzzAnimation's CreateContext (any clip's,
  // large enough); any other kind leaves `output` untouched.
  void SampleAnimation(float ratio, std::span<Rig::SoaTransform> output,
                       IBasicAnimationContext* context) const override;
  // Per channel, with r the ratio clamped to [0, 1] (NaN samples the end): a track without keys
  // gives 0; else key i is the one before the first key whose ratio exceeds r, and a step key i
  // (or no later key) gives value[i], otherwise value[i] + (value[i+1] − value[i]) ·
  // (r − ratio[i]) / (ratio[i+1] − ratio[i]).
  void SampleFaceAnimation(float ratio, std::span<float> output) const override;
  // Clips have no events.
  void ProcessEvents(float, float, IAnimEventHandler*) const override {}
  bool HasSkeletalAnimation() const override { return animation != nullptr; }
  bool HasFaceAnimation() const override { return faceData != nullptr; }
  // The animation's duration, else the face data's, else 0; the face data's also when the
  // animation is no longer than kInitialDurationSeconds and the face is longer (a clip that moves
  // only its face); the body is then still sampled on its own time.
  float GetDuration() const override;
  // Null without a runtime animation.
  std::unique_ptr<IBasicAnimationContext> CreateContext() const override;

  std::unique_ptr<Rig::Animation> animation;
  std::unique_ptr<FaceAnimationData> faceData;  // null: no face animation
};

}  // namespace Animation
