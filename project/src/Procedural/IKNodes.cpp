/*
 * Rotates one or two joints of a pose toward a target point. SetCustomValues first turns the
 * positional custom values into joint indices and axes; Evaluate then copies the input pose into a
 * buffer from the pool, fills the instance's matrix scratch from that copy, runs the job and
 * applies its corrections. Every early exit hands back the plain copy, so consumers get a pose
 * even when nothing could be solved. The scratch is shared by the nodes of an instance, so each
 * evaluation recomputes the matrices it needs.
 */
#include "Procedural/IKNodes.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "Animation/Generator.h"
#include "Procedural/NodeFamilies.h"
#include "Procedural/PGraph.h"
#include "Procedural/PoseUtil.h"
#include "Rig/IKAimJob.h"
#include "Rig/IKTwoBoneJob.h"
#include "Rig/Skeleton.h"

namespace Animation::Procedural {

namespace {

// Null for an index past the end as well as for a value of another type, so callers handle a short
// list and a wrong type with one check.
template <class T>
const T* ValueAt(std::span<PValue> values, std::size_t index) {
  return index < values.size() ? std::get_if<T>(&values[index]) : nullptr;
}

// Floats values[first], values[first + 1], values[first + 2].
bool ReadFloat3(std::span<PValue> values, std::size_t first, Rig::Float3* out) {
  const float* x = ValueAt<float>(values, first);
  const float* y = ValueAt<float>(values, first + 1);
  const float* z = ValueAt<float>(values, first + 2);
  // All three are checked before the write, so `out` is untouched on failure.
  if (x == nullptr || y == nullptr || z == nullptr) return false;
  *out = {*x, *y, *z};
  return true;
}

// True when the pose, the instance's skeleton and its scratch all hold `joint`.
bool CanSolve(const PGraphInstance& instance, std::span<const Rig::SoaTransform> pose, int joint) {
  // One SoaTransform holds four joints: joint 5 fails with one element (5 < 4 is false) and passes
  // with two (5 < 8). `joint` must not be negative, as the casts would turn it into a huge index;
  // callers pass values taken from std::uint16_t.
  return instance.skeleton != nullptr && joint < instance.skeleton->NumJoints() &&
         static_cast<std::size_t>(joint) < instance.modelMatrices.size() &&
         static_cast<std::size_t>(joint) < pose.size() * 4;
}

// x, y and z finite (w is not used by the IK nodes).
bool Finite(const PVector& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Quaternion products do not commute: the correction is expressed in the joint's own frame and
// therefore has to be the right-hand factor.
void MultiplyRotation(std::span<Rig::SoaTransform> pose, int joint, Rig::Quaternion correction) {
  SetJointRotation(pose, joint, GetJointRotation(pose, joint) * correction);
}

}  // namespace

// ---- ik_1b

PNodeTypeInfo POneBoneIKNode::MakeTypeInfo() {
  // The order is a contract: inputs follow the Slot enum, and SetCustomValues reads the custom
  // values by position, with the bone at 0, up at 1 to 3 and forward at 4 to 6.
  return {"ik_1b",
          {{"pose", PValueType::Pose}, {"target", PValueType::Vector}, {"offset", PValueType::Vector}},
          {{"bone", PValueType::String},
           {"up_x", PValueType::Float},
           {"up_y", PValueType::Float},
           {"up_z", PValueType::Float},
           {"forward_x", PValueType::Float},
           {"forward_y", PValueType::Float},
           {"forward_z", PValueType::Float}},
          PValueType::Pose,
          &MakeNode<POneBoneIKNode>};
}

bool POneBoneIKNode::SetCustomValues(std::span<PValue> values, const OzzSkeleton& skeleton,
                                     const std::filesystem::path&) {
  const auto* name = ValueAt<std::string>(values, 0);
  Rig::Float3 upAxis, forwardAxis;
  if (name == nullptr || !ReadFloat3(values, 1, &upAxis) || !ReadFloat3(values, 4, &forwardAxis)) return false;
  // The axes are stored only after the name resolves, so a false return leaves them as they were.
  if (!ResolveBone(skeleton, *name, &bone)) return false;
  up = upAxis;
  forward = forwardAxis;
  return true;
}

PValue POneBoneIKNode::Evaluate(PNodeInstanceData*, PoseBufferPool& pool, PGraphInstance& instance) const {
  const PVector& target = instance.InputVector(*this, kTarget);
  const PVector& offset = instance.InputVector(*this, kOffset);
  PoseBufferHandle out = pool.Acquire();
  const std::span<Rig::SoaTransform> pose = out.Span();
  CopyPose(instance.InputPose(*this, kPose), pose);
  if (!Finite(target) || !Finite(offset)) return out;  // no direction to aim in: rejected like a bad axis
  // CanSolve has to come first: it establishes that the skeleton exists and that scratch and pose
  // are large enough for the matrices up to `bone`.
  if (!CanSolve(instance, pose, bone) || !ComputeModelMatrices(instance, pose, bone)) return out;

  Rig::Quaternion correction;
  Rig::IKAimJob job;
  job.target = target.Xyz();
  job.forward = forward;
  job.offset = offset.Xyz();
  job.up = up;
  job.poleVector = Rig::Float3::Zero();
  job.twistAngle = 0.f;
  job.weight = 1.f;
  job.joint = &instance.modelMatrices[bone];
  job.jointCorrection = &correction;
  // The correction is read only when the job succeeds; otherwise the copy goes out unchanged.
  if (job.Run()) MultiplyRotation(pose, bone, correction);
  return out;
}

// ---- ik_2b_adj

PNodeTypeInfo PTwoBoneIKAdjustNode::MakeTypeInfo() {
  // SetCustomValues relies on this order: three joint names at 0 to 2, then the axis at 3 to 5.
  return {"ik_2b_adj",
          {{"pose", PValueType::Pose}, {"target", PValueType::Vector}},
          {{"start_node", PValueType::String},
           {"mid_node", PValueType::String},
           {"end_node", PValueType::String},
           {"mid_x", PValueType::Float},
           {"mid_y", PValueType::Float},
           {"mid_z", PValueType::Float}},
          PValueType::Pose,
          &MakeNode<PTwoBoneIKAdjustNode>};
}

bool PTwoBoneIKAdjustNode::SetCustomValues(std::span<PValue> values, const OzzSkeleton& skeleton,
                                           const std::filesystem::path&) {
  const auto* startName = ValueAt<std::string>(values, 0);
  const auto* midName = ValueAt<std::string>(values, 1);
  const auto* endName = ValueAt<std::string>(values, 2);
  Rig::Float3 axis;
  if (startName == nullptr || midName == nullptr || endName == nullptr || !ReadFloat3(values, 3, &axis)) return false;
  midAxis = axis;
  // Locals hold the joints until all three names resolve, so an unknown end bone cannot leave a
  // mix of old and new indices. The axis has already been replaced by then.
  std::uint16_t startJoint = 0, midJoint = 0, endJoint = 0;
  if (!ResolveBone(skeleton, *startName, &startJoint) || !ResolveBone(skeleton, *midName, &midJoint) ||
      !ResolveBone(skeleton, *endName, &endJoint)) {
    return false;
  }
  start = startJoint;
  mid = midJoint;
  end = endJoint;
  return true;
}

PValue PTwoBoneIKAdjustNode::Evaluate(PNodeInstanceData*, PoseBufferPool& pool, PGraphInstance& instance) const {
  const PVector& target = instance.InputVector(*this, kTarget);
  PoseBufferHandle out = pool.Acquire();
  const std::span<Rig::SoaTransform> pose = out.Span();
  CopyPose(instance.InputPose(*this, kPose), pose);
  // A joint's model matrix depends only on joints before it, so the highest of the three bounds
  // the work exactly; the rest of the skeleton is not needed.
  const int last = std::max({start, mid, end});
  // A target at infinity or NaN gives no direction to reach in: rejected like a bad mid axis.
  if (!Finite(target)) return out;
  // Checking the highest index covers all three joints: with start 4, mid 9 and end 7, `last` is 9
  // and the matrices for 4 and 7 are computed on the way.
  if (!CanSolve(instance, pose, last) || !ComputeModelMatrices(instance, pose, last)) return out;

  Rig::Quaternion startCorrection, midCorrection;
  Rig::IKTwoBoneJob job;
  job.target = target.Xyz();
  job.poleVector = Rig::Float3::Zero();
  job.midAxis = midAxis;
  job.weight = 1.f;
  job.twistAngle = 0.f;
  job.soften = kSoften;
  job.startJoint = &instance.modelMatrices[start];
  job.midJoint = &instance.modelMatrices[mid];
  job.endJoint = &instance.modelMatrices[end];
  job.startJointCorrection = &startCorrection;
  job.midJointCorrection = &midCorrection;
  // Both corrections come from the same run, so they belong together. The scratch matrices still
  // describe the pose before them, which is why a later IK node must compute its own.
  if (job.Run()) {
    MultiplyRotation(pose, start, startCorrection);
    MultiplyRotation(pose, mid, midCorrection);
  }
  return out;
}

// ---- registration

void RegisterIKNodes() {
  // The pairs give up (0, 0, 1) and forward (0, 1, 0), unlike the member initialisers, which last
  // only until SetCustomValues stores the axes.
  PNodeRegistry::Register(TypeInfoOf<POneBoneIKNode>(),
                          {"Turns one bone so that its forward axis (from a point offset in the bone's frame) "
                           "aims at a target in model space, keeping its up axis as near as it can.",
                           {{"up_x", "0"}, {"up_y", "0"}, {"up_z", "1"}, {"forward_x", "0"}, {"forward_y", "1"},
                            {"forward_z", "0"}}});
  PNodeRegistry::Register(TypeInfoOf<PTwoBoneIKAdjustNode>(),
                          {"Bends a three-bone chain (start, mid, end) around the mid bone's axis so that the end "
                           "reaches a target in model space.",
                           {{"mid_x", "0"}, {"mid_y", "0"}, {"mid_z", "1"}}});
}

}  // namespace Animation::Procedural
