#pragma once
// The C interface other plug-ins in the game process use: seven undecorated VYRAPI_ exports and
// the plain records they exchange (natural alignment, 64-bit pointers, little-endian; the sizes and
// offsets asserted below are part of the interface). Objects the system hands out are owned by it
// and named by 64-bit handles the caller releases with VYRAPI_ReleaseHandle.
//
// Thread: every export may be called from any thread. While a generator callback runs on a thread,
// the exports that reach graphs return their failure value at once on that thread (the callback's
// caller holds the graph's mutex; waiting for it again would hang the game).
// Bad input (null actor, null text, null or oversized clip, unknown skeleton) is a quiet no-op or
// the failure value stated per export; no export lets an exception out.

#include <cstddef>
#include <cstdint>

namespace RE {
class Actor;
}

extern "C" {

struct VYRAPI_StringList {
  const char* const* data;  // `size` pointers to NUL-terminated joint names
  std::uint64_t size;
  std::uint64_t handle;  // keeps data and texts alive until released; 0 = nothing returned
};

struct VYRAPI_JointTrack {
  const float* translationTimes;   // seconds, ascending, translationCount of them
  const float* translationValues;  // x, y, z per key
  std::uint64_t translationCount;
  const float* rotationTimes;  // seconds, ascending; only lengthen the clip
  const void* rotationValues;  // not read: joint rotations of a built clip are the identity
  std::uint64_t rotationCount;
};

struct VYRAPI_Clip {
  const VYRAPI_JointTrack* tracks;  // one per skeleton joint, joint order
  std::uint64_t size;               // at most 1024
};

// One joint's local transform, rotation first and w first. Scale is always 1.
struct VYRAPI_Transform {
  float rotationW, rotationX, rotationY, rotationZ;
  float translationX, translationY, translationZ;
};

struct VYRAPI_TransformArray {
  VYRAPI_Transform* data;
  std::uint64_t size;
};

// (userData, the calling generator (opaque), always 0.0, the generator's transforms in joint order).
typedef void (*VYRAPI_GeneratorCallback)(void* userData, void* generator, float unused,
                                         VYRAPI_TransformArray* transforms);

struct VYRAPI_AnimationName {
  std::uint64_t reserved;  // not read
  const char* name;        // animation inside the file; "" = the first
};

}  // extern "C"

static_assert(sizeof(VYRAPI_StringList) == 24 && offsetof(VYRAPI_StringList, size) == 8 &&
              offsetof(VYRAPI_StringList, handle) == 16);
static_assert(sizeof(VYRAPI_Clip) == 16 && offsetof(VYRAPI_Clip, size) == 8);
static_assert(sizeof(VYRAPI_JointTrack) == 48 && offsetof(VYRAPI_JointTrack, translationValues) == 8 &&
              offsetof(VYRAPI_JointTrack, translationCount) == 16 && offsetof(VYRAPI_JointTrack, rotationTimes) == 24 &&
              offsetof(VYRAPI_JointTrack, rotationValues) == 32 && offsetof(VYRAPI_JointTrack, rotationCount) == 40);
static_assert(sizeof(VYRAPI_Transform) == 28 && offsetof(VYRAPI_Transform, rotationW) == 0 &&
              offsetof(VYRAPI_Transform, rotationX) == 4 && offsetof(VYRAPI_Transform, translationX) == 16 &&
              offsetof(VYRAPI_Transform, translationZ) == 24);
static_assert(sizeof(VYRAPI_TransformArray) == 16 && offsetof(VYRAPI_TransformArray, size) == 8);
static_assert(sizeof(VYRAPI_AnimationName) == 16 && offsetof(VYRAPI_AnimationName, name) == 8);

namespace Plugin::Api {

inline constexpr std::int32_t kFeatureLevel = 2;
// Larger clips are refused before anything is allocated (the builder's own track limit).
inline constexpr std::uint64_t kMaxClipTracks = 1024;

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

// Declarations of the exports (defined in Exports.cpp). See the contract above and per export:
//   GetFeatureLevel        always 2
//   ReleaseHandle          0 or an unknown handle: nothing
//   PlayAnimationFromGLTF  0 = reached the actor's graph (created if missing), 1 = it did not (null
//                          actor or text, or inside a callback); the path is relative to the data folder
//   GetSkeletonNodes       (null, 0, 0) for an unregistered name; else a new handle per call
//   AttachClipGenerator    copies the clip; null actor, no tracks, > 1024 tracks or a clip the
//                          builder refuses: no effect
//   AttachCustomGenerator  null actor or null generate: no effect (detach is never called)
//   DetachGenerator        false for a null actor or an actor without a graph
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
