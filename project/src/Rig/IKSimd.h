#pragma once
// SSE2 helpers shared by the IK jobs. Internal to Rig.

#include <cmath>

#include "Rig/Math.h"

namespace Rig::ik {

// The solve keeps 3-vectors in SIMD registers (lane w held at 0) and scalars splat across all
// four lanes, so one instruction does a whole vector or feeds one without a shuffle. It is
// branch-free on anything that depends on the target: targets change every call.
using V = SimdFloat4;

// Squared lengths below this count as degenerate (a point, not a direction).
constexpr float kDegenerate2 = 1e-16f;
// Directions whose squared sine is below this (about 1e-3 rad) count as parallel: the part of one
// normal to the other is then rounding noise.
constexpr float kParallel2 = 1e-6f;

template <int X, int Y, int Z, int W>
inline V Swizzle(V v) {
  return _mm_shuffle_ps(v, v, _MM_SHUFFLE(W, Z, Y, X));
}
inline V Load3(Float3 v) { return _mm_setr_ps(v.x, v.y, v.z, 0.f); }
inline V Xyz(V v) { return _mm_and_ps(v, _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0))); }
inline V SignBits(V v) { return _mm_and_ps(v, _mm_set1_ps(-0.f)); }
inline float X(V v) { return _mm_cvtss_f32(v); }
// a·b over the four lanes, in every lane.
inline V Dot4(V a, V b) {
  const V m = _mm_mul_ps(a, b);
  const V t = _mm_add_ps(m, Swizzle<2, 3, 0, 1>(m));
  return _mm_add_ps(t, Swizzle<1, 0, 3, 2>(t));
}
inline V Dot3(V a, V b) { return Dot4(a, b); }  // 3-vectors: lane w is 0
inline V Cross3(V a, V b) {
  const V t = _mm_sub_ps(_mm_mul_ps(a, Swizzle<1, 2, 0, 3>(b)), _mm_mul_ps(Swizzle<1, 2, 0, 3>(a), b));
  return Swizzle<1, 2, 0, 3>(t);
}
// Quaternions as (x, y, z, w) lanes; Hamilton product, b applied first.
inline V QuatMul(V a, V b) {
  const V negW = _mm_setr_ps(0.f, 0.f, 0.f, -0.f);
  const V r0 = _mm_mul_ps(Swizzle<3, 3, 3, 3>(a), b);
  const V r1 = _mm_mul_ps(_mm_xor_ps(Swizzle<0, 1, 2, 0>(a), negW), Swizzle<3, 3, 3, 0>(b));
  const V r2 = _mm_mul_ps(_mm_xor_ps(Swizzle<1, 2, 0, 1>(a), negW), Swizzle<2, 0, 1, 1>(b));
  const V r3 = _mm_mul_ps(Swizzle<2, 0, 1, 2>(a), Swizzle<1, 2, 0, 2>(b));
  return _mm_sub_ps(_mm_add_ps(_mm_add_ps(r0, r1), r2), r3);
}
// Vector part of `v` with scalar part `w` (a splat). Lane w of a vector may hold −0, so it is masked.
inline V WithW(V v, V w) { return _mm_or_ps(Xyz(v), _mm_and_ps(w, _mm_castsi128_ps(_mm_setr_epi32(0, 0, 0, -1)))); }
inline Quaternion ToQuaternion(V q) {
  alignas(16) float f[4];
  simd::StorePtr(q, f);
  return {f[0], f[1], f[2], f[3]};
}

// Half angles (sin θ/2, cos θ/2), cos θ/2 ≥ 0, of θ ∈ (−π, π] from unit (cos θ, sin θ), without
// trig: (sin θ, 1 + cos θ) and (1 − cos θ, sin θ) are both proportional to the pair; each is taken
// where it does not cancel.
inline void HalfOf(V cosT, V sinT, V* s, V* c) {
  const V one = simd::One();
  const V backward = simd::CmpLt(cosT, simd::Zero());
  const V sv = simd::Select(backward, _mm_or_ps(simd::Sub(one, cosT), SignBits(sinT)), sinT);
  const V cv = simd::Select(backward, simd::Abs(sinT), simd::Add(one, cosT));
  const V n = simd::RSqrtNR(simd::MAdd(sv, sv, simd::Mul(cv, cv)));  // s² + c² ≥ 1
  *s = simd::Mul(sv, n);
  *c = simd::Mul(cv, n);
}

// The shared end of both solves: the shortest arc taking unit e onto unit t, preceded (when e
// points away from t, `back`) by a half turn about `halfTurn` (any axis normal to e; made exactly
// normal here), and combined with the swing (sin, cos of half the swing angle about t) plus
// `twistAngle`. Inputs of the arc: h = a + t with a = ±e towards t, k = 1 / sqrt(2 (1 + a·t)),
// et3 = e × t. Returns the quaternion with w ≥ 0.
inline V ArcSwingTwist(V e, V et3, V h, V k, V onePlusC, V back, V halfTurn, V swingS, V swingC, float twistAngle) {
  using namespace simd;
  halfTurn = Sub(halfTurn, Mul(e, Dot3(e, halfTurn)));  // normal to e to rounding, so −e is exact
  halfTurn = Mul(halfTurn, RSqrtNR(Dot3(halfTurn, halfTurn)));
  if (twistAngle != 0.f) {
    const V ts = Splat(std::sin(0.5f * twistAngle)), tc = Splat(std::cos(0.5f * twistAngle));
    const V sw = MAdd(ts, swingC, Mul(tc, swingS));
    swingC = Sub(Mul(tc, swingC), Mul(ts, swingS));
    swingS = sw;
  }
  // (t s, c) × (a × t, 1 + a·t) / |…| expands to (c (a × t) + s (a + t), c (1 + a·t)) / |…|;
  // then × (halfTurn, 0) or × identity.
  const V at3 = _mm_xor_ps(et3, SignBits(back));
  const V aligned = WithW(Mul(MAdd(at3, swingC, Mul(h, swingS)), k), Mul(Mul(swingC, onePlusC), k));
  const V q = QuatMul(aligned, Select(back, halfTurn, Load(0.f, 0.f, 0.f, 1.f)));
  return _mm_xor_ps(q, SignBits(Swizzle<3, 3, 3, 3>(q)));  // w ≥ 0
}

}  // namespace Rig::ik
