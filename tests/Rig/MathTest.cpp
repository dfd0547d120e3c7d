/*
 * Checks the quaternion, matrix and four-lane SoA math against values worked by hand or against a
 * second route to the same result. The tests pin the conventions other code depends on: the right
 * operand of a product applies first, matrices hold their axes in columns, and an affine matrix is
 * translation times rotation times scale. Decomposition gets the closest look, with mirrored,
 * flattened and sheared matrices whose answer is a matter of convention. Random tests use fixed
 * seeds, and the helpers at the top differ mainly in whether a quaternion's sign matters.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Rig/Math.h"
#include "support/Workload.h"

namespace {

using Rig::Float3;
using Rig::Float4x4;
using Rig::Quaternion;

constexpr float kHalfSqrt2 = 0.70710678f;
constexpr float kPi = 3.14159265f;

void ExpectFloat3Near(Float3 actual, Float3 expected, float tolerance) {
  EXPECT_NEAR(actual.x, expected.x, tolerance);
  EXPECT_NEAR(actual.y, expected.y, tolerance);
  EXPECT_NEAR(actual.z, expected.z, tolerance);
}

// Compares the sign as well: q and -q are the same rotation but fail here. Use it where the exact
// product or result is specified.
void ExpectQuaternionNear(Quaternion actual, Quaternion expected, float tolerance) {
  EXPECT_NEAR(actual.x, expected.x, tolerance);
  EXPECT_NEAR(actual.y, expected.y, tolerance);
  EXPECT_NEAR(actual.z, expected.z, tolerance);
  EXPECT_NEAR(actual.w, expected.w, tolerance);
}

// Same rotation, either sign.
void ExpectSameRotation(Quaternion actual, Quaternion expected, float tolerance) {
  // Both inputs must have unit length, since a wrong length also moves the dot away from 1. The
  // dot drops only by about angle²/8, so a tolerance of 1e-6 admits roughly 0.003 radians.
  EXPECT_NEAR(std::fabs(Rig::Dot(actual, expected)), 1.f, tolerance);
}

// A tolerance of 0 demands equal values, though 0 and -0 still match.
void ExpectMatrixNear(const Float4x4& actual, const Float4x4& expected, float tolerance) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      EXPECT_NEAR(Rig::simd::Lane(actual.cols[c], r), Rig::simd::Lane(expected.cols[c], r), tolerance)
          << "column " << c << " row " << r;
}

// The columns are where the x, y and z axes and the origin end up, so expected matrices can be
// written down straight from the geometry.
Float4x4 MatrixFromColumns(Float3 c0, Float3 c1, Float3 c2, Float3 c3) {
  using Rig::simd::Load;
  return {{Load(c0.x, c0.y, c0.z, 0.f), Load(c1.x, c1.y, c1.z, 0.f), Load(c2.x, c2.y, c2.z, 0.f),
           Load(c3.x, c3.y, c3.z, 1.f)}};
}

// Components range over both signs, so the results include quaternions with negative w.
Quaternion RandomRotation(test::SplitMix64& rng) {
  return Rig::Normalize(Quaternion{rng.Uniform(-1.f, 1.f), rng.Uniform(-1.f, 1.f), rng.Uniform(-1.f, 1.f),
                                   rng.Uniform(-1.f, 1.f)});
}

// A braced list is evaluated left to right, so x, y and z take successive values from the
// generator in that order.
Float3 RandomFloat3(test::SplitMix64& rng, float lo, float hi) {
  return {rng.Uniform(lo, hi), rng.Uniform(lo, hi), rng.Uniform(lo, hi)};
}

// Quarter turns: kZ90 takes x to y, kX90 takes y to z.
const Quaternion kZ90{0.f, 0.f, kHalfSqrt2, kHalfSqrt2};
const Quaternion kX90{kHalfSqrt2, 0.f, 0.f, kHalfSqrt2};

TEST(Math, QuaternionProductAppliesRightOperandFirst) {
  // Hamilton products worked by hand.
  ExpectQuaternionNear(kZ90 * kX90, {0.5f, 0.5f, 0.5f, 0.5f}, 1e-6f);
  // Swapping the operands changes only the sign of y, since that component contains z1·x2 - x1·z2.
  // This is the term that exposes a reversed product.
  ExpectQuaternionNear(kX90 * kZ90, {0.5f, -0.5f, 0.5f, 0.5f}, 1e-6f);
  // X then Z: +y goes to +z, which Z leaves alone. Z then X: +y goes to -x, which X leaves alone.
  ExpectFloat3Near(Rig::TransformVector(kZ90 * kX90, {0.f, 1.f, 0.f}), {0.f, 0.f, 1.f}, 1e-6f);
  ExpectFloat3Near(Rig::TransformVector(kX90 * kZ90, {0.f, 1.f, 0.f}), {-1.f, 0.f, 0.f}, 1e-6f);
}

// Each lane holds a different pair of rotations, so mixing up lanes would show as well as a wrong
// formula. The comparison includes the sign, so both versions must return the same quaternion and
// not just the same rotation.
TEST(Math, SoaQuaternionProductMatchesScalarPerLane) {
  test::SplitMix64 rng(7);
  Quaternion a[4], b[4];
  Rig::SoaQuaternion sa = Rig::SoaQuaternion::Identity(), sb = Rig::SoaQuaternion::Identity();
  for (int lane = 0; lane < 4; ++lane) {
    a[lane] = RandomRotation(rng);
    b[lane] = RandomRotation(rng);
    Rig::SetLane(sa, lane, a[lane]);
    Rig::SetLane(sb, lane, b[lane]);
  }
  const Rig::SoaQuaternion product = Rig::soa::Mul(sa, sb);
  for (int lane = 0; lane < 4; ++lane) {
    SCOPED_TRACE(lane);
    ExpectQuaternionNear(Rig::GetLane(product, lane), a[lane] * b[lane], 1e-6f);
  }
}

TEST(Math, AffineMatrixIsTranslationRotationScale) {
  // A quarter turn about Z maps x to y and y to -x; columns scaled by (2, 3, 4).
  const Float4x4 expected = MatrixFromColumns({0.f, 2.f, 0.f}, {-3.f, 0.f, 0.f}, {0.f, 0.f, 4.f}, {1.f, 2.f, 3.f});
  ExpectMatrixNear(Float4x4::FromAffine({1.f, 2.f, 3.f}, kZ90, {2.f, 3.f, 4.f}), expected, 1e-6f);
  // The rightmost factor applies first. The point (1, 1, 1) is scaled to (2, 3, 4), turned to (-3,
  // 2, 4) and moved to (-2, 4, 7).
  ExpectMatrixNear(Float4x4::Translation({1.f, 2.f, 3.f}) * Float4x4::FromQuaternion(kZ90) *
                       Float4x4::Scaling({2.f, 3.f, 4.f}),
                   expected, 1e-6f);
  // Scaling after translating scales the translation too.
  ExpectMatrixNear(Float4x4::Scaling({2.f, 3.f, 4.f}) * Float4x4::Translation({1.f, 2.f, 3.f}),
                   MatrixFromColumns({2.f, 0.f, 0.f}, {0.f, 3.f, 0.f}, {0.f, 0.f, 4.f}, {2.f, 6.f, 12.f}), 0.f);
}

// One SoA record expands to four separate matrices, so the output needs room for four. Scales are
// drawn from -2 to 2, which brings mirrored axes into the comparison too.
TEST(Math, ComposeMatricesMatchesFromAffinePerLane) {
  test::SplitMix64 rng(11);
  Rig::SoaTransform soa = Rig::SoaTransform::Identity();
  Float3 t[4], s[4];
  Quaternion q[4];
  for (int lane = 0; lane < 4; ++lane) {
    t[lane] = RandomFloat3(rng, -5.f, 5.f);
    q[lane] = RandomRotation(rng);
    s[lane] = RandomFloat3(rng, -2.f, 2.f);
    Rig::SetLane(soa.translation, lane, t[lane]);
    Rig::SetLane(soa.rotation, lane, q[lane]);
    Rig::SetLane(soa.scale, lane, s[lane]);
  }
  Float4x4 out[4];
  Rig::ComposeMatrices(soa, out);
  for (int lane = 0; lane < 4; ++lane) {
    SCOPED_TRACE(lane);
    ExpectMatrixNear(out[lane], Float4x4::FromAffine(t[lane], q[lane], s[lane]), 1e-6f);
  }
}

// Scales of at least 0.5 keep the inverse's axes no longer than 2, so the absolute tolerance stays
// meaningful. Both orders of the product are checked.
TEST(Math, InverseTimesMatrixIsIdentity) {
  test::SplitMix64 rng(13);
  for (int i = 0; i < 20; ++i) {
    const Float4x4 m =
        Float4x4::FromAffine(RandomFloat3(rng, -10.f, 10.f), RandomRotation(rng), RandomFloat3(rng, 0.5f, 3.f));
    // Starts as the opposite of the expected answer, so the check passes only if Invert really
    // writes the flag. The singular case below starts from true for the same reason.
    bool invertible = false;
    const Float4x4 inv = Rig::Invert(m, &invertible);
    EXPECT_TRUE(invertible);
    ExpectMatrixNear(inv * m, Float4x4::Identity(), 1e-5f);
    ExpectMatrixNear(m * inv, Float4x4::Identity(), 1e-5f);
  }
  bool invertible = true;
  // A zero y scale flattens space and has no inverse. Invert then clears the flag and returns
  // exactly the identity.
  const Float4x4 singular = Rig::Invert(Float4x4::Scaling({1.f, 0.f, 1.f}), &invertible);
  EXPECT_FALSE(invertible);
  ExpectMatrixNear(singular, Float4x4::Identity(), 0.f);
}

// Scales are kept positive because a matrix does not record which axis was mirrored. Only then can
// the original scale and rotation be expected back.
TEST(Math, ToAffineRecoversRandomPositiveScaleTransforms) {
  test::SplitMix64 rng(17);
  for (int i = 0; i < 100; ++i) {
    const Float3 t = RandomFloat3(rng, -10.f, 10.f), s = RandomFloat3(rng, 0.1f, 4.f);
    const Quaternion q = RandomRotation(rng);
    Float3 outT, outS;
    Quaternion outQ;
    ASSERT_TRUE(Rig::ToAffine(Float4x4::FromAffine(t, q, s), &outT, &outQ, &outS));
    // Floats between 8 and 16 are about 1e-6 apart, so for the larger values this allows an error
    // of one step at most.
    ExpectFloat3Near(outT, t, 1e-6f);
    ExpectFloat3Near(outS, s, 2e-5f);
    EXPECT_LT(Rig::AngleBetween(outQ, q), 1e-3f);
    EXPECT_TRUE(Rig::IsNormalized(outQ));
  }
}

// A mirrored matrix shows that an odd number of axes is flipped, but not which. The convention
// here puts the minus on y and lets the rotation absorb the difference.
TEST(Math, ToAffineReportsAMirrorAsNegativeYScale) {
  const Quaternion q = Rig::Normalize(Quaternion{0.2f, -0.4f, 0.1f, 0.9f});
  const Float3 t{1.f, -2.f, 3.f};
  // Rebuilding favours Z: with x mirrored the rebuilt x and y both flip, so x reads positive, y
  // negative, and the rotation gains a half turn about its own Z.
  struct Case {
    const char* name;
    Float3 scale;
    Float3 expectedScale;
    Quaternion expectedRotation;
  };
  // For "x mirrored" the half turn negates the x and y axes. Scale 1 on -x gives the original -x
  // column, and -2 on -y gives the original 2y. For "z mirrored" the half turn is about X, so y
  // and z flip instead.
  const Case cases[] = {
      {"y mirrored", {1.f, -2.f, 3.f}, {1.f, -2.f, 3.f}, q},
      {"x mirrored", {-1.f, 2.f, 3.f}, {1.f, -2.f, 3.f}, q * Quaternion{0.f, 0.f, 1.f, 0.f}},
      {"z mirrored", {1.f, 2.f, -3.f}, {1.f, -2.f, 3.f}, q * Quaternion{1.f, 0.f, 0.f, 0.f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Float4x4 m = Float4x4::FromAffine(t, q, c.scale);
    Float3 outT, outS;
    Quaternion outQ;
    ASSERT_TRUE(Rig::ToAffine(m, &outT, &outQ, &outS));
    ExpectFloat3Near(outT, t, 1e-6f);
    ExpectFloat3Near(outS, c.expectedScale, 1e-5f);
    ExpectSameRotation(outQ, c.expectedRotation, 1e-5f);
    // The parts may differ from those put in, but together they must rebuild the same matrix.
    ExpectMatrixNear(Float4x4::FromAffine(outT, outQ, outS), m, 1e-5f);
  }
}

// With one axis lost, the other two still fix the rotation, since the third direction is their
// cross product. With two lost, any turn about the remaining axis would fit, so ToAffine returns
// false.
TEST(Math, ToAffineToleratesOneZeroAxisAndRefusesTwo) {
  const Quaternion q = Rig::Normalize(Quaternion{0.3f, 0.1f, -0.2f, 0.9f});
  struct Case {
    const char* name;
    Float3 scale;
    bool succeeds;
  };
  // Squared lengths: (1e-9)² = 1e-18 counts as zero, (1e-7)² = 1e-14 does not.
  const Case cases[] = {
      {"x zero", {0.f, 2.f, 3.f}, true},
      {"y zero", {2.f, 0.f, 3.f}, true},
      {"z zero", {2.f, 3.f, 0.f}, true},
      {"x and y zero", {0.f, 0.f, 3.f}, false},
      {"y and z zero", {2.f, 0.f, 0.f}, false},
      {"x and z zero", {0.f, 3.f, 0.f}, false},
      {"all zero", {0.f, 0.f, 0.f}, false},
      {"two axes at 1e-9", {1e-9f, 1e-9f, 1.f}, false},
      {"two axes at 1e-7", {1e-7f, 1e-7f, 1.f}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Float3 t{4.f, 5.f, 6.f};
    // Recognisable starting values show that a refused matrix leaves all three outputs as they
    // were.
    const Float3 sentinelT{-7.f, -7.f, -7.f}, sentinelS{-9.f, -9.f, -9.f};
    const Quaternion sentinelQ{0.25f, 0.25f, 0.25f, 0.25f};
    Float3 outT = sentinelT, outS = sentinelS;
    Quaternion outQ = sentinelQ;
    const bool ok = Rig::ToAffine(Float4x4::FromAffine(t, q, c.scale), &outT, &outQ, &outS);
    EXPECT_EQ(ok, c.succeeds);
    if (c.succeeds) {
      ExpectFloat3Near(outT, t, 1e-6f);
      // x and y are compared by magnitude. The tolerance scales with the expected value, so an
      // axis of 1e-7 must be recovered to about 2e-12. A flat 1e-5 would also accept zero there.
      EXPECT_NEAR(std::fabs(outS.x), c.scale.x, 1e-5f * std::fabs(c.scale.x) + 1e-12f);
      EXPECT_NEAR(std::fabs(outS.y), c.scale.y, 1e-5f * std::fabs(c.scale.y) + 1e-12f);
      EXPECT_NEAR(outS.z, c.scale.z, 1e-5f);
      ExpectSameRotation(outQ, q, 1e-4f);
    } else {
      EXPECT_EQ(outT, sentinelT);
      EXPECT_EQ(outQ, sentinelQ);
      EXPECT_EQ(outS, sentinelS);
    }
  }
}

TEST(Math, ToAffineBuildsTheRotationAroundTheZAxisOfAShearedMatrix) {
  // Z is kept (tilted 26.57° about Y), y = normalise(z × c0) = +y, x = y × z; the shear of the
  // third column shows only as its length.
  const Float4x4 m = MatrixFromColumns({1.f, 0.f, 0.f}, {0.f, 1.f, 0.f}, {0.5f, 0.f, 1.f}, {1.f, 2.f, 3.f});
  Float3 t, s;
  Quaternion q;
  ASSERT_TRUE(Rig::ToAffine(m, &t, &q, &s));
  ExpectFloat3Near(t, {1.f, 2.f, 3.f}, 0.f);
  // The third column's length is sqrt(0.5² + 1²), about 1.118. The rebuilt x axis is (0.894, 0,
  // -0.447) and no longer the first column, so t, q and s do not reproduce a sheared matrix.
  ExpectFloat3Near(s, {1.f, 1.f, std::sqrt(1.25f)}, 1e-6f);
  ExpectSameRotation(q, Rig::QuaternionFromAxisAngle({0.f, 1.f, 0.f}, std::atan(0.5f)), 1e-6f);
}

// Opposite vectors are the special case: their cross product is zero and gives no axis, so some
// perpendicular one must be chosen. They are tried along x, y, z and obliquely because a fixed
// helper axis would fail for input parallel to it.
TEST(Math, QuaternionFromUnitVectorsTurnsFromOntoTo) {
  struct Case {
    const char* name;
    Float3 from, to;
  };
  const Case cases[] = {
      {"x to y", {1.f, 0.f, 0.f}, {0.f, 1.f, 0.f}},
      {"same", {0.f, 0.6f, 0.8f}, {0.f, 0.6f, 0.8f}},
      {"oblique", {0.6f, 0.8f, 0.f}, {0.f, 0.f, -1.f}},
      {"x opposite", {1.f, 0.f, 0.f}, {-1.f, 0.f, 0.f}},
      {"y opposite", {0.f, 1.f, 0.f}, {0.f, -1.f, 0.f}},
      {"z opposite", {0.f, 0.f, -1.f}, {0.f, 0.f, 1.f}},
      {"oblique opposite", {0.f, 0.6f, 0.8f}, {0.f, -0.6f, -0.8f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Quaternion q = Rig::QuaternionFromUnitVectors(c.from, c.to);
    EXPECT_TRUE(Rig::IsNormalized(q));
    ExpectFloat3Near(Rig::TransformVector(q, c.from), c.to, 1e-6f);
    // The shortest arc turns by exactly the angle between the vectors.
    const float angle = std::acos(std::fmin(1.f, std::fmax(-1.f, Rig::Dot(c.from, c.to))));
    // The turn angle is twice the acos of |w|: x to y has w = 0.7071 and gives 90 degrees. The
    // clamps keep rounding just past 1 from making acos return NaN. The tolerance is wide because
    // acos is steep there: w one float step below 1 already reads as about 7e-4 radians.
    EXPECT_NEAR(2.f * std::acos(std::fmin(1.f, std::fabs(q.w))), angle, 1e-3f);
  }
  // Fixes the sign too: the result is kZ90 itself, not its negation.
  ExpectQuaternionNear(Rig::QuaternionFromUnitVectors({1.f, 0.f, 0.f}, {0.f, 1.f, 0.f}), kZ90, 1e-6f);
}

// The trace is 1 + 2cos(angle): about 2.53 for 0.7 radians and -0.88 for 160 degrees. Each
// diagonal entry is cos + (1 - cos)·a², with a the matching axis component, so the largest
// component decides the branch and its sign does not.
TEST(Math, QuaternionFromMatrix3CoversEveryBranchOfTheTraceMethod) {
  // A 160° turn has a negative trace; the dominant axis component picks the largest diagonal.
  struct Case {
    const char* name;
    Float3 axis;
    float angle;
  };
  const Case cases[] = {
      {"positive trace", {0.3f, -0.5f, 0.8f}, 0.7f},
      {"x diagonal largest", {0.9f, 0.3f, -0.3f}, 160.f * kPi / 180.f},
      {"y diagonal largest", {-0.2f, 0.9f, 0.35f}, 160.f * kPi / 180.f},
      {"z diagonal largest", {0.3f, 0.2f, -0.9f}, 160.f * kPi / 180.f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The axes in the table are not unit length, so they are normalised before use.
    const Quaternion q = Rig::QuaternionFromAxisAngle(Rig::Normalize(c.axis), c.angle);
    const Quaternion back = Rig::QuaternionFromMatrix3(Float4x4::FromQuaternion(q));
    ExpectSameRotation(back, q, 1e-6f);
    EXPECT_TRUE(Rig::IsNormalized(back));
  }
  // Exact half turns have two diagonal entries at -1: only the largest diagonal gives a usable root.
  const Quaternion halfTurns[] = {{1.f, 0.f, 0.f, 0.f}, {0.f, 1.f, 0.f, 0.f}, {0.f, 0.f, 1.f, 0.f}};
  // A half turn about X has the diagonal (1, -1, -1). The root for x is taken of 1 + 1 + 1 + 1 =
  // 4, but those for y, z and w are all of 0, and dividing by one of them would ruin the result.
  for (const Quaternion q : halfTurns) {
    SCOPED_TRACE(::testing::Message() << q.x << " " << q.y << " " << q.z);
    const Quaternion back = Rig::QuaternionFromMatrix3(Float4x4::FromQuaternion(q));
    ExpectSameRotation(back, q, 1e-6f);
    EXPECT_TRUE(Rig::IsNormalized(back));
  }
}

}  // namespace
