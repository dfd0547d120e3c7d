#include "Rig/RawAnimation.h"

#include <cmath>

namespace Rig {

namespace {
template <typename Key>
bool ValidateKeys(const std::vector<Key>& keys, float duration) {
  float previous = -1.f;
  for (const Key& k : keys) {
    // Written so that NaN fails every comparison.
    if (!std::isfinite(k.time) || !(k.time >= 0.f) || !(k.time <= duration) || !(k.time > previous)) return false;
    previous = k.time;
  }
  return true;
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
