#pragma once
// Pose nodes of blend graphs: clip playback ("anim"), a clip's first frame ("pose"), the game's own
// pose ("base_pose"), the two blends, and single-bone readers and writers in local or model space.
//
// Conventions shared by every node here:
// - bone b of a pose lives in SoA record b / 4, lane b % 4; local space = relative to the parent as
//   stored in the pose; model space = relative to the skeleton root (local-to-model up to the bone,
//   no root matrix, written into the instance's scratch matrices);
// - a node that outputs a pose acquires a new buffer from the pool and never writes its inputs;
// - bone names are resolved at load (ASCII case ignored, the last matching joint wins); an unknown
//   name makes SetCustomValues return false, which fails the graph's load.
// - evaluation never allocates and never fails: a bone the pose or the instance's skeleton cannot
//   provide (a setup error) leaves a written pose as copied and makes a reader answer (0, 0, 0, 0).
// Thread: nodes are immutable after SetCustomValues; Evaluate/AdvanceTime/Synchronize touch only
// the instance data and graph instance they are given (one thread per instance). "anim" and
// "pose" call the file manager while loading only.

#include <cstdint>
#include <memory>
#include <vector>

#include "Animation/IAnimationFile.h"
#include "Procedural/PNode.h"
#include "Rig/Math.h"

namespace Animation::Procedural {

// Plays a clip in a loop. The phase (ratio of the clip) advances by (speedMod + 1) × dt × rate, so
// speedMod 0 is normal speed, -1 stands still and below -1 plays backwards; it wraps into [0, 1)
// both ways, and `looped` tells whether the last advance wrapped. A non-finite advance (NaN or
// infinite speedMod or dt) keeps the phase and counts as a wrap.
class PFullAnimationNode final : public PNodeT<PFullAnimationNode>, public IAnimationNode {
 public:
  enum Slot : std::size_t { kSpeedMod = 0 };

  struct InstanceData final : PNodeInstanceDataT<InstanceData> {
    bool looped = false;
    float phase = 0.f;     // ratio of the clip, [0, 1)
    float speedMod = 0.f;  // last value of the "speedMod" slot, used by the next AdvanceTime
    std::unique_ptr<IBasicAnimationContext> context;  // null when the clip has no skeletal animation
  };

  static PNodeTypeInfo MakeTypeInfo();

  // ["file": String, "syncId": UInt64]: syncId = "syncId"; loads folder / "file" for the skeleton
  // through the file manager (blend graphs refused). False without a file or for a file that is
  // not a clip.
  bool SetCustomValues(std::span<PValue> values, const OzzSkeleton& skeleton,
                       const std::filesystem::path& folder) override;
  std::unique_ptr<PNodeInstanceData> CreateInstanceData() const override;
  // Stores a connected "speedMod" for the next advance, then samples the clip at the phase.
  PValue Evaluate(PNodeInstanceData* data, PoseBufferPool& pool, PGraphInstance& instance) const override;
  void AdvanceTime(PNodeInstanceData* data, float dt) const override;
  // Takes phase and speedMod from `other`, then advances by dt when dt > 0.
  void Synchronize(PNodeInstanceData* mine, PNodeInstanceData* other, float dt) const override;

  float GetAnimationDuration() const override;  // seconds; 0 before a clip is set
  bool HasLooped(const PNodeInstanceData* data) const override;

  std::shared_ptr<const IBasicAnimation> animation;
  // Ratio per second: 1 / duration, or the duration itself when it is at most 1e-5 s (so a clip of
  // no length stays where it is instead of spinning at an enormous rate).
  float rate = 0.f;
};

// The first frame of a clip, sampled once at load; every evaluation copies it.
class PStaticPoseNode final : public PNodeT<PStaticPoseNode> {
 public:
  static PNodeTypeInfo MakeTypeInfo();

  // ["file": String]: loads folder / "file" like "anim" but requires a keyframed clip with tracks;
  // samples it at ratio 0 and lets the clip go.
  bool SetCustomValues(std::span<PValue> values, const OzzSkeleton& skeleton,
                       const std::filesystem::path& folder) override;
  PValue Evaluate(PNodeInstanceData* data, PoseBufferPool& pool, PGraphInstance& instance) const override;

  std::vector<Rig::SoaTransform> pose;  // (clip track count + 3) / 4 records
};

// The game's pose of this frame (the instance's gamePose); without one the new buffer is left as
// the pool hands it out.
class PBasePoseNode final : public PNodeT<PBasePoseNode> {
 public:
  static PNodeTypeInfo MakeTypeInfo();
  PValue Evaluate(PNodeInstanceData* data, PoseBufferPool& pool, PGraphInstance& instance) const override;
};

// val × "1" + (1 − val) × "2", blended with threshold 1 and "1" as the rest pose: val 1 gives "1",
// 0 gives "2"; values outside [0, 1] are not clamped.
class PBlend1DNode final : public PNodeT<PBlend1DNode> {
 public:
  enum Slot : std::size_t { kFirst = 0, kSecond = 1, kValue = 2 };
  static PNodeTypeInfo MakeTypeInfo();
  PValue Evaluate(PNodeInstanceData* data, PoseBufferPool& pool, PGraphInstance& instance) const override;
};

// "full" with "add" applied additively at weight val (negative val takes it away).
class PAdditiveBlendNode final : public PNodeT<PAdditiveBlendNode> {
 public:
  enum Slot : std::size_t { kAdd = 0, kFull = 1, kValue = 2 };
  static PNodeTypeInfo MakeTypeInfo();
  PValue Evaluate(PNodeInstanceData* data, PoseBufferPool& pool, PGraphInstance& instance) const override;
};

// The point "vec" (x, y, z) given in parentBone's frame, in model space: M × (x, y, z, 1).
class PLocalToModelNode final : public PNodeT<PLocalToModelNode> {
 public:
  enum Slot : std::size_t { kPose = 0, kVector = 1 };
  static PNodeTypeInfo MakeTypeInfo();
  bool SetCustomValues(std::span<PValue> values, const OzzSkeleton& skeleton,
                       const std::filesystem::path& folder) override;
  PValue Evaluate(PNodeInstanceData* data, PoseBufferPool& pool, PGraphInstance& instance) const override;

  std::uint16_t parentBone = 0;
};

// A bone's position: model space (x, y, z, 0), or its local translation (w 0, meaningless).
class PGetBonePositionNode final : public PNodeT<PGetBonePositionNode> {
 public:
  enum Slot : std::size_t { kInput = 0 };
  static PNodeTypeInfo MakeTypeInfo();
  // ["bone": String, "ms": Bool].
  bool SetCustomValues(std::span<PValue> values, const OzzSkeleton& skeleton,
                       const std::filesystem::path& folder) override;
  PValue Evaluate(PNodeInstanceData* data, PoseBufferPool& pool, PGraphInstance& instance) const override;

  bool modelSpace = false;
  std::uint16_t bone = 0;
};

// A bone's rotation quaternion: of its model matrix (axes orthonormalised; (0, 0, 0, 0) for a
// degenerate matrix), or its local rotation as stored.
class PGetBoneRotationNode final : public PNodeT<PGetBoneRotationNode> {
 public:
  enum Slot : std::size_t { kPose = 0 };
  static PNodeTypeInfo MakeTypeInfo();
  // ["bone": String, "is_ms": Bool].
  bool SetCustomValues(std::span<PValue> values, const OzzSkeleton& skeleton,
                       const std::filesystem::path& folder) override;
  PValue Evaluate(PNodeInstanceData* data, PoseBufferPool& pool, PGraphInstance& instance) const override;

  bool modelSpace = false;
  std::uint16_t bone = 0;
};

// The pose with one bone's translation replaced; a model-space position is brought into the
// parent's frame through the inverse of the parent's model matrix. Rotation, scale and every other
// bone stay as copied.
class PSetBonePositionNode final : public PNodeT<PSetBonePositionNode> {
 public:
  enum Slot : std::size_t { kPose = 0, kPosition = 1 };
  static PNodeTypeInfo MakeTypeInfo();
  // ["bone": String, "is_ms": Bool]; false also for a root joint (in both spaces).
  bool SetCustomValues(std::span<PValue> values, const OzzSkeleton& skeleton,
                       const std::filesystem::path& folder) override;
  PValue Evaluate(PNodeInstanceData* data, PoseBufferPool& pool, PGraphInstance& instance) const override;

  bool modelSpace = false;
  std::uint16_t bone = 0;
  std::uint16_t parent = 0;
};

// The pose with one bone's rotation replaced by q, unnormalised; a model-space q becomes
// conjugate(P) × q with P the rotation of the parent's model matrix. Translation, scale and every
// other bone stay as copied.
class PSetBoneRotationNode final : public PNodeT<PSetBoneRotationNode> {
 public:
  enum Slot : std::size_t { kPose = 0, kRotation = 1 };
  static PNodeTypeInfo MakeTypeInfo();
  // ["bone": String, "is_ms": Bool]; false also for a root joint (in both spaces).
  bool SetCustomValues(std::span<PValue> values, const OzzSkeleton& skeleton,
                       const std::filesystem::path& folder) override;
  PValue Evaluate(PNodeInstanceData* data, PoseBufferPool& pool, PGraphInstance& instance) const override;

  bool modelSpace = false;
  std::uint16_t bone = 0;
  std::uint16_t parent = 0;
};

}  // namespace Animation::Procedural
