#pragma once
// Removes keys that a tolerance makes redundant, measured at a distance from each joint and
// accumulated along the hierarchy. Offline: allocates; any thread.

#include <unordered_map>

#include "Rig/RawAnimation.h"
#include "Rig/Skeleton.h"

namespace Rig {

class AnimationOptimizer {
 public:
  struct Setting {
    float tolerance = 1e-3f;  // model-space units
    float distance = 1e-1f;   // units from the joint at which errors are measured
  };

  Setting setting;
  // Per-joint settings replacing `setting` for that joint (keyed by joint index).
  std::unordered_map<int, Setting> jointSettings;

  // False (output untouched) when `output` is null, `input` does not validate or its track count
  // differs from the skeleton's joint count. Otherwise `output` gets the same duration, name and track count, with
  // each channel reduced by Ramer–Douglas–Peucker, then trailing keys dropped while holding their
  // predecessor stays within tolerance of every key they stood for (a constant channel keeps one
  // key, an identity channel none). Kept keys are unchanged copies of the input's.
  bool Optimize(const RawAnimation& input, const Skeleton& skeleton, RawAnimation* output) const;
};

}  // namespace Rig
