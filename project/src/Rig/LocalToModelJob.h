#pragma once
// Converts local-space SoA transforms to model-space matrices along the skeleton's hierarchy.
// Never allocates. Thread: any; owns nothing.

#include <span>

#include "Rig/Math.h"
#include "Rig/Skeleton.h"

namespace Rig {

// model[i] = parentModel × (T·R·S) with parentModel = *root (identity when null) for roots, else the
// parent's matrix already in `output`. Processes from `from` (from + 1 when `fromExcluded`) while
// the index is ≤ `to` and the joint lies in `from`'s subtree; `from` = kFromRoot processes the
// whole skeleton; `to` = -1 writes nothing and succeeds. Valid when the skeleton is set, `input`
// holds at least its SoA joint count and `output` at least its joint count.
struct LocalToModelJob {
  static constexpr int kFromRoot = -1;

  const Skeleton* skeleton = nullptr;
  const Float4x4* root = nullptr;
  int from = kFromRoot;
  int to = Skeleton::kMaxJoints;
  bool fromExcluded = false;
  std::span<const SoaTransform> input;
  std::span<Float4x4> output;

  bool Validate() const;
  bool Run() const;
};

}  // namespace Rig
