#pragma once
// Aim IK: a local-space correction that points a joint's forward axis (shifted by an offset) at a
// target, keeps its up axis towards a pole and applies a twist. Multiply on the right: local
// rotation ← local rotation × correction. Never allocates. Thread: any; owns nothing.

#include "Rig/Math.h"

namespace Rig {

// Valid when the joint matrix and the correction output are set and `forward` passes the fast
// normalised test (|len² − 1| < 2e-3). Run() validates first and leaves the outputs untouched when
// invalid. `target` and `poleVector` in model space; `forward`, `up` and `offset` in the joint's
// local space. An offset outside the sphere through the target gives the identity, not reached.
// Up alignment and twist turn about the joint → target axis (the aimed forward when there is no
// offset), so an offset's forward line stays on the target; a pole or up that is zero or within
// about 1e-3 rad of that axis aligns nothing (the plain shortest arc, then the twist). Exact for a
// joint whose own scale is uniform; mirrored joints are not supported.
struct IKAimJob {
  Float3 target = Float3::Zero();
  Float3 forward = {1.f, 0.f, 0.f};
  Float3 offset = Float3::Zero();
  Float3 up = {0.f, 1.f, 0.f};
  Float3 poleVector = {0.f, 1.f, 0.f};
  float twistAngle = 0.f;  // radians
  float weight = 1.f;      // ≤ 0: identity; < 1: interpolated from the identity
  const Float4x4* joint = nullptr;
  Quaternion* jointCorrection = nullptr;
  bool* reached = nullptr;  // optional

  bool Validate() const;
  bool Run() const;
};

}  // namespace Rig
