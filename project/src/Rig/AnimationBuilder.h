#pragma once
// Builds the runtime animation from a raw one. Offline: allocates; any thread.

#include <memory>

#include "Rig/Animation.h"
#include "Rig/RawAnimation.h"

namespace Rig {

class AnimationBuilder {
 public:
  // Null when `raw` does not validate. Per channel: no key holds the identity over the whole
  // clip, one key holds its value, otherwise the first value extends to time 0 and the last to
  // the duration. Quaternions are normalised per key (zero becomes the identity), the first key
  // is flipped to w >= 0 and every later key to the hemisphere of its predecessor.
  static std::unique_ptr<Animation> Build(const RawAnimation& raw);
};

}  // namespace Rig
