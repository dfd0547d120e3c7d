#include "Rig/RawAnimation.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Rig {

namespace {
template <typename Key>
bool ValidateKeys(const std::vector<Key>& keys, float duration) {
  if (keys.empty()) return true;
  // Times in [0, duration], finite, strictly increasing: the first at or above 0 and each above
  // its predecessor and at most the (finite) end. Written so that NaN fails every comparison,
  // and without an early exit, so that the loop runs branch-free.
  const float last = std::min(duration, std::numeric_limits<float>::max());
  bool ok = keys.front().time >= 0.f;
  float previous = -std::numeric_limits<float>::infinity();
  for (const Key& k : keys) {
    ok &= (k.time > previous) & (k.time <= last);
    previous = k.time;
  }
  return ok;
}
}  // namespace

bool RawAnimation::JointTrack::Validate(float durationSeconds) const {
  return ValidateKeys(translations, durationSeconds) && ValidateKeys(rotations, durationSeconds) &&
         ValidateKeys(scales, durationSeconds);
}

bool RawAnimation::Validate() const {
  if (!std::isfinite(duration) || !(duration > 0.f)) return false;
  if (tracks.size() > static_cast<size_t>(kMaxTracks)) return false;
  for (const JointTrack& t : tracks)
    if (!t.Validate(duration)) return false;
  return true;
}

}  // namespace Rig
