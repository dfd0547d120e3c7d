#pragma once
// What the pose, IK and physics nodes share: bone names resolved against the skeleton, model-space
// matrices up to a bone, and single-bone reads and writes inside SoA pose records.

#include <cstdint>
#include <span>
#include <string_view>

#include "Rig/Math.h"

namespace Rig {
class Skeleton;
}
namespace Animation {
struct OzzSkeleton;
}

namespace Animation::Procedural {

class PGraphInstance;

// The joint named `name` ignoring ASCII case (equal lengths); the last match wins. False when none
// matches or the skeleton has no runtime data.
bool ResolveBone(const OzzSkeleton& skeleton, std::string_view name, std::uint16_t* joint);
// The parent of `joint`, or -1 for a root (or an index outside the skeleton).
int ParentOf(const OzzSkeleton& skeleton, std::uint16_t joint);

// Model matrices of `pose` from the root up to and including `lastJoint` into the instance's
// scratch matrices (no root matrix). False when the job refuses (no skeleton, short buffers).
bool ComputeModelMatrices(PGraphInstance& instance, std::span<const Rig::SoaTransform> pose, int lastJoint);

// Copies `from` into `to` (min of both lengths).
void CopyPose(std::span<const Rig::SoaTransform> from, std::span<Rig::SoaTransform> to);

Rig::Float3 GetJointTranslation(std::span<const Rig::SoaTransform> pose, int joint);
Rig::Quaternion GetJointRotation(std::span<const Rig::SoaTransform> pose, int joint);
void SetJointTranslation(std::span<Rig::SoaTransform> pose, int joint, Rig::Float3 translation);
void SetJointRotation(std::span<Rig::SoaTransform> pose, int joint, Rig::Quaternion rotation);

// The rotation of a model matrix: axes normalised and made orthogonal first; a degenerate matrix
// (an axis of squared length below 1e-16) gives (0, 0, 0, 0).
Rig::Quaternion MatrixRotation(const Rig::Float4x4& matrix);
inline Rig::Float3 MatrixTranslation(const Rig::Float4x4& matrix) { return Rig::Column3(matrix, 3); }

}  // namespace Animation::Procedural
