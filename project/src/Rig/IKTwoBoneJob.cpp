#include "Rig/IKTwoBoneJob.h"

#include "Rig/IKSimd.h"

#include <cmath>
#include <limits>

namespace Rig {

namespace {

using namespace ik;

// nlerp from the identity; `q` has w ≥ 0, so no hemisphere test.
inline V Weighted(V q, float weight) {
  if (weight >= 1.f) return q;
  const V l = simd::MAdd(q, simd::Splat(weight), simd::Load(0.f, 0.f, 0.f, 1.f - weight));
  return simd::Mul(l, simd::RSqrtNR(Dot4(l, l)));
}

// Rotation part of a joint matrix, its own scale (even non-uniform) left out: the rows of the 3x3
// block and the reciprocal lengths of its columns. Exact when the parents' scale is uniform.
struct JointBasis {
  V rows[3];    // lane i holds column i
  V invLength;  // lanes x, y, z: 1 / |column|
};

inline JointBasis Basis(const Float4x4& m) {
  V rows[4];
  simd::Transpose4x4(m.cols, rows);
  const V len2 = simd::MAdd(rows[0], rows[0], simd::MAdd(rows[1], rows[1], simd::Mul(rows[2], rows[2])));
  return {{rows[0], rows[1], rows[2]}, simd::RSqrtNR(simd::Max(len2, simd::Splat(kDegenerate2)))};
}

// Model direction of local direction `v`.
inline V ToModel(const Float4x4& m, const JointBasis& b, V v) {
  const V k = simd::Mul(b.invLength, v);
  return Xyz(simd::MAdd(m.cols[0], Swizzle<0, 0, 0, 0>(k),
                        simd::MAdd(m.cols[1], Swizzle<1, 1, 1, 1>(k), simd::Mul(m.cols[2], Swizzle<2, 2, 2, 2>(k)))));
}

// Local direction of model direction `v`.
inline V ToLocal(const JointBasis& b, V v) {
  const V dots =
      simd::MAdd(b.rows[0], Swizzle<0, 0, 0, 0>(v),
                 simd::MAdd(b.rows[1], Swizzle<1, 1, 1, 1>(v), simd::Mul(b.rows[2], Swizzle<2, 2, 2, 2>(v))));
  return Xyz(simd::Mul(dots, b.invLength));
}

}  // namespace

bool IKTwoBoneJob::Validate() const {
  return startJoint && midJoint && endJoint && startJointCorrection && midJointCorrection && IsNormalizedEst(midAxis);
}

bool IKTwoBoneJob::Run() const {
  using namespace simd;
  if (!Validate()) return false;
  if (!(weight > 0.f)) {
    *startJointCorrection = Quaternion::Identity();
    *midJointCorrection = Quaternion::Identity();
    if (reached) *reached = false;
    return true;
  }
  const V one = One(), zero = Zero(), identity = Load(0.f, 0.f, 0.f, 1.f);

  const V sm = Xyz(Sub(midJoint->cols[3], startJoint->cols[3]));
  const V me = Xyz(Sub(endJoint->cols[3], midJoint->cols[3]));
  const V st = Xyz(Sub(Load3(target), startJoint->cols[3]));
  const JointBasis startBasis = Basis(*startJoint);
  const JointBasis midBasis = Basis(*midJoint);
  const V l1sq = Dot3(sm, sm), l2sq = Dot3(me, me), dsq = Dot3(st, st);
  const V l1 = Sqrt(l1sq), l2 = Sqrt(l2sq), d = Sqrt(dsq);

  // Softening eases the chain into full extension instead of snapping straight:
  // r = 3 / (α + 3), α = (d − da) / ds, computed whatever d is and kept only past da.
  const float softenRatio = soften < 1.f ? (soften > 0.f ? soften : 0.f) : 1.f;  // NaN: no softening
  const V chain = Add(l1, l2);
  const V da = Mul(chain, Splat(softenRatio));
  const V ds = Sub(chain, da);
  const V ds3 = Mul(ds, Splat(3.f));
  const V r = Div(ds3, Add(Max(Sub(d, da), zero), Add(ds3, Splat(std::numeric_limits<float>::min()))));
  const V r2 = Mul(r, r);
  const V softFrom = Select(CmpGt(ds, zero), da, Splat(std::numeric_limits<float>::infinity()));
  const V aimed = Select(CmpLt(softFrom, d), MAdd(ds, Sub(one, Mul(r2, r2)), da), d);

  // Mid: turn the end bone about the hinge until the start → end distance is `aimed`. Working with
  // the bones' components normal to the hinge keeps this exact for a hinge that is not normal to
  // the chain plane; for a normal hinge it is the law-of-cosines angle minus the current one.
  // Trig-free: the angles live as (cos, sin) pairs.
  const V localAxis = Mul(Load3(midAxis), Splat(1.f / Length(midAxis)));
  const V axis = ToModel(*midJoint, midBasis, localAxis);
  const V as = Dot3(axis, sm), ae = Dot3(axis, me);
  const V asae = Mul(as, ae);
  const V uv2 = Mul(Sub(l1sq, Mul(as, as)), Sub(l2sq, Mul(ae, ae)));
  const V sinPsi = Dot3(Cross3(sm, me), axis);   // |u||v| sin ψ, ψ the signed bend about the hinge
  const V cosPsi = Sub(Dot3(sm, me), asae);      // |u||v| cos ψ
  const V side = SignBits(CmpLt(sinPsi, zero));  // sign bit set: bends negatively, and keeps doing so
  V bendS = zero, bendC = one;
  V meBent = me;
  V se2 = Dot3(Add(sm, me), Add(sm, me));  // |start → bent end|², known before the end is bent
  if (X(uv2) > kDegenerate2 * kDegenerate2) {
    const V invUV = RSqrtNR(uv2);
    const V c =
        Min(Max(Mul(Sub(Mul(Splat(0.5f), Sub(Mul(aimed, aimed), Add(l1sq, l2sq))), asae), invUV), Splat(-1.f)), one);
    se2 = Add(Add(l1sq, l2sq), Mul(Splat(2.f), MAdd(Mul(c, uv2), invUV, asae)));
    const V s = _mm_xor_ps(Sqrt(Sub(one, Mul(c, c))), side);
    const V cosPhi = Mul(MAdd(c, cosPsi, Mul(s, sinPsi)), invUV);
    const V sinPhi = Mul(Sub(Mul(s, cosPsi), Mul(c, sinPsi)), invUV);
    HalfOf(cosPhi, sinPhi, &bendS, &bendC);
    meBent = MAdd(me, cosPhi, MAdd(Cross3(axis, me), sinPhi, Mul(axis, Mul(ae, Sub(one, cosPhi)))));
  }

  // Start: the shortest arc taking the bent end's direction e onto the target's t, then a swing
  // about t bringing the chain plane to the pole (the mid towards it), then the twist. The mid's
  // side comes from the hinge, not from the mid position, so it stays defined (and the roll stable)
  // at full extension. The arc is built so it stays exact when e points nearly away from t: then a
  // half turn about an axis n normal to e first takes e to −e, and the remaining arc from a = −e
  // spans less than a right angle. Neither is applied as a rotation: for v normal to a, the arc maps
  // A(v) = v − (t·v) / (1 + a·t) · (a + t), so the swing angle is a few dot products.
  const V se = Add(sm, meBent);
  const V midSide = _mm_xor_ps(Cross3(axis, se), _mm_xor_ps(side, Splat(-0.f)));  // normal to se, to the mid
  const V axial = Add(as, ae);                                                    // the bend keeps it
  const V side2 = Sub(se2, Mul(axial, axial));
  const V poleV = Load3(poleVector);
  const V poleSt = Dot3(poleV, st);
  const V poleNormal2 = Sub(Mul(Dot3(poleV, poleV), dsq), Mul(poleSt, poleSt));  // |pole ⟂ t|² · d²
  const V packed = _mm_movelh_ps(_mm_unpacklo_ps(se2, side2), _mm_unpacklo_ps(poleNormal2, dsq));
  const V inv = RSqrtNR(Max(packed, Splat(kDegenerate2)));  // 1/|se|, 1/|midSide|, 1/(|pole ⟂ t| d), 1/d

  V startModel = identity;
  if (X(se2) > kDegenerate2 && X(dsq) > kDegenerate2) {
    const V invSide = Swizzle<1, 1, 1, 1>(inv);
    const V e = Mul(se, Swizzle<0, 0, 0, 0>(inv)), t = Mul(st, Swizzle<3, 3, 3, 3>(inv));
    const bool hasSide = X(side2) > kParallel2 * X(se2);
    const V et = Dot3(e, t);
    const V back = CmpLt(et, zero);
    const V a = _mm_xor_ps(e, SignBits(back)), h = Add(a, t);
    const V onePlusC = Add(one, Abs(et));  // 1 + a·t ≥ 1
    const V k = RSqrtNR(Add(onePlusC, onePlusC));
    const V et3 = Cross3(e, t);

    // Once the swing has put the mid towards the pole, any n gives the same result, so n is the mid
    // side, which the half turn then leaves as it is. Without a pole (or a side) there is nothing
    // to align, and n is the arc's own axis e × t, which makes the half turn and the arc compose
    // to the plain shortest arc.
    V swingS = zero, swingC = one;
    V halfTurn;
    if (hasSide && X(poleNormal2) > kParallel2 * X(Dot3(poleV, poleV)) * X(dsq)) {
      halfTurn = midSide;
      const V g = Mul(Dot3(t, midSide), Mul(Add(k, k), k));
      const V poleCrossT = Cross3(poleV, t);
      const V scale = Mul(Mul(invSide, Swizzle<2, 2, 2, 2>(inv)), d);
      HalfOf(Mul(Sub(Dot3(midSide, poleV), Mul(g, Dot3(h, poleV))), scale),
             Mul(Sub(Dot3(midSide, poleCrossT), Mul(g, Dot3(h, poleCrossT))), scale), &swingS, &swingC);
    } else {
      halfTurn = et3;
      if (!(X(Dot3(et3, et3)) > kDegenerate2)) {  // e and t (anti)parallel: any axis normal to e
        halfTurn = midSide;
        if (!hasSide) {
          halfTurn = Cross3(e, Load3({1.f, 0.f, 0.f}));
          if (X(Dot3(halfTurn, halfTurn)) < 1e-6f) halfTurn = Cross3(e, Load3({0.f, 1.f, 0.f}));
        }
      }
    }
    startModel = ArcSwingTwist(e, et3, h, k, onePlusC, back, halfTurn, swingS, swingC, twistAngle);
  }
  const V startLocal = WithW(ToLocal(startBasis, startModel), Swizzle<3, 3, 3, 3>(startModel));

  *startJointCorrection = ToQuaternion(Weighted(startLocal, weight));
  *midJointCorrection = ToQuaternion(Weighted(WithW(Mul(localAxis, bendS), bendC), weight));
  if (reached) *reached = weight >= 1.f && std::fabs(X(l1) - X(l2)) < X(d) && X(d) <= X(da);
  return true;
}

}  // namespace Rig
