#pragma once
// A registered runtime skeleton: the Rig skeleton, which joints the graph writes to the game, and
// the skeleton's name (a race editor ID or "DEFAULT"). Immutable once registered (the default
// object is filled once, before any lookup uses it). Thread: any, read-only.

#include <bitset>
#include <memory>
#include <string>

#include "Rig/Skeleton.h"

namespace Animation {

struct OzzSkeleton {
  using JointMask = std::bitset<Rig::Skeleton::kMaxJoints>;

  std::unique_ptr<Rig::Skeleton> data;  // absent only in the default object before it is built
  JointMask controlledJoints;           // bit i set = the graph writes joint i to the game
  std::string name;

  // A skeleton without runtime data counts as zero joints.
  int NumJoints() const { return data ? data->NumJoints() : 0; }
};

}  // namespace Animation
