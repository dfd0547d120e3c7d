#pragma once
// Builds the runtime skeleton from a raw one. Offline: allocates; any thread.

#include <memory>

#include "Rig/RawSkeleton.h"
#include "Rig/Skeleton.h"

namespace Rig {

class SkeletonBuilder {
 public:
  // Null when the raw skeleton holds more than Skeleton::kMaxJoints joints. An empty raw skeleton
  // builds a valid skeleton of zero joints. Names are not checked. Rest rotations are normalised
  // (zero length becomes the identity).
  static std::unique_ptr<Skeleton> Build(const RawSkeleton& raw);
};

}  // namespace Rig
