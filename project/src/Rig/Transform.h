#pragma once
// A scalar affine transform (translation, rotation, scale), the offline form of one joint's pose.

#include "Rig/Math.h"

namespace Rig {

struct Transform {
  Float3 translation = Float3::Zero();
  Quaternion rotation = Quaternion::Identity();
  Float3 scale = Float3::One();

  static constexpr Transform Identity() { return {}; }
  friend constexpr bool operator==(const Transform&, const Transform&) = default;
};

}  // namespace Rig
