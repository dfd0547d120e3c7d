// The seven exports: argument checks, then the graph manager or the skeleton registry. Every one
// catches everything: an exception must never unwind into another plug-in's C frames.

#include <cmath>
#include <memory>
#include <string_view>
#include <utility>

#include "API/Api.h"
#include "API/HandleTable.h"
#include "API/UserGenerator.h"
#include "Animation/GraphManager.h"
#include "Animation/LinearClipGenerator.h"
#include "Animation/OzzAnimation.h"
#include "Rig/AnimationBuilder.h"
#include "Rig/RawAnimation.h"
#include "Settings/Skeletons.h"

namespace {

constexpr float kMinClipDuration = 0.001f;

// Key times must be readable; NaN or unordered times are left to the builder's validation.
bool ReadableChannel(const float* times, std::uint64_t count) { return count == 0 || times != nullptr; }

// The runtime clip of `clip`, or null when the caller's data cannot make one.
std::unique_ptr<Rig::Animation> BuildClip(const VYRAPI_Clip& clip) {
  Rig::RawAnimation raw;
  raw.duration = kMinClipDuration;
  raw.tracks.resize(clip.size);
  for (std::uint64_t t = 0; t < clip.size; ++t) {
    const VYRAPI_JointTrack& in = clip.tracks[t];
    if (!ReadableChannel(in.translationTimes, in.translationCount) ||
        (in.translationCount != 0 && in.translationValues == nullptr) ||
        !ReadableChannel(in.rotationTimes, in.rotationCount))
      return nullptr;
    Rig::RawAnimation::JointTrack& out = raw.tracks[t];
    out.translations.reserve(in.translationCount);
    for (std::uint64_t k = 0; k < in.translationCount; ++k) {
      const float time = in.translationTimes[k];
      const float* v = in.translationValues + 3 * k;
      out.translations.push_back({time, Rig::Float3{v[0], v[1], v[2]}});
      if (time > raw.duration) raw.duration = time;
    }
    // Without values the rotation times only lengthen the clip.
    const auto* rotations = static_cast<const float*>(in.rotationValues);
    if (rotations != nullptr) out.rotations.reserve(in.rotationCount);
    for (std::uint64_t k = 0; k < in.rotationCount; ++k) {
      const float time = in.rotationTimes[k];
      if (rotations != nullptr) {
        const float* q = rotations + 4 * k;
        // A non-finite quaternion cannot be normalised: the clip is refused, as for bad times.
        if (!std::isfinite(q[0]) || !std::isfinite(q[1]) || !std::isfinite(q[2]) || !std::isfinite(q[3])) return nullptr;
        out.rotations.push_back({time, Rig::Quaternion{q[0], q[1], q[2], q[3]}});
      }
      if (time > raw.duration) raw.duration = time;
    }
  }
  return Rig::AnimationBuilder::Build(raw);
}

}  // namespace

VYRAPI_EXPORT std::int32_t VYRAPI_GetFeatureLevel() noexcept { return Plugin::Api::kFeatureLevel; }

VYRAPI_EXPORT void VYRAPI_ReleaseHandle(std::uint64_t handle) noexcept {
  try {
    VYRAPI_HandleTable::Get().Release(handle);
  } catch (...) {
  }
}

VYRAPI_EXPORT std::uint8_t VYRAPI_PlayAnimationFromGLTF(RE::Actor* actor, float transitionTime, const char* path,
                                                        const VYRAPI_AnimationName* name) noexcept {
  if (actor == nullptr || path == nullptr || name == nullptr || name->name == nullptr || Plugin::Api::InCallback())
    return 1;
  try {
    const bool reached = Animation::GraphManager::GetSingleton().LoadAndStartAnimation(
        actor, std::string_view(path), std::string_view(name->name), transitionTime);
    return reached ? 0 : 1;
  } catch (...) {
    return 1;
  }
}

VYRAPI_EXPORT VYRAPI_StringList VYRAPI_GetSkeletonNodes(const char* skeletonName) noexcept {
  if (skeletonName == nullptr) return {nullptr, 0, 0};
  try {
    const std::shared_ptr<Animation::OzzSkeleton> skeleton = Settings::GetSkeleton(std::string_view(skeletonName));
    if (!skeleton || Settings::IsDefaultSkeleton(skeleton) || !skeleton->data) return {nullptr, 0, 0};
    auto shared = std::make_unique<VYRAPI_Shared<VYRAPI_StringArray>>();
    VYRAPI_StringArray& names = shared->value;
    const auto joints = skeleton->data->JointNames();
    names.strings.assign(joints.begin(), joints.end());
    names.pointers.reserve(names.strings.size());
    for (const std::string& s : names.strings) names.pointers.push_back(s.c_str());
    const char* const* data = names.pointers.data();
    const std::uint64_t size = names.pointers.size();
    // The vectors live on the heap: moving the object into the table keeps `data` valid.
    return {data, size, VYRAPI_HandleTable::Get().Add(std::move(shared))};
  } catch (...) {
    return {nullptr, 0, 0};
  }
}

VYRAPI_EXPORT void VYRAPI_AttachClipGenerator(RE::Actor* actor, const VYRAPI_Clip* clip,
                                              float transitionTime) noexcept {
  if (actor == nullptr || clip == nullptr || clip->tracks == nullptr || clip->size == 0 ||
      clip->size > Plugin::Api::kMaxClipTracks || Plugin::Api::InCallback())
    return;
  try {
    std::unique_ptr<Rig::Animation> built = BuildClip(*clip);
    if (!built) return;
    // Known to no file manager entry: empty identity, lives as long as its generator.
    auto animation = std::make_shared<Animation::OzzAnimation>();
    animation->animation = std::move(built);
    auto generator = std::make_unique<Animation::LinearClipGenerator>(std::move(animation));
    Animation::GraphManager::GetSingleton().AttachGenerator(actor, std::move(generator), transitionTime);
  } catch (...) {
  }
}

VYRAPI_EXPORT void VYRAPI_AttachCustomGenerator(RE::Actor* actor, VYRAPI_GeneratorCallback generate,
                                                VYRAPI_GeneratorCallback detach, void* userData,
                                                float transitionTime) noexcept {
  // A null generate would be called every frame: refused before anything exists.
  if (actor == nullptr || generate == nullptr || Plugin::Api::InCallback()) return;
  try {
    auto generator = std::make_unique<VYRAPI_UserGenerator>(userData, generate, detach);
    Animation::GraphManager::GetSingleton().AttachGenerator(actor, std::move(generator), transitionTime);
  } catch (...) {
  }
}

VYRAPI_EXPORT bool VYRAPI_DetachGenerator(RE::Actor* actor, float transitionTime) noexcept {
  if (actor == nullptr || Plugin::Api::InCallback()) return false;
  try {
    return Animation::GraphManager::GetSingleton().DetachGenerator(actor, transitionTime);
  } catch (...) {
    return false;
  }
}
