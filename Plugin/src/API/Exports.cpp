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
#include "Util/Finite.h"

namespace {

constexpr float kMinClipDuration = 0.001f;

bool Finite3(const float* v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }
bool Finite4(const float* v) { return Finite3(v) && std::isfinite(v[3]); }

// Every count and pointer of `clip`, checked before a key is read or anything is allocated: a
// channel with keys has its arrays (rotation values may be null: the times only lengthen the
// clip), and the clip holds at most kMaxClipKeys keys in all. An allocation failure is never the
// guard: a count of 2^40 with a null array must not get as far as a loop or a reservation.
bool ReadableClip(const VYRAPI_Clip& clip) {
  if (clip.tracks == nullptr || clip.size == 0 || clip.size > Plugin::Api::kMaxClipTracks) return false;
  std::uint64_t keys = 0;
  for (std::uint64_t t = 0; t < clip.size; ++t) {
    const VYRAPI_JointTrack& in = clip.tracks[t];
    if (in.translationCount > Plugin::Api::kMaxClipKeys || in.rotationCount > Plugin::Api::kMaxClipKeys) return false;
    if (in.translationCount != 0 && (in.translationTimes == nullptr || in.translationValues == nullptr)) return false;
    if (in.rotationCount != 0 && in.rotationTimes == nullptr) return false;
    keys += in.translationCount + in.rotationCount;  // both at most 2^24: no overflow
    if (keys > Plugin::Api::kMaxClipKeys) return false;
  }
  return true;
}

// The runtime clip of a ReadableClip, or null when its keys cannot make one: a value that is not
// finite, or times the builder refuses (not ascending, not finite).
std::unique_ptr<Rig::Animation> BuildClip(const VYRAPI_Clip& clip) {
  Rig::RawAnimation raw;
  raw.duration = kMinClipDuration;
  raw.tracks.resize(clip.size);
  for (std::uint64_t t = 0; t < clip.size; ++t) {
    const VYRAPI_JointTrack& in = clip.tracks[t];
    Rig::RawAnimation::JointTrack& out = raw.tracks[t];
    out.translations.reserve(in.translationCount);
    for (std::uint64_t k = 0; k < in.translationCount; ++k) {
      const float time = in.translationTimes[k];
      const float* v = in.translationValues + 3 * k;
      if (!Finite3(v)) return nullptr;
      out.translations.push_back({time, Rig::Float3{v[0], v[1], v[2]}});
      if (time > raw.duration) raw.duration = time;
    }
    // x, y, z, w per key (VYRAPI_Transform is w-first; these are not). Without values the
    // rotation times only lengthen the clip.
    const auto* rotations = static_cast<const float*>(in.rotationValues);
    if (rotations != nullptr) out.rotations.reserve(in.rotationCount);
    for (std::uint64_t k = 0; k < in.rotationCount; ++k) {
      const float time = in.rotationTimes[k];
      if (rotations != nullptr) {
        const float* q = rotations + 4 * k;
        // A non-finite quaternion cannot be normalised: the clip is refused, as for bad times.
        if (!Finite4(q)) return nullptr;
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
        actor, std::string_view(path), std::string_view(name->name), Util::FiniteOrZero(transitionTime));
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
  if (actor == nullptr || clip == nullptr || Plugin::Api::InCallback() || !ReadableClip(*clip)) return;
  try {
    std::unique_ptr<Rig::Animation> built = BuildClip(*clip);
    if (!built) return;
    // Known to no file manager entry: empty identity, lives as long as its generator.
    auto animation = std::make_shared<Animation::OzzAnimation>();
    animation->animation = std::move(built);
    auto generator = std::make_unique<Animation::LinearClipGenerator>(std::move(animation));
    // Only onto a skeleton of exactly one joint per track: the joints past a shorter clip would be
    // written as zero matrices and collapse.
    Animation::GraphManager::GetSingleton().AttachGeneratorForJoints(
        actor, std::move(generator), Util::FiniteOrZero(transitionTime), static_cast<std::size_t>(clip->size));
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
    Animation::GraphManager::GetSingleton().AttachGenerator(actor, std::move(generator),
                                                            Util::FiniteOrZero(transitionTime));
  } catch (...) {
  }
}

VYRAPI_EXPORT bool VYRAPI_DetachGenerator(RE::Actor* actor, float transitionTime) noexcept {
  if (actor == nullptr || Plugin::Api::InCallback()) return false;
  try {
    return Animation::GraphManager::GetSingleton().DetachGenerator(actor, Util::FiniteOrZero(transitionTime));
  } catch (...) {
    return false;
  }
}
