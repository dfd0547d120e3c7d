#include "Rig/IKAimJob.h"

#include "Rig/IKSimd.h"

#include <cmath>

namespace Rig {

namespace {

using namespace ik;

}  // namespace

bool IKAimJob::Validate() const { return joint && jointCorrection && IsNormalizedEst(forward); }

bool IKAimJob::Run() const {
  using namespace simd;
  if (!Validate()) return false;
  const auto identity = [this] {
    *jointCorrection = Quaternion::Identity();
    if (reached) *reached = false;
    return true;
  };
  if (!(weight > 0.f)) return identity();
  const V one = One();

  // Target and pole into joint space through the full inverse of the 3x3 block (its rows are the
  // cofactor cross products over the determinant), so scaled and sheared joints are handled alike.
  const V c0 = Xyz(joint->cols[0]), c1 = Xyz(joint->cols[1]), c2 = Xyz(joint->cols[2]);
  const V r0 = Cross3(c1, c2), r1 = Cross3(c2, c0), r2 = Cross3(c0, c1);
  const V det = Dot3(c0, r0);
  if (!(std::fabs(X(det)) > 0.f)) return identity();
  const V invDet = Div(one, det);
  const V rows[4] = {r0, r1, r2, Zero()};
  V inverse[4];  // columns of det · M⁻¹
  Transpose4x4(rows, inverse);
  const auto toJoint = [&](V v) {
    return Mul(MAdd(inverse[0], Swizzle<0, 0, 0, 0>(v),
                    MAdd(inverse[1], Swizzle<1, 1, 1, 1>(v), Mul(inverse[2], Swizzle<2, 2, 2, 2>(v)))),
               invDet);
  };
  const V targetJ = toJoint(Sub(Load3(target), joint->cols[3]));
  const V poleJ = toJoint(Load3(poleVector));

  // The correction turns the offset with the joint, so the forward line from the offset must meet
  // the target's sphere: the point where it does, rotated onto the target, aims the line through it.
  const V offsetV = Load3(offset), forwardV = Load3(forward);
  const V radius2 = Dot3(targetJ, targetJ), offset2 = Dot3(offsetV, offsetV);
  if (!(X(offset2) < X(radius2))) return identity();
  const V ff = Dot3(forwardV, forwardV), of = Dot3(offsetV, forwardV);
  const V lambda = Mul(Sub(Sqrt(MAdd(of, of, Mul(ff, Sub(radius2, offset2)))), of), Div(one, ff));
  const V hit = MAdd(forwardV, lambda, offsetV);  // |hit| = |targetJ|

  // The arc from e (towards `hit`) to t (towards the target), built so it stays exact when e points
  // nearly away from t: then a half turn about an axis n normal to e first takes e to −e, and the
  // remaining arc from a = −e spans less than a right angle. Neither is applied as a rotation: the
  // arc from a maps A(v) = v − ((a + t)·v) / (1 + a·t) · (a + t) + 2 (a·v) t.
  const V invRadius = RSqrtNR(radius2);
  const V e = Mul(hit, invRadius), t = Mul(targetJ, invRadius);
  const V et = Dot3(e, t);
  const V back = CmpLt(et, Zero());
  const V a = _mm_xor_ps(e, SignBits(back)), h = Add(a, t);
  const V onePlusC = Add(one, Abs(et));  // 1 + a·t ≥ 1
  const V k = RSqrtNR(Add(onePlusC, onePlusC));
  const V et3 = Cross3(e, t);

  // Then up and twist turn about t: the only axis that keeps the offset line on the target (it is
  // the aimed forward itself when there is no offset). The swing angle comes from up and the pole,
  // both taken normal to t. Once the swing has put up towards the pole, any n gives the same
  // result, so n is up's part normal to e (the half turn then just negates up's component along
  // e). Without up or pole there is nothing to align, and n is the arc's own axis e × t, which makes
  // the half turn and the arc compose to the plain shortest arc.
  const V upV = Load3(up);
  const V upE = Dot3(upV, e);  // = a·(half-turned up) = t·(aimed up), either way
  const V up2 = Dot3(upV, upV), pole2 = Dot3(poleJ, poleJ);
  const V poleT = Dot3(poleJ, t);
  const V upNormal2 = Sub(up2, Mul(upE, upE)), poleNormal2 = Sub(pole2, Mul(poleT, poleT));
  const bool hasPole = X(upNormal2) > kParallel2 * X(up2) && X(poleNormal2) > kParallel2 * X(pole2);
  V swingS = Zero(), swingC = one;
  V halfTurn;
  if (hasPole) {
    halfTurn = Sub(upV, Mul(e, upE));
    const V twoUpE = Add(upE, upE);
    const V upTurned = Select(back, Sub(upV, Mul(e, twoUpE)), upV);
    const V upAimed = MAdd(t, twoUpE, Sub(upTurned, Mul(h, Mul(Dot3(h, upTurned), Mul(Add(k, k), k)))));
    const V scale = RSqrtNR(Mul(upNormal2, poleNormal2));
    HalfOf(Mul(Sub(Dot3(upAimed, poleJ), Mul(upE, poleT)), scale), Mul(Dot3(upAimed, Cross3(poleJ, t)), scale), &swingS,
           &swingC);
  } else {
    halfTurn = et3;
    if (!(X(Dot3(et3, et3)) > kDegenerate2)) {  // e and t (anti)parallel: any axis normal to e
      halfTurn = Cross3(e, Load3({1.f, 0.f, 0.f}));
      if (X(Dot3(halfTurn, halfTurn)) < 1e-6f) halfTurn = Cross3(e, Load3({0.f, 1.f, 0.f}));
    }
  }
  V q = ArcSwingTwist(e, et3, h, k, onePlusC, back, halfTurn, swingS, swingC, twistAngle);

  if (weight < 1.f) {  // nlerp from the identity: w ≥ 0, no hemisphere test
    const V l = MAdd(q, Splat(weight), Load(0.f, 0.f, 0.f, 1.f - weight));
    q = Mul(l, RSqrtNR(Dot4(l, l)));
  }
  *jointCorrection = ToQuaternion(q);
  if (reached) *reached = weight >= 1.f;
  return true;
}

}  // namespace Rig
