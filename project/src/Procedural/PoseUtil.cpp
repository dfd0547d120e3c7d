/*
 * Resolves bone names and gives access to single joints of poses stored four to a record, with the
 * step from local pose to model matrices beside it. Joint indices come from ResolveBone at load;
 * the lane getters and setters then use them without a range check, so callers must first make
 * sure that the pose holds the joint.
 */
#include "Procedural/PoseUtil.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Procedural/PGraph.h"
#include "Rig/LocalToModelJob.h"
#include "Rig/Skeleton.h"
#include "Settings/OzzSkeleton.h"
#include "Util/Ascii.h"

namespace Animation::Procedural {

bool ResolveBone(const OzzSkeleton& skeleton, std::string_view name, std::uint16_t* joint) {
  if (!skeleton.data) return false;
  const auto names = skeleton.data->JointNames();
  bool found = false;
  // The loop runs on after a match so that the last one wins: among "Root", "Arm" and "arm", the
  // name "ARM" gives 2. Without a match `joint` is not written.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (Util::EqualsIgnoreCaseAscii(names[i], name)) {
      *joint = static_cast<std::uint16_t>(i);
      found = true;
    }
  }
  return found;
}

int ParentOf(const OzzSkeleton& skeleton, std::uint16_t joint) {
  // Here -1 means no skeleton or an index out of range; callers treat any negative result as
  // having no usable parent.
  if (!skeleton.data || joint >= skeleton.data->NumJoints()) return -1;
  return skeleton.data->JointParents()[joint];
}

bool ComputeModelMatrices(PGraphInstance& instance, std::span<const Rig::SoaTransform> pose, int lastJoint) {
  Rig::LocalToModelJob job;
  job.skeleton = instance.skeleton;
  job.to = lastJoint;
  job.input = pose;
  job.output = instance.modelMatrices;
  return job.Run();
}

void CopyPose(std::span<const Rig::SoaTransform> from, std::span<Rig::SoaTransform> to) {
  const std::size_t count = std::min(from.size(), to.size());
  // An empty span may have a null data pointer, which memcpy must not be given. The two ranges
  // must not overlap.
  if (count != 0) std::memcpy(static_cast<void*>(to.data()), from.data(), count * sizeof(Rig::SoaTransform));
}

Rig::Float3 GetJointTranslation(std::span<const Rig::SoaTransform> pose, int joint) {
  // Joint 10 is in record 10 / 4 = 2, lane 10 & 3 = 2.
  return Rig::GetLane(pose[static_cast<std::size_t>(joint) / 4].translation, joint & 3);
}

Rig::Quaternion GetJointRotation(std::span<const Rig::SoaTransform> pose, int joint) {
  return Rig::GetLane(pose[static_cast<std::size_t>(joint) / 4].rotation, joint & 3);
}

// One lane written in place: the vector types may alias float, and a store-and-reload of each
// whole register (what a lane insert costs on SSE2) would be four times the memory traffic.
inline void StoreLane(Rig::SimdFloat4& v, int lane, float value) { reinterpret_cast<float*>(&v)[lane] = value; }

void SetJointTranslation(std::span<Rig::SoaTransform> pose, int joint, Rig::Float3 translation) {
  Rig::SoaFloat3& t = pose[static_cast<std::size_t>(joint) / 4].translation;
  const int lane = joint & 3;
  StoreLane(t.x, lane, translation.x);
  StoreLane(t.y, lane, translation.y);
  StoreLane(t.z, lane, translation.z);
}

void SetJointRotation(std::span<Rig::SoaTransform> pose, int joint, Rig::Quaternion rotation) {
  Rig::SoaQuaternion& q = pose[static_cast<std::size_t>(joint) / 4].rotation;
  const int lane = joint & 3;
  StoreLane(q.x, lane, rotation.x);
  StoreLane(q.y, lane, rotation.y);
  StoreLane(q.z, lane, rotation.z);
  StoreLane(q.w, lane, rotation.w);
}

Rig::Quaternion MatrixRotation(const Rig::Float4x4& matrix) {
  using Rig::Float3;
  const Float3 ax = Rig::Column3(matrix, 0), ay = Rig::Column3(matrix, 1), az = Rig::Column3(matrix, 2);
  constexpr float kDegenerate = 1e-16f;
  // These are squared lengths, so the limit corresponds to an axis length of 1e-8. It keeps the
  // divisions below away from zero.
  if (Rig::Dot(ax, ax) < kDegenerate || Rig::Dot(ay, ay) < kDegenerate || Rig::Dot(az, az) < kDegenerate) {
    return {0.f, 0.f, 0.f, 0.f};
  }
  // Keep X, rebuild Z from X and Y, then Y from Z and X: an orthonormal right-handed basis.
  const Float3 x = ax * (1.f / std::sqrt(Rig::Dot(ax, ax)));
  Float3 z = Rig::Cross(x, ay);
  const float zz = Rig::Dot(z, z);
  // X and Y can be long enough and still parallel, which makes the cross product vanish. The
  // negated comparison also catches NaN.
  if (!(zz >= kDegenerate)) return {0.f, 0.f, 0.f, 0.f};
  z = z * (1.f / std::sqrt(zz));
  // Already of unit length, since z and x are perpendicular unit vectors. Pure scales 2, 3, 4 thus
  // reduce to the identity basis.
  const Float3 y = Rig::Cross(z, x);
  Rig::Float4x4 basis = Rig::Float4x4::Identity();
  basis.cols[0] = Rig::simd::Load(x.x, x.y, x.z, 0.f);
  basis.cols[1] = Rig::simd::Load(y.x, y.y, y.z, 0.f);
  basis.cols[2] = Rig::simd::Load(z.x, z.y, z.z, 0.f);
  return Rig::QuaternionFromMatrix3(basis);
}

}  // namespace Animation::Procedural
