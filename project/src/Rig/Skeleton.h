#pragma once
// The immutable runtime skeleton. Joints in depth-first pre-order (every parent precedes its
// children and a joint's descendants follow it as one block); parents as int16, -1 for roots;
// rest poses as SoA records whose unused lanes hold the identity. Built only by SkeletonBuilder.
// Thread: any, read-only once built.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Rig/Math.h"

namespace Rig {

class Skeleton {
 public:
  static constexpr int kMaxJoints = 1024;
  static constexpr int kNoParent = -1;

  int NumJoints() const { return static_cast<int>(parents_.size()); }
  int NumSoaJoints() const { return (NumJoints() + 3) / 4; }
  std::span<const int16_t> JointParents() const { return parents_; }
  std::span<const std::string> JointNames() const { return names_; }
  std::span<const SoaTransform> JointRestPoses() const { return restPoses_; }
  // Index of the first joint named exactly `name`, or -1.
  int FindJoint(std::string_view name) const;
  // True when joint `joint` has no children (the last joint is always a leaf).
  bool IsLeaf(int joint) const;
  // Bytes held: the object plus its arrays.
  size_t Size() const;

 private:
  friend class SkeletonBuilder;
  std::vector<int16_t> parents_;
  std::vector<std::string> names_;
  std::vector<SoaTransform> restPoses_;
};

}  // namespace Rig
