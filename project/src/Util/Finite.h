#pragma once
// Checks of numbers arriving from outside (scripts, the C interface) where only a finite value
// makes sense: a NaN or infinite time, speed, position or variable never reaches a graph.

#include <cmath>

namespace Util {

// Seconds as given, 0 when not finite (a transition that never ends would keep a graph forever).
inline float FiniteOrZero(float seconds) noexcept { return std::isfinite(seconds) ? seconds : 0.f; }

template <class... Floats>
inline bool AllFinite(Floats... values) noexcept {
  return (std::isfinite(values) && ...);
}

}  // namespace Util
