/* VYR's C interface for other plug-ins in the game process.
 *
 * Resolve the exports by name from the loaded library (GetProcAddress / dlsym) and check
 * VYRAPI_GetFeatureLevel() == 2 first. Records use natural alignment, 64-bit pointers and
 * little-endian values; their sizes and offsets are fixed (asserted below). Objects the system
 * hands out are owned by it and named by 64-bit handles the caller releases with
 * VYRAPI_ReleaseHandle.
 *
 * Threads: every export may be called from any thread. While a generate callback runs on a
 * thread, the exports that reach graphs return their failure value at once on that thread (the
 * detach callback runs with no lock held and may call any export).
 * Bad input (null actor, null text, a clip that does not fit, unknown skeleton) is a quiet no-op
 * or the failure value stated per export. A transition time that is not finite counts as 0.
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
 *           copies the clip (the caller's arrays may go at once). Its failure value is "no
 *           effect" (what plays keeps playing, no graph is created) for: a null actor or clip;
 *           a clip whose track count is not exactly the joint count of the actor's skeleton (the
 *           size of VYRAPI_GetSkeletonNodes for its race; fewer or more tracks are refused, so no
 *           joint is ever left without keys); more than 1024 tracks; a null array under a
 *           non-zero count (rotationValues excepted, see VYRAPI_JointTrack); more than 2^24 keys
 *           in all; a value that is not finite; times the builder refuses (not ascending, not
 *           finite). Everything is checked before anything is read or allocated.
 *   void VYRAPI_AttachCustomGenerator(actor, VYRAPI_GeneratorCallback generate,
 *                                     VYRAPI_GeneratorCallback detach, void* userData,
 *                                     float transitionTime)
 *           generate fills the joints' local transforms every frame the generator plays, on the
 *           game's animation-update threads. Null actor or null generate: no effect and detach is
 *           never called. Every other call is accepted, and then detach is called EXACTLY ONCE,
 *           whichever way the generator ends: replaced, detached, the actor's 3D lost, no 3D at
 *           attach, its graph erased, all graphs dropped on a game load, the plug-in unloaded.
 *           detach runs on the GAME'S MAIN THREAD, from a task posted when the generator ended
 *           (so after the export that ended it has returned), with no lock of this system held;
 *           at unload it runs on the unloading thread. Keep userData alive until detach: it is
 *           the only notice. The generator value detach receives is the one generate saw; the
 *           object may be gone by then (never pass it anywhere). The transforms are a copy of
 *           the generator's last ones.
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
  const float* translationTimes;  /* translationCount times; not NULL when translationCount > 0 */
  const float* translationValues; /* 3 floats per key: x, y, z; not NULL when translationCount > 0 */
  uint64_t translationCount;
  const float* rotationTimes;     /* rotationCount times; not NULL when rotationCount > 0 */
  /* ROTATION KEYS ARE X, Y, Z, W: 4 floats per key, x FIRST and w LAST (normalised on build).
   * This is NOT the order of VYRAPI_Transform, which is w FIRST. NULL = the times only lengthen
   * the clip and the joint keeps the identity rotation. */
  const void* rotationValues;
  uint64_t rotationCount;
} VYRAPI_JointTrack;

typedef struct VYRAPI_Clip {
  const VYRAPI_JointTrack* tracks; /* EXACTLY one per skeleton joint, joint order */
  uint64_t size;                   /* = the skeleton's joint count (at most 1024); keys in all
                                      tracks together at most 2^24 */
} VYRAPI_Clip;

/* One joint's local transform. ROTATION W FIRST: w, x, y, z, then the translation. This is NOT
 * the x, y, z, w order of a clip's rotation keys (VYRAPI_JointTrack). Scale is always 1. */
typedef struct VYRAPI_Transform {
  float rotationW, rotationX, rotationY, rotationZ;
  float translationX, translationY, translationZ;
} VYRAPI_Transform;

typedef struct VYRAPI_TransformArray {
  VYRAPI_Transform* data;
  uint64_t size;
} VYRAPI_TransformArray;

/* (userData, the calling generator (opaque), always 0.0, the generator's transforms in joint
 * order). Identity-filled when the generator is set up; keep what you wrote between calls.
 * generate: on the animation-update threads, every frame it plays. detach: exactly once, on the
 * game's main thread with no lock held (see VYRAPI_AttachCustomGenerator). */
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
