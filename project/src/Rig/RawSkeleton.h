#pragma once
// The editable skeleton: a forest of named joints with local rest transforms. Offline data; any
// thread, no shared state.

#include <string>
#include <vector>

#include "Rig/Transform.h"

namespace Rig {

struct RawSkeleton {
  struct Joint {
    std::string name;
    Transform transform;  // local rest pose
    std::vector<Joint> children;
  };

  std::vector<Joint> roots;

  // Total number of joints in the forest.
  int NumJoints() const;
  // True when the forest holds at most the runtime's joint limit.
  bool Validate() const;
};

}  // namespace Rig
