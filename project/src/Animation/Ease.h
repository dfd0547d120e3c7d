#pragma once
// The cubic ease-in-out of transitions and face fades.

namespace Animation {

// 4x³ below 0.5, else 1 − (2 − 2x)³ / 2: 0 at 0, 0.5 at 0.5, 1 at 1, flat at both ends. `x` is a
// ratio; values outside [0, 1] are not clamped (callers pass elapsed / duration with elapsed kept
// within the duration). Pure; any thread.
inline float Ease(float x) {
  if (x < 0.5f) return 4.f * x * x * x;
  const float t = 2.f - 2.f * x;
  return 1.f - t * t * t * 0.5f;
}

}  // namespace Animation
