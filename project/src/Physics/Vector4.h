#pragma once
// Single-register vector and quaternion operations of the spring solver: a position or direction
// is (x, y, z, w) in one SimdFloat4, a quaternion (x, y, z, w) likewise. Pure inline functions;
// any thread.

#include <cmath>

#include "Rig/Math.h"

namespace Physics::v4 {

using Rig::SimdFloat4;

template <int X, int Y, int Z, int W>
inline SimdFloat4 Swizzle(SimdFloat4 v) {
  return _mm_shuffle_ps(v, v, _MM_SHUFFLE(W, Z, Y, X));
}

// The sum of all four lanes of a * b, in every lane.
inline SimdFloat4 Dot4(SimdFloat4 a, SimdFloat4 b) {
  const SimdFloat4 m = _mm_mul_ps(a, b);
  const SimdFloat4 s = _mm_add_ps(m, Swizzle<1, 0, 3, 2>(m));
  return _mm_add_ps(s, Swizzle<2, 3, 0, 1>(s));
}
inline float Dot4f(SimdFloat4 a, SimdFloat4 b) { return _mm_cvtss_f32(Dot4(a, b)); }

inline SimdFloat4 MaskXyz() { return _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0)); }
// (x, y, z, 0).
inline SimdFloat4 Xyz0(SimdFloat4 v) { return _mm_and_ps(v, MaskXyz()); }
// (x, y, z, w) with w replaced.
inline SimdFloat4 WithW(SimdFloat4 v, float w) {
  return _mm_or_ps(Xyz0(v), _mm_andnot_ps(MaskXyz(), _mm_set1_ps(w)));
}
inline float GetW(SimdFloat4 v) { return _mm_cvtss_f32(Swizzle<3, 3, 3, 3>(v)); }

// Dot product of x, y, z, in every lane.
inline SimdFloat4 Dot3(SimdFloat4 a, SimdFloat4 b) { return Dot4(Xyz0(a), b); }
inline float Dot3f(SimdFloat4 a, SimdFloat4 b) { return _mm_cvtss_f32(Dot3(a, b)); }

// Cross product of x, y, z; w of the result is 0 for finite input.
inline SimdFloat4 Cross3(SimdFloat4 a, SimdFloat4 b) {
  return _mm_sub_ps(_mm_mul_ps(Swizzle<1, 2, 0, 3>(a), Swizzle<2, 0, 1, 3>(b)),
                    _mm_mul_ps(Swizzle<2, 0, 1, 3>(a), Swizzle<1, 2, 0, 3>(b)));
}

// Hamilton product: a * b applies b first.
inline SimdFloat4 QuatMul(SimdFloat4 a, SimdFloat4 b) {
  const SimdFloat4 signW = _mm_setr_ps(0.f, 0.f, 0.f, -0.f);
  const SimdFloat4 t0 = _mm_mul_ps(Swizzle<3, 3, 3, 3>(a), b);
  const SimdFloat4 t1 = _mm_mul_ps(Swizzle<0, 1, 2, 0>(a), Swizzle<3, 3, 3, 0>(b));
  const SimdFloat4 t2 = _mm_mul_ps(Swizzle<1, 2, 0, 1>(a), Swizzle<2, 0, 1, 1>(b));
  const SimdFloat4 t3 = _mm_mul_ps(Swizzle<2, 0, 1, 2>(a), Swizzle<1, 2, 0, 2>(b));
  return _mm_sub_ps(_mm_add_ps(_mm_add_ps(t0, _mm_xor_ps(t1, signW)), _mm_xor_ps(t2, signW)), t3);
}
inline SimdFloat4 Conjugate(SimdFloat4 q) { return _mm_xor_ps(q, _mm_setr_ps(-0.f, -0.f, -0.f, 0.f)); }

// q negated when dot(reference, q) < 1e-5: the hemisphere test of the solver (not < 0, so a
// quaternion exactly perpendicular to the reference is flipped too).
inline SimdFloat4 ToHemisphereOf(SimdFloat4 reference, SimdFloat4 q) {
  const SimdFloat4 flip = _mm_cmplt_ps(Dot4(reference, q), _mm_set1_ps(1e-5f));
  return _mm_xor_ps(q, _mm_and_ps(flip, _mm_set1_ps(-0.f)));
}

// Unit-length q (exact square root); zero-length input gives NaN lanes.
inline SimdFloat4 Normalize4(SimdFloat4 q) { return _mm_div_ps(q, _mm_sqrt_ps(Dot4(q, q))); }

// The rotation axis (w = 0) and angle (radians) of a quaternion: w clamped into [-1, 1]; when
// sqrt(1 - w²) < 0.001 the axis is (1, 0, 0) and the angle 0.
struct AxisAngle {
  SimdFloat4 axis;
  float angle;
};
inline AxisAngle ToAxisAngle(SimdFloat4 q) {
  float w = GetW(q);
  w = w < -1.f ? -1.f : (w > 1.f ? 1.f : w);
  const float s = std::sqrt(1.f - w * w);
  if (!(s >= 0.001f)) return {_mm_setr_ps(1.f, 0.f, 0.f, 0.f), 0.f};
  return {Xyz0(_mm_mul_ps(q, _mm_set1_ps(1.f / s))), 2.f * std::acos(w)};
}
// The turn from `from` to `to` as axis and angle: conjugate(from′) ⊗ to read as ToAxisAngle, with
// from′ = `from` taken into `to`'s hemisphere (ToHemisphereOf).
inline AxisAngle RotationError(SimdFloat4 from, SimdFloat4 to) {
  return ToAxisAngle(QuatMul(Conjugate(ToHemisphereOf(to, from)), to));
}
// (axis × sin(angle / 2), cos(angle / 2)); `axis` unit length with w = 0.
inline SimdFloat4 FromAxisAngle(SimdFloat4 axis, float angle) {
  const float half = 0.5f * angle;
  return WithW(_mm_mul_ps(axis, _mm_set1_ps(std::sin(half))), std::cos(half));
}

}  // namespace Physics::v4
