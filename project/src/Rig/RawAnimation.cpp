#include "Rig/RawAnimation.h"

#include <emmintrin.h>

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
  // and without an early exit: four times at a time, each against the one before it.
  const float last = std::min(duration, std::numeric_limits<float>::max());
  bool ok = keys.front().time >= 0.f;
  const size_t n = keys.size();
  size_t i = 0;
  if (n >= 4) {
    const __m128 end = _mm_set1_ps(last);
    __m128 previous = _mm_set1_ps(-std::numeric_limits<float>::infinity());
    __m128 good = _mm_castsi128_ps(_mm_set1_epi32(-1));
    for (; i + 4 <= n; i += 4) {
      const __m128 t = _mm_setr_ps(keys[i].time, keys[i + 1].time, keys[i + 2].time, keys[i + 3].time);
      // t shifted up by one lane, the previous block's last time in lane 0.
      const __m128 before =
          _mm_shuffle_ps(_mm_shuffle_ps(previous, t, _MM_SHUFFLE(0, 0, 3, 3)), t, _MM_SHUFFLE(2, 1, 2, 0));
      good = _mm_and_ps(good, _mm_and_ps(_mm_cmpgt_ps(t, before), _mm_cmple_ps(t, end)));
      previous = t;
    }
    ok &= _mm_movemask_ps(good) == 0xF;
  }
  float previous = i > 0 ? keys[i - 1].time : -std::numeric_limits<float>::infinity();
  for (; i < n; ++i) {
    const float t = keys[i].time;
    ok &= (t > previous) & (t <= last);
    previous = t;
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
