#pragma once
// The plug-in's side of its C interface: the public records (include/VYRAPI.h, which other plug-ins
// compile against), the export signatures for callers resolving them by name, and the exports'
// declarations. The contract of each export is in the public header.

#include <cstddef>
#include <cstdint>

#include "VYRAPI.h"

namespace RE {
class Actor;
}

namespace Plugin::Api {

inline constexpr std::int32_t kFeatureLevel = 2;
// Larger clips are refused before anything is allocated (the builder's own track limit).
inline constexpr std::uint64_t kMaxClipTracks = 1024;
// Keys of both channels of every track, in all (the clip is refused past it, before anything is
// read or allocated).
inline constexpr std::uint64_t kMaxClipKeys = std::uint64_t{1} << 24;

// Export names and signatures, for callers resolving them with dlsym.
using GetFeatureLevelFn = std::int32_t (*)();
using ReleaseHandleFn = void (*)(std::uint64_t handle);
using PlayAnimationFromGLTFFn = std::uint8_t (*)(RE::Actor* actor, float transitionTime, const char* path,
                                                 const VYRAPI_AnimationName* name);
using GetSkeletonNodesFn = VYRAPI_StringList (*)(const char* skeletonName);
using AttachClipGeneratorFn = void (*)(RE::Actor* actor, const VYRAPI_Clip* clip, float transitionTime);
using AttachCustomGeneratorFn = void (*)(RE::Actor* actor, VYRAPI_GeneratorCallback generate,
                                         VYRAPI_GeneratorCallback detach, void* userData, float transitionTime);
using DetachGeneratorFn = bool (*)(RE::Actor* actor, float transitionTime);

}  // namespace Plugin::Api

// Declarations of the exports (defined in Exports.cpp).
#define VYRAPI_EXPORT extern "C" __attribute__((visibility("default")))
VYRAPI_EXPORT std::int32_t VYRAPI_GetFeatureLevel() noexcept;
VYRAPI_EXPORT void VYRAPI_ReleaseHandle(std::uint64_t handle) noexcept;
VYRAPI_EXPORT std::uint8_t VYRAPI_PlayAnimationFromGLTF(RE::Actor* actor, float transitionTime, const char* path,
                                                        const VYRAPI_AnimationName* name) noexcept;
VYRAPI_EXPORT VYRAPI_StringList VYRAPI_GetSkeletonNodes(const char* skeletonName) noexcept;
VYRAPI_EXPORT void VYRAPI_AttachClipGenerator(RE::Actor* actor, const VYRAPI_Clip* clip,
                                              float transitionTime) noexcept;
VYRAPI_EXPORT void VYRAPI_AttachCustomGenerator(RE::Actor* actor, VYRAPI_GeneratorCallback generate,
                                                VYRAPI_GeneratorCallback detach, void* userData,
                                                float transitionTime) noexcept;
VYRAPI_EXPORT bool VYRAPI_DetachGenerator(RE::Actor* actor, float transitionTime) noexcept;
