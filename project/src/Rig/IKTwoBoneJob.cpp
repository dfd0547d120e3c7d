#include "Rig/IKTwoBoneJob.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Rig {

namespace {

// Squared lengths below this count as degenerate (a point, not a direction).
constexpr float kDegenerate2 = 1e-16f;

inline Float3 ToFloat3(SimdFloat4 v) {
  return {_mm_cvtss_f32(v), _mm_cvtss_f32(_mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1))),
          _mm_cvtss_f32(_mm_movehl_ps(v, v))};
}

// The solve is branch-free on anything that depends on the target: targets change every call and
// mispredicted branches would cost more than the maths.
inline float Clamp(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }
// a < b ? ifLess : otherwise
inline float SelectLess(float a, float b, float ifLess, float otherwise) {
  const SimdFloat4 mask = _mm_cmplt_ss(_mm_set_ss(a), _mm_set_ss(b));
  return _mm_cvtss_f32(simd::Select(mask, _mm_set_ss(ifLess), _mm_set_ss(otherwise)));
}
// 1 / sqrt(x) for x > 0, about 23 bits.
inline float RSqrt(float x) { return _mm_cvtss_f32(simd::RSqrtNR(_mm_set_ss(x))); }

// Half-angle pair (sin θ/2, cos θ/2), cos θ/2 ≥ 0, of a rotation about an axis known to the caller.
struct HalfAngle {
  float s = 0.f, c = 1.f;
};

inline HalfAngle Compose(HalfAngle a, HalfAngle b) { return {a.s * b.c + a.c * b.s, a.c * b.c - a.s * b.s}; }

// Half angles of θ ∈ (−π, π] from unit (cos θ, sin θ), without trig: (sin θ, 1 + cos θ) and
// (1 − cos θ, sin θ) are both proportional to the pair; each is taken where it does not cancel.
inline HalfAngle HalfOf(float cosT, float sinT) {
  const float s = SelectLess(cosT, 0.f, std::copysign(1.f - cosT, sinT), sinT);
  const float c = SelectLess(cosT, 0.f, std::fabs(sinT), 1.f + cosT);
  const float n = RSqrt(s * s + c * c);  // s² + c² ≥ 1
  return {s * n, c * n};
}

// Rotation part of a joint matrix, its own scale (even non-uniform) left out: the axis columns and
// their reciprocal lengths. Exact when the parents' scale is uniform.
struct JointBasis {
  SimdFloat4 rows[3];    // rows of the 3x3 block: lane i holds column i
  SimdFloat4 invLength;  // lanes x, y, z: 1 / |column|
};

inline JointBasis Basis(const Float4x4& m) {
  SimdFloat4 rows[4];
  simd::Transpose4x4(m.cols, rows);
  const SimdFloat4 len2 = simd::MAdd(rows[0], rows[0], simd::MAdd(rows[1], rows[1], simd::Mul(rows[2], rows[2])));
  return {{rows[0], rows[1], rows[2]}, simd::RSqrtNR(simd::Max(len2, simd::Splat(kDegenerate2)))};
}

// Model direction of local direction `v`.
inline Float3 ToModel(const Float4x4& m, const JointBasis& b, Float3 v) {
  const SimdFloat4 k = simd::Mul(b.invLength, simd::Load(v.x, v.y, v.z, 0.f));
  const SimdFloat4 kx = _mm_shuffle_ps(k, k, _MM_SHUFFLE(0, 0, 0, 0));
  const SimdFloat4 ky = _mm_shuffle_ps(k, k, _MM_SHUFFLE(1, 1, 1, 1));
  const SimdFloat4 kz = _mm_shuffle_ps(k, k, _MM_SHUFFLE(2, 2, 2, 2));
  return ToFloat3(simd::MAdd(m.cols[0], kx, simd::MAdd(m.cols[1], ky, simd::Mul(m.cols[2], kz))));
}

// Local direction of model direction `v`: the transposed rotation.
inline Float3 ToLocal(const JointBasis& b, Float3 v) {
  const SimdFloat4 dots = simd::MAdd(b.rows[0], simd::Splat(v.x),
                                     simd::MAdd(b.rows[1], simd::Splat(v.y), simd::Mul(b.rows[2], simd::Splat(v.z))));
  return ToFloat3(simd::Mul(dots, b.invLength));
}

// nlerp from the identity; `q` has w ≥ 0, so no hemisphere test.
inline Quaternion Weighted(Quaternion q, float weight) {
  if (weight >= 1.f) return q;
  const Quaternion l{q.x * weight, q.y * weight, q.z * weight, q.w * weight + (1.f - weight)};
  const float inv = RSqrt(Dot(l, l));
  return {l.x * inv, l.y * inv, l.z * inv, l.w * inv};
}

}  // namespace

bool IKTwoBoneJob::Validate() const {
  return startJoint && midJoint && endJoint && startJointCorrection && midJointCorrection && IsNormalizedEst(midAxis);
}

bool IKTwoBoneJob::Run() const {
  if (!Validate()) return false;
  if (!(weight > 0.f)) {
    *startJointCorrection = Quaternion::Identity();
    *midJointCorrection = Quaternion::Identity();
    if (reached) *reached = false;
    return true;
  }

  const Float3 sm = ToFloat3(simd::Sub(midJoint->cols[3], startJoint->cols[3]));
  const Float3 me = ToFloat3(simd::Sub(endJoint->cols[3], midJoint->cols[3]));
  const Float3 st = target - ToFloat3(startJoint->cols[3]);
  const JointBasis startBasis = Basis(*startJoint);
  const JointBasis midBasis = Basis(*midJoint);
  const float l1sq = LengthSqr(sm), l2sq = LengthSqr(me), dsq = LengthSqr(st);
  alignas(16) float len[4];  // l1, l2, d, |midAxis|
  simd::StorePtr(simd::Sqrt(simd::Load(l1sq, l2sq, dsq, LengthSqr(midAxis))), len);
  const float l1 = len[0], l2 = len[1], d = len[2];

  // Softening eases the chain into full extension instead of snapping straight:
  // r = 3 / (α + 3), α = (d − da) / ds, computed whatever d is and kept only past da.
  const float chain = l1 + l2;
  const float da = chain * (soften < 1.f ? (soften > 0.f ? soften : 0.f) : 1.f);  // NaN: no softening
  const float ds = chain - da;
  const float r = 3.f * ds / (std::max(d - da, 0.f) + 3.f * ds + std::numeric_limits<float>::min());
  const float r2 = r * r;
  const float softFrom = ds > 0.f ? da : std::numeric_limits<float>::infinity();
  const float aimed = SelectLess(softFrom, d, da + ds * (1.f - r2 * r2), d);

  // Mid: turn the end bone about the hinge until the start → end distance is `aimed`. Working with
  // the bones' components normal to the hinge keeps this exact for a hinge that is not normal to
  // the chain plane; for a normal hinge it is the law-of-cosines angle minus the current one.
  // Trig-free: the angles live as (cos, sin) pairs.
  const Float3 localAxis = midAxis * (1.f / len[3]);
  const Float3 axis = ToModel(*midJoint, midBasis, localAxis);
  const float as = Dot(axis, sm), ae = Dot(axis, me);
  const float uv2 = (l1sq - as * as) * (l2sq - ae * ae);
  const float sinPsi = Dot(Cross(sm, me), axis);  // |u||v| sin ψ, ψ the signed bend about the hinge
  const float cosPsi = Dot(sm, me) - as * ae;     // |u||v| cos ψ
  const float side = sinPsi < 0.f ? -1.f : 1.f;   // keeps the chain bending to the side it bends now
  HalfAngle bend;
  Float3 meBent = me;
  float se2 = LengthSqr(sm + me);  // |start → bent end|², known before the end is bent
  if (uv2 > kDegenerate2 * kDegenerate2) {
    const float invUV = RSqrt(uv2);
    const float c = Clamp((0.5f * (aimed * aimed - l1sq - l2sq) - as * ae) * invUV, -1.f, 1.f);
    se2 = l1sq + l2sq + 2.f * (as * ae + c * uv2 * invUV);
    const float s = side * std::sqrt(1.f - c * c);
    const float cosPhi = (c * cosPsi + s * sinPsi) * invUV;
    const float sinPhi = (s * cosPsi - c * sinPsi) * invUV;
    bend = HalfOf(cosPhi, sinPhi);
    meBent = me * cosPhi + Cross(axis, me) * sinPhi + axis * (ae * (1.f - cosPhi));
  }

  // Start: the shortest arc taking the bent end's direction e onto the target's t, then a swing
  // about t bringing the chain plane to the pole (the mid towards it), then the twist. The mid's
  // side comes from the hinge, not from the mid position, so it stays defined (and the roll stable)
  // at full extension. When e points away from t (e·t < 0), a half turn about the mid side first
  // takes e to −e, so the arc always spans less than a right angle and stays well conditioned.
  // The arc from a to t is never applied as a rotation: for v normal to a,
  // A(v) = v − (t·v) / (1 + a·t) · (a + t), so the swing angle is a few dot products.
  const Float3 se = sm + meBent;
  const Float3 midSide = Cross(axis, se) * -side;  // normal to se, towards the mid
  const float axial = as + ae;                     // the bend keeps the end's hinge component
  const float side2 = se2 - axial * axial;
  const float poleSt = Dot(poleVector, st);
  const float poleNormal2 = LengthSqr(poleVector) * dsq - poleSt * poleSt;  // |pole ⟂ t|² · d²
  alignas(16) float inv[4];  // 1/|se|, 1/|midSide|, 1/(|pole ⟂ t| d), 1/d
  simd::StorePtr(simd::RSqrtNR(simd::Max(simd::Load(se2, side2, poleNormal2, dsq), simd::Splat(kDegenerate2))), inv);

  Quaternion startModel = Quaternion::Identity();
  if (se2 > kDegenerate2 && dsq > kDegenerate2) {
    const Float3 e = se * inv[0], t = st * inv[3];
    const bool hasSide = side2 > kDegenerate2 * se2;
    Float3 halfTurn = midSide * inv[1];
    if (!hasSide) {
      halfTurn = Cross(e, {1.f, 0.f, 0.f});
      if (LengthSqr(halfTurn) < 1e-6f) halfTurn = Cross(e, {0.f, 1.f, 0.f});
      halfTurn = Normalize(halfTurn);
    }
    const float back = SelectLess(Dot(e, t), 0.f, 1.f, 0.f);
    const Float3 a = e * (1.f - 2.f * back), h = a + t;
    const float onePlusC = 1.f + Dot(a, t);  // ≥ 1
    const float k = RSqrt(2.f * onePlusC);

    HalfAngle swing;
    if (hasSide && poleNormal2 > kDegenerate2 * dsq) {
      const float g = Dot(t, midSide) * 2.f * k * k;  // the half turn leaves midSide as it is
      const Float3 poleCrossT = Cross(poleVector, t);
      const float scale = inv[1] * inv[2] * d;
      swing = HalfOf((Dot(midSide, poleVector) - g * Dot(h, poleVector)) * scale,
                     (Dot(midSide, poleCrossT) - g * Dot(h, poleCrossT)) * scale);
    }
    if (twistAngle != 0.f) swing = Compose({std::sin(0.5f * twistAngle), std::cos(0.5f * twistAngle)}, swing);

    // (t s, c) × (a × t, 1 + a·t) / |…| expands to (c (a × t) + s (a + t), c (1 + a·t)) / |…|;
    // then × (halfTurn, 0) or × identity.
    const Float3 v = (Cross(a, t) * swing.c + h * swing.s) * k;
    const Quaternion aligned{v.x, v.y, v.z, swing.c * onePlusC * k};
    startModel = aligned * Quaternion{halfTurn.x * back, halfTurn.y * back, halfTurn.z * back, 1.f - back};
    const float flip = std::copysign(1.f, startModel.w);
    startModel = {startModel.x * flip, startModel.y * flip, startModel.z * flip, startModel.w * flip};
  }
  const Float3 startLocal = ToLocal(startBasis, {startModel.x, startModel.y, startModel.z});

  *startJointCorrection = Weighted({startLocal.x, startLocal.y, startLocal.z, startModel.w}, weight);
  *midJointCorrection = Weighted({localAxis.x * bend.s, localAxis.y * bend.s, localAxis.z * bend.s, bend.c}, weight);
  if (reached) *reached = weight >= 1.f && std::fabs(l1 - l2) < d && d <= da;
  return true;
}

}  // namespace Rig
