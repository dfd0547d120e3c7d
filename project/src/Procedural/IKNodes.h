#pragma once
// Inverse-kinematics nodes of blend graphs: a one-bone aim ("ik_1b") and a two-bone chain
// adjustment ("ik_2b_adj"). Each copies its input pose, computes model matrices into the
// instance's scratch, runs the IK job and multiplies the job's corrections into the bones' local
// rotations on the right (local ← local × correction). Targets are points in the skeleton's model
// space (x, y, z of a Vector). A job that rejects its input (a forward or mid axis not of unit
// length) leaves the pose as copied; nothing is logged and evaluation never allocates.
// Thread: nodes are immutable after SetCustomValues; Evaluate writes only its new buffer and the
// instance's scratch matrices.

#include <cstdint>

#include "Procedural/PNode.h"
#include "Rig/Math.h"

namespace Animation::Procedural {

// Turns `bone` so that its forward axis, shifted by "offset" (both in the bone's local space),
// points at "target"; pole (0, 0, 0) (no up alignment), no twist, full weight.
class POneBoneIKNode final : public PNodeT<POneBoneIKNode> {
 public:
  enum Slot : std::size_t { kPose = 0, kTarget = 1, kOffset = 2 };
  static PNodeTypeInfo MakeTypeInfo();
  // ["bone": String, "up_x", "up_y", "up_z", "forward_x", "forward_y", "forward_z": Float]; the
  // axes are kept as given (not normalised). False for an unknown bone.
  bool SetCustomValues(std::span<PValue> values, const OzzSkeleton& skeleton,
                       const std::filesystem::path& folder) override;
  PValue Evaluate(PNodeInstanceData* data, PoseBufferPool& pool, PGraphInstance& instance) const override;

  std::uint16_t bone = 0;
  Rig::Float3 forward = {1.f, 0.f, 0.f};  // local space of the bone
  Rig::Float3 up = {0.f, 1.f, 0.f};       // local space of the bone
};

// Bends the chain start → mid → end so that end reaches "target": the start and mid joints get
// the corrections, end follows its parents. Mid axis (the mid joint's bending axis, in its local
// space) as given; pole (0, 0, 0), no twist, soften 0.95, full weight. The three joints are not
// checked to form a chain.
class PTwoBoneIKAdjustNode final : public PNodeT<PTwoBoneIKAdjustNode> {
 public:
  enum Slot : std::size_t { kPose = 0, kTarget = 1 };
  static constexpr float kSoften = 0.95f;
  static PNodeTypeInfo MakeTypeInfo();
  // ["start_node", "mid_node", "end_node": String, "mid_x", "mid_y", "mid_z": Float]. False when any
  // name matches no joint.
  bool SetCustomValues(std::span<PValue> values, const OzzSkeleton& skeleton,
                       const std::filesystem::path& folder) override;
  PValue Evaluate(PNodeInstanceData* data, PoseBufferPool& pool, PGraphInstance& instance) const override;

  Rig::Float3 midAxis = {0.f, 0.f, 1.f};
  std::uint16_t start = 0, mid = 0, end = 0;
};

}  // namespace Animation::Procedural
