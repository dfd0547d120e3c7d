#pragma once
// Two-bone IK: local-space corrections of the start and mid joints that bring the end joint onto
// a target. Corrections are multiplied on the right: local rotation ← local rotation × correction.
// Never allocates. Thread: any; owns nothing.

#include "Rig/Math.h"

namespace Rig {

// Valid when the three joint matrices and both correction outputs are set and `midAxis` passes
// the fast normalised test (|len² − 1| < 2e-3); the pole is not checked. Run() validates first and
// leaves the outputs untouched when invalid. All positions and the pole are in model space;
// `midAxis` is in the mid joint's local space. The chain keeps bending to the side of `midAxis` it
// bends to now (a straight chain bends positively about it). Joint matrices may carry scale: the
// solve is exact for positive scales that are uniform along the parents (a joint's own scale may be
// non-uniform); mirrored joints are not supported. `reached`: |l1 − l2| < d ≤ the softening start
// (d the start → target distance) and weight ≥ 1. A pole that is zero or within about 1e-3 rad of
// the start → target axis aligns nothing: the start turns by the plain shortest arc, then the twist.
struct IKTwoBoneJob {
  Float3 target = Float3::Zero();
  Float3 poleVector = {0.f, 1.f, 0.f};
  Float3 midAxis = {0.f, 0.f, 1.f};
  float weight = 1.f;      // ≤ 0: identity corrections; < 1: nlerp from the identity
  float twistAngle = 0.f;  // radians, about the start → target axis
  float soften = 1.f;      // clamped to [0, 1]; 1 = no softening
  const Float4x4* startJoint = nullptr;
  const Float4x4* midJoint = nullptr;
  const Float4x4* endJoint = nullptr;
  Quaternion* startJointCorrection = nullptr;
  Quaternion* midJointCorrection = nullptr;
  bool* reached = nullptr;  // optional

  bool Validate() const;
  bool Run() const;
};

}  // namespace Rig
