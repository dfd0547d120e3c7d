/* VYR's C interface for other plug-ins in the game process.
 *
 * Resolve the exports by name from the loaded library (GetProcAddress / dlsym) and check
 * VYRAPI_GetFeatureLevel() == 2 first. Records use natural alignment, 64-bit pointers and
 * little-endian values; their sizes and offsets are fixed (asserted below). Objects the system
 * hands out are owned by it and named by 64-bit handles the caller releases with
 * VYRAPI_ReleaseHandle.
 *
 * Threads: every export may be called from any thread. While a generator callback runs on a
 * thread, the exports that reach graphs return their failure value at once on that thread.
 * Bad input (null actor, null text, null or oversized clip, unknown skeleton) is a quiet no-op or
 * the failure value stated per export.
 *
 * Exports:
 *   int32_t VYRAPI_GetFeatureLevel(void)                          always 2
 *   void    VYRAPI_ReleaseHandle(uint64_t handle)                 0 or an unknown handle: nothing
 *   uint8_t VYRAPI_PlayAnimationFromGLTF(actor, float transitionTime, const char* path,
 *                                        const VYRAPI_AnimationName* name)
 *           0 = reached the actor's graph (created if missing), 1 = it did not; the path is
 *           relative to the data folder and may not leave it
 *   VYRAPI_StringList VYRAPI_GetSkeletonNodes(const char* skeletonName)
 *           the joint names of a registered skeleton, a new handle per call; (NULL, 0, 0) for an
 *           unregistered name
 *   void VYRAPI_AttachClipGenerator(actor, const VYRAPI_Clip* clip, float transitionTime)
 *           copies the clip (the caller's arrays may go at once); null actor, no tracks, more
 *           than 1024 tracks, or keys the builder refuses (times not ascending, not finite): no
 *           effect
 *   void VYRAPI_AttachCustomGenerator(actor, VYRAPI_GeneratorCallback generate,
 *                                     VYRAPI_GeneratorCallback detach, void* userData,
 *                                     float transitionTime)
 *           generate fills the joints' local transforms every frame the generator plays; detach
 *           runs once when it is replaced or detached; null actor or null generate: no effect
 *           (detach is never called)
 *   bool VYRAPI_DetachGenerator(actor, float transitionTime)
 *           false for a null actor or an actor without a graph
 * `actor` is the game's actor object (RE::Actor*), passed as an opaque pointer.
 */
#ifndef VYRAPI_H
#define VYRAPI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VYRAPI_StringList {
  const char* const* data; /* `size` pointers to NUL-terminated joint names, joint order */
  uint64_t size;
  uint64_t handle; /* keeps data and texts alive until released; 0 = nothing returned */
} VYRAPI_StringList;

/* One joint's keys. Times are seconds, ascending. The clip lasts until its latest key of either
 * channel (at least 1 ms) and loops. */
typedef struct VYRAPI_JointTrack {
  const float* translationTimes;  /* translationCount times */
  const float* translationValues; /* 3 floats per key: x, y, z */
  uint64_t translationCount;
  const float* rotationTimes;     /* rotationCount times */
  const void* rotationValues;     /* 4 floats per key: x, y, z, w (normalised on build); NULL =
                                     the times only lengthen the clip, the joint keeps the identity */
  uint64_t rotationCount;
} VYRAPI_JointTrack;

typedef struct VYRAPI_Clip {
  const VYRAPI_JointTrack* tracks; /* one per skeleton joint, joint order */
  uint64_t size;                   /* at most 1024 */
} VYRAPI_Clip;

/* One joint's local transform, rotation first and w first. Scale is always 1. */
typedef struct VYRAPI_Transform {
  float rotationW, rotationX, rotationY, rotationZ;
  float translationX, translationY, translationZ;
} VYRAPI_Transform;

typedef struct VYRAPI_TransformArray {
  VYRAPI_Transform* data;
  uint64_t size;
} VYRAPI_TransformArray;

/* (userData, the calling generator (opaque), always 0.0, the generator's transforms in joint
 * order). Identity-filled when the generator is set up; keep what you wrote between calls. */
typedef void (*VYRAPI_GeneratorCallback)(void* userData, void* generator, float unused,
                                         VYRAPI_TransformArray* transforms);

typedef struct VYRAPI_AnimationName {
  uint64_t reserved; /* not read */
  const char* name;  /* animation inside the file; "" = the first */
} VYRAPI_AnimationName;

#ifdef __cplusplus
}  /* extern "C" */
#define VYRAPI_STATIC_ASSERT static_assert
#else
#define VYRAPI_STATIC_ASSERT _Static_assert
#endif

VYRAPI_STATIC_ASSERT(sizeof(VYRAPI_StringList) == 24 && offsetof(VYRAPI_StringList, size) == 8 &&
                         offsetof(VYRAPI_StringList, handle) == 16,
                     "VYRAPI_StringList layout");
VYRAPI_STATIC_ASSERT(sizeof(VYRAPI_Clip) == 16 && offsetof(VYRAPI_Clip, size) == 8, "VYRAPI_Clip layout");
VYRAPI_STATIC_ASSERT(sizeof(VYRAPI_JointTrack) == 48 && offsetof(VYRAPI_JointTrack, translationValues) == 8 &&
                         offsetof(VYRAPI_JointTrack, translationCount) == 16 &&
                         offsetof(VYRAPI_JointTrack, rotationTimes) == 24 &&
                         offsetof(VYRAPI_JointTrack, rotationValues) == 32 &&
                         offsetof(VYRAPI_JointTrack, rotationCount) == 40,
                     "VYRAPI_JointTrack layout");
VYRAPI_STATIC_ASSERT(sizeof(VYRAPI_Transform) == 28 && offsetof(VYRAPI_Transform, rotationW) == 0 &&
                         offsetof(VYRAPI_Transform, rotationX) == 4 && offsetof(VYRAPI_Transform, translationX) == 16 &&
                         offsetof(VYRAPI_Transform, translationZ) == 24,
                     "VYRAPI_Transform layout");
VYRAPI_STATIC_ASSERT(sizeof(VYRAPI_TransformArray) == 16 && offsetof(VYRAPI_TransformArray, size) == 8,
                     "VYRAPI_TransformArray layout");
VYRAPI_STATIC_ASSERT(sizeof(VYRAPI_AnimationName) == 16 && offsetof(VYRAPI_AnimationName, name) == 8,
                     "VYRAPI_AnimationName layout");

#endif /* VYRAPI_H */
