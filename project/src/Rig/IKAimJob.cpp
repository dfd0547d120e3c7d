#include "Rig/IKAimJob.h"

#include <cmath>

namespace Rig {

namespace {

// Squared lengths below this count as degenerate (a point, not a direction).
constexpr float kDegenerate2 = 1e-16f;

inline Float3 ToFloat3(SimdFloat4 v) {
  return {_mm_cvtss_f32(v), _mm_cvtss_f32(_mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1))),
          _mm_cvtss_f32(_mm_movehl_ps(v, v))};
}
// a < b ? ifLess : otherwise, without a branch: targets change every call.
inline float SelectLess(float a, float b, float ifLess, float otherwise) {
  const SimdFloat4 mask = _mm_cmplt_ss(_mm_set_ss(a), _mm_set_ss(b));
  return _mm_cvtss_f32(simd::Select(mask, _mm_set_ss(ifLess), _mm_set_ss(otherwise)));
}
// 1 / sqrt(x) for x > 0, about 23 bits.
inline float RSqrt(float x) { return _mm_cvtss_f32(simd::RSqrtNR(_mm_set_ss(x))); }

}  // namespace

bool IKAimJob::Validate() const { return joint && jointCorrection && IsNormalizedEst(forward); }

bool IKAimJob::Run() const {
  if (!Validate()) return false;
  const auto identity = [this] {
    *jointCorrection = Quaternion::Identity();
    if (reached) *reached = false;
    return true;
  };
  if (!(weight > 0.f)) return identity();

  // Target and pole into joint space through the full inverse of the 3x3 block (rows are the
  // cofactor cross products), so scaled and sheared joints are handled alike.
  const Float3 c0 = ToFloat3(joint->cols[0]), c1 = ToFloat3(joint->cols[1]), c2 = ToFloat3(joint->cols[2]);
  const Float3 r0 = Cross(c1, c2), r1 = Cross(c2, c0), r2 = Cross(c0, c1);
  const float det = Dot(c0, r0);
  if (!(std::fabs(det) > 0.f)) return identity();
  const float invDet = 1.f / det;
  const Float3 toTarget = target - ToFloat3(joint->cols[3]);
  const Float3 targetJ = Float3{Dot(r0, toTarget), Dot(r1, toTarget), Dot(r2, toTarget)} * invDet;
  const Float3 poleJ = Float3{Dot(r0, poleVector), Dot(r1, poleVector), Dot(r2, poleVector)} * invDet;

  // The correction turns the offset with the joint, so the forward line from the offset must meet
  // the target's sphere: the point where it does, rotated onto the target, aims the line through it.
  const float radius2 = LengthSqr(targetJ);
  const float offset2 = LengthSqr(offset);
  if (!(offset2 < radius2)) return identity();
  const float ff = LengthSqr(forward), of = Dot(offset, forward);
  const float invFF = 1.f / ff;  // off the target's dependency chain
  const float lambda = (std::sqrt(of * of + ff * (radius2 - offset2)) - of) * invFF;
  const Float3 hit = offset + forward * lambda;  // |hit| = |targetJ|

  // The arc from e (towards `hit`) to t (towards the target). When e points away from t, a half
  // turn about up's part normal to e first takes e to −e, so the arc, from a = ±e, always spans
  // less than a right angle and stays well conditioned. Neither is applied as a rotation: the half
  // turn only negates up's component along e, and the arc maps
  // A(v) = v − ((a + t)·v) / (1 + a·t) · (a + t) + 2 (a·v) t.
  const float invRadius = RSqrt(radius2);
  const Float3 e = hit * invRadius, t = targetJ * invRadius;
  const float back = SelectLess(Dot(e, t), 0.f, 1.f, 0.f);
  const Float3 a = e * (1.f - 2.f * back), h = a + t;
  const float onePlusC = 1.f + Dot(a, t);  // ≥ 1
  const float k = RSqrt(2.f * onePlusC);
  const float upE = Dot(up, e);  // = a·(half-turned up) = t·(aimed up), either way
  Float3 halfTurn = up - e * upE;
  const float halfTurn2 = LengthSqr(halfTurn);
  if (halfTurn2 > kDegenerate2 * LengthSqr(up)) {
    halfTurn = halfTurn * RSqrt(halfTurn2);
  } else {
    halfTurn = Cross(e, {1.f, 0.f, 0.f});
    if (LengthSqr(halfTurn) < 1e-6f) halfTurn = Cross(e, {0.f, 1.f, 0.f});
    halfTurn = Normalize(halfTurn);
  }
  const Float3 upTurned = up - e * (2.f * back * upE);
  const Float3 upAimed = upTurned - h * (Dot(h, upTurned) * 2.f * k * k) + t * (2.f * upE);

  // Up and twist turn about t: the only axis that keeps the offset line on the target (it is the
  // aimed forward itself when there is no offset). The swing angle comes from up and the pole,
  // both taken normal to t.
  float swingS = 0.f, swingC = 1.f;
  const float poleT = Dot(poleJ, t);
  const float normals2 = (LengthSqr(up) - upE * upE) * (LengthSqr(poleJ) - poleT * poleT);
  if (normals2 > kDegenerate2 * kDegenerate2) {
    const float scale = RSqrt(normals2);
    const float cosTheta = (Dot(upAimed, poleJ) - upE * poleT) * scale;
    const float sinTheta = Dot(upAimed, Cross(poleJ, t)) * scale;
    // Half angles without trig: (sin θ, 1 + cos θ) or (1 − cos θ, sin θ), whichever does not cancel.
    swingS = SelectLess(cosTheta, 0.f, std::copysign(1.f - cosTheta, sinTheta), sinTheta);
    swingC = SelectLess(cosTheta, 0.f, std::fabs(sinTheta), 1.f + cosTheta);
    const float n = RSqrt(swingS * swingS + swingC * swingC);  // ≥ 1 before normalising
    swingS *= n;
    swingC *= n;
  }
  if (twistAngle != 0.f) {
    const float ts = std::sin(0.5f * twistAngle), tc = std::cos(0.5f * twistAngle);
    const float s = ts * swingC + tc * swingS;
    swingC = tc * swingC - ts * swingS;
    swingS = s;
  }

  // (t s, c) × (a × t, 1 + a·t) / |…| expands to (c (a × t) + s (a + t), c (1 + a·t)) / |…|;
  // then × (halfTurn, 0) or × identity.
  const Float3 v = (Cross(a, t) * swingC + h * swingS) * k;
  Quaternion q = Quaternion{v.x, v.y, v.z, swingC * onePlusC * k} *
                 Quaternion{halfTurn.x * back, halfTurn.y * back, halfTurn.z * back, 1.f - back};
  const float flip = std::copysign(1.f, q.w);  // w ≥ 0, without a branch on a per-call coin toss
  q = {q.x * flip, q.y * flip, q.z * flip, q.w * flip};

  if (weight < 1.f) {  // nlerp from the identity: w ≥ 0, no hemisphere test
    q = Normalize({q.x * weight, q.y * weight, q.z * weight, q.w * weight + (1.f - weight)});
  }
  *jointCorrection = q;
  if (reached) *reached = weight >= 1.f;
  return true;
}

}  // namespace Rig
