#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "Physics/Constraints.h"
#include "Physics/RootMotionTracker.h"
#include "Physics/Spring.h"
#include "Physics/Vector4.h"
#include "Rig/Math.h"

namespace {

using Rig::Float3;
using Rig::Quaternion;
using Rig::SimdFloat4;

constexpr float kH = 0.016666668f;
constexpr float kDeg = std::numbers::pi_v<float> / 180.f;

SimdFloat4 V(float x, float y, float z, float w) { return Rig::simd::Load(x, y, z, w); }
SimdFloat4 Q(Quaternion q) { return Rig::simd::Load(q.x, q.y, q.z, q.w); }
Quaternion AsQuat(SimdFloat4 v) {
  return {Rig::simd::Lane(v, 0), Rig::simd::Lane(v, 1), Rig::simd::Lane(v, 2), Rig::simd::Lane(v, 3)};
}
Quaternion AxisAngle(Float3 axis, float degrees) { return Rig::QuaternionFromAxisAngle(axis, degrees * kDeg); }

void ExpectNear4(SimdFloat4 actual, SimdFloat4 expected, float tolerance) {
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(Rig::simd::Lane(actual, i), Rig::simd::Lane(expected, i), tolerance) << "lane " << i;
  }
}
// Same rotation: q and -q are equal.
void ExpectSameRotation(Quaternion actual, Quaternion expected, float tolerance) {
  EXPECT_NEAR(std::fabs(Rig::Dot(actual, expected)), 1.f, tolerance)
      << "(" << actual.x << ", " << actual.y << ", " << actual.z << ", " << actual.w << ")";
}

// ---------------------------------------------------------------------------------------------
// Root-motion tracker

TEST(RootMotionTracker, CountsFixedStepsAndKeepsTheRemainderAsAlpha) {
  const Rig::Float4x4 still = Rig::Float4x4::Identity();
  Physics::RootMotionTracker tracker;
  tracker.Update(0.04f, still, still);
  EXPECT_EQ(tracker.stepCount, 2);
  EXPECT_NEAR(tracker.accumulator, 0.04f - 2.f * kH, 1e-6f);
  EXPECT_NEAR(tracker.alpha, 0.4f, 1e-4f);

  // The remainder carries: 0.00667 + 0.01 stays below one step, 0.01667 + 0.00667 reaches it.
  tracker.Update(0.01f, still, still);
  EXPECT_EQ(tracker.stepCount, 0);
  EXPECT_NEAR(tracker.alpha, (0.04f - 2.f * kH + 0.01f) / kH, 1e-4f);
  tracker.Update(0.00001f, still, still);
  EXPECT_EQ(tracker.stepCount, 1);
}

TEST(RootMotionTracker, ALongFrameRunsFourStepsAndDropsTheRest) {
  const Rig::Float4x4 still = Rig::Float4x4::Identity();
  Physics::RootMotionTracker tracker;
  tracker.Update(0.2f, still, still);  // twelve steps of time
  EXPECT_EQ(tracker.stepCount, 4);
  EXPECT_LT(tracker.accumulator, 1e-6f);  // the eight others are gone, not postponed
  tracker.Update(0.f, still, still);
  EXPECT_EQ(tracker.stepCount, 0);
}

TEST(RootMotionTracker, EndlessOrHugeFramesEndWithFourSteps) {
  const Rig::Float4x4 still = Rig::Float4x4::Identity();
  const float kCases[] = {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(), 1e30f,
                          1e6f, 1000.f * kH};
  for (const float dt : kCases) {
    SCOPED_TRACE(dt);
    Physics::RootMotionTracker tracker;
    tracker.Update(dt, still, Rig::Float4x4::Translation({1.f, 0.f, 0.f}));
    EXPECT_EQ(tracker.stepCount, 4);
    EXPECT_GE(tracker.accumulator, 0.f);
    EXPECT_LT(tracker.accumulator, kH);
    EXPECT_GE(tracker.alpha, 0.f);
    EXPECT_LT(tracker.alpha, 1.f);
    EXPECT_TRUE(std::isfinite(Rig::simd::GetX(tracker.velocity)));
    EXPECT_TRUE(std::isfinite(Rig::simd::GetX(tracker.acceleration)));
    // And the tracker carries on normally.
    tracker.Update(0.04f, still, still);
    EXPECT_GE(tracker.stepCount, 2);
    EXPECT_LE(tracker.stepCount, 3);
  }
}

TEST(RootMotionTracker, VelocityAndAccelerationComeFromTheDisplacementInTheRootFrame) {
  // The root turned 90° about Z (its X axis points along world Y) and scaled by 2.
  const Quaternion turn = AxisAngle({0, 0, 1}, 90.f);
  const Rig::Float4x4 first = Rig::Float4x4::FromAffine({2, 0, 0}, turn, {2, 2, 2});
  const Rig::Float4x4 second = Rig::Float4x4::FromAffine({2, 4, 0}, turn, {2, 2, 2});
  Physics::RootMotionTracker tracker;

  // World (2, 0, 0) in the root's frame: (0, -2, 0) unturned, (0, -1, 0) unscaled. No step yet.
  tracker.Update(0.01f, first, Rig::Float4x4::Identity());
  EXPECT_EQ(tracker.stepCount, 0);
  ExpectNear4(tracker.displacement, V(0, -1, 0, 0), 1e-5f);
  ExpectNear4(tracker.velocity, V(0, 0, 0, 0), 0.f);

  // World (0, 4, 0) → (2, 0, 0). A step: both frames' motion over both frames' time, 0.02 s.
  tracker.Update(0.01f, second, first);
  EXPECT_EQ(tracker.stepCount, 1);
  ExpectNear4(tracker.velocity, V(100, -50, 0, 0), 1e-2f);
  ExpectNear4(tracker.acceleration, V(5000, -2500, 0, 0), 1.f);
  ExpectNear4(tracker.displacement, V(0, 0, 0, 0), 0.f);
  EXPECT_EQ(tracker.sinceStep, 0.f);

  // Standing still for the next step: the velocity falls back to zero within 0.02 s.
  tracker.Update(0.02f, second, second);
  EXPECT_EQ(tracker.stepCount, 1);
  ExpectNear4(tracker.velocity, V(0, 0, 0, 0), 1e-4f);
  ExpectNear4(tracker.acceleration, V(-5000, 2500, 0, 0), 1.f);
}

// ---------------------------------------------------------------------------------------------
// Springs

struct SpringCase {
  const char* name;
  float stiff, damp, mass;
  float k, c, m;
};
const SpringCase kSpringCases[] = {
    {"lower clamps", 0.f, 2.f, 0.f, 1.f, 0.63245553f, 0.1f},              // ζ 1: 2·sqrt(1·0.1)
    {"upper clamps", 2e4f, 0.f, 5000.f, 1e4f, 8.9442719f, 2000.f},        // ζ 0.001: 2·sqrt(1e4·2000)/1000
    {"in range", 100.f, 0.5f, 4.f, 100.f, 20.f, 4.f},                     // 2·sqrt(400)·0.5
    {"not a number", NAN, NAN, NAN, 1.f, 0.00063245553f, 0.1f},
};

TEST(Spring, PropertiesClampAndUseTheDampingRatio) {
  for (const SpringCase& c : kSpringCases) {
    SCOPED_TRACE(c.name);
    Physics::SpringWithBodyProperties props;
    Physics::SetSpringParameters(props, c.stiff, c.damp, c.mass);
    EXPECT_FLOAT_EQ(props.spring.stiffness, c.k);
    EXPECT_NEAR(props.spring.damping, c.c, c.c * 1e-5f);
    EXPECT_FLOAT_EQ(props.mass, c.m);
  }
}

TEST(Spring, LinearStepFollowsTheDampedSpringEquation) {
  Physics::SpringWithBodyProperties props;
  Physics::SetSpringParameters(props, 100.f, 0.5f, 4.f);  // k 100, c 20, m 4
  props.gravity = V(0, -2, 0, 0);
  Physics::RootMotionTracker tracker;  // still: the force is m × gravity
  const SimdFloat4 force = Physics::BodyForce(props, tracker);
  ExpectNear4(force, V(0, -8, 0, 0), 1e-6f);

  Physics::LinearSpringState state;
  state.position = state.previousPosition = V(1, 0, 0, 1);
  state.velocity = V(0, 2, 0, 0);
  Physics::LinearStep(state, V(0, 0, 0, 1), props, force, 0.25f);
  // acceleration = (-c·v - k·(p - t) + F) / m = ((0, -40, 0) + (-100, 0, 0) + (0, -8, 0)) / 4.
  ExpectNear4(state.velocity, V(-25.f * kH, 2.f - 12.f * kH, 0, 0), 1e-6f);
  ExpectNear4(state.previousPosition, V(1, 0, 0, 1), 0.f);
  ExpectNear4(state.position, V(1.f - 25.f * kH * kH, (2.f - 12.f * kH) * kH, 0, 1), 1e-6f);

  // A root accelerating along +X pushes the body back along -X.
  tracker.acceleration = V(3, 0, 0, 0);
  ExpectNear4(Physics::BodyForce(props, tracker), V(-12, -8, 0, 0), 1e-5f);
}

TEST(Spring, CriticalDampingSettlesWithoutOvershoot) {
  const struct {
    float ratio;
    bool overshoots;
  } kCases[] = {{1.f, false}, {0.1f, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ratio);
    Physics::SpringWithBodyProperties props;
    Physics::SetSpringParameters(props, 100.f, c.ratio, 1.f);
    Physics::LinearSpringState state;
    state.position = state.previousPosition = V(1, 0, 0, 1);
    float lowest = 1.f;
    for (int i = 0; i < 300; ++i) {
      Physics::LinearStep(state, V(0, 0, 0, 1), props, Rig::simd::Zero(), 1.f);
      lowest = std::min(lowest, Rig::simd::GetX(state.position));
    }
    EXPECT_EQ(lowest < -0.1f, c.overshoots) << lowest;
    EXPECT_NEAR(Rig::simd::GetX(state.position), 0.f, 0.01f);
  }
}

// Settings inside the allowed ranges that one plain step of 1/60 s cannot hold (c·h/m or k·h²/m
// too large: the bone flew off, 1e13 units out within seconds) hang from their target like the
// softer ones: 10 s under gravity from a 0.5 unit (and 0.5 rad) pull, never much further out than
// the start (the fixed step lets an undamped swing overshoot a little), settled where the spring
// balances the weight when damped.
TEST(Spring, StiffLightSpringsStayBoundedAndSettle) {
  struct Case {
    float stiff, damp, mass;
  };
  const Case kCases[] = {{10000.f, 0.001f, 0.1f}, {10000.f, 1.f, 0.1f}, {10000.f, 1.f, 1.f},
                         {10000.f, 0.3f, 0.5f},   {2000.f, 1.f, 0.1f},  {100.f, 0.5f, 1.f}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "k " << c.stiff << ", damping " << c.damp << ", m " << c.mass);
    Physics::SpringWithBodyProperties props;
    Physics::SetSpringParameters(props, c.stiff, c.damp, c.mass);
    props.gravity = V(0, -10, 0, 0);
    props.up = V(0, 0, 1, 0);
    Physics::RootMotionTracker tracker;
    const SimdFloat4 force = Physics::BodyForce(props, tracker);
    const float sag = c.mass * 10.f / c.stiff;  // where the spring holds the weight
    Physics::LinearSpringState linear;
    linear.position = linear.previousPosition = V(0.5f, 0, 0, 1);
    Physics::AngularSpringState angular;
    angular.rotation.xyzw = angular.previousRotation.xyzw = Q(AxisAngle({1, 0, 0}, 0.5f / kDeg));
    float farthest = 0.f, widest = 0.f;
    for (int step = 0; step < 600; ++step) {
      Physics::LinearStep(linear, V(0, 0, 0, 1), props, force, 1.f / props.mass);
      Physics::AngularStep(angular, {Q(Quaternion::Identity())}, props, force, 1.f / props.mass);
      const float x = Rig::simd::GetX(linear.position), y = Rig::simd::Lane(linear.position, 1) + sag;
      farthest = std::max(farthest, std::sqrt(x * x + y * y));
      widest = std::max(widest, 2.f * std::acos(std::min(1.f, std::fabs(Rig::simd::Lane(angular.rotation.xyzw, 3)))));
    }
    EXPECT_LE(farthest, 0.6f);
    EXPECT_LE(widest, 0.6f);
    if (c.damp >= 0.3f) {
      EXPECT_NEAR(Rig::simd::GetX(linear.position), 0.f, 1e-3f);
      EXPECT_NEAR(Rig::simd::Lane(linear.position, 1), -sag, 1e-3f);
    }
  }
}

TEST(Spring, AngularStepPullsTowardsTheTargetInTheNearHemisphere) {
  struct Case {
    const char* name;
    Quaternion rotation, target;
    SimdFloat4 expectedVelocity;  // after one step from rest, k 10, m 1
  };
  const float pull = 10.f * kH;  // k × h per radian of error
  const Case kCases[] = {
      {"90° about Z", Quaternion::Identity(), AxisAngle({0, 0, 1}, 90.f), V(0, 0, pull * 90.f * kDeg, 0)},
      // -Rx(10°) is Rx(10°): the error is 10°, not 350°.
      {"negated rotation", -AxisAngle({1, 0, 0}, 10.f), Quaternion::Identity(), V(-pull * 10.f * kDeg, 0, 0, 0)},
      // Exactly perpendicular (dot 0) counts as the far hemisphere: flipped, pulled about +X.
      {"half turn", Quaternion{1, 0, 0, 0}, Quaternion::Identity(), V(pull * 180.f * kDeg, 0, 0, 0)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Physics::SpringWithBodyProperties props;
    Physics::SetSpringParameters(props, 10.f, 0.5f, 1.f);
    Physics::AngularSpringState state;
    state.rotation.xyzw = state.previousRotation.xyzw = Q(c.rotation);
    Physics::AngularStep(state, {Q(c.target)}, props, Rig::simd::Zero(), 1.f);
    ExpectNear4(state.angularVelocity, c.expectedVelocity, 1e-5f);
    ExpectNear4(state.previousRotation.xyzw, Q(c.rotation), 0.f);
    // Turned by |ω|·h about ω, applied on the right (in the body's frame).
    const float speed = std::sqrt(Rig::simd::Lane(c.expectedVelocity, 0) * Rig::simd::Lane(c.expectedVelocity, 0) +
                                  Rig::simd::Lane(c.expectedVelocity, 2) * Rig::simd::Lane(c.expectedVelocity, 2));
    const Float3 axis = Float3{Rig::simd::Lane(c.expectedVelocity, 0), 0, Rig::simd::Lane(c.expectedVelocity, 2)} / speed;
    const Quaternion expected = c.rotation * Rig::QuaternionFromAxisAngle(axis, speed * kH);
    ExpectNear4(state.rotation.xyzw, Q(expected), 1e-6f);
  }
}

// Changed with the torque: force × lever, a model-space vector, used to be added to the
// body-space angular velocity as it was, (10h, 0, 0), which twisted this body about its own up
// axis (and lifted an unturned one against gravity).
TEST(Spring, GravityTorqueIsLeverTimesForceInTheBodysFrame) {
  Physics::SpringWithBodyProperties props;
  Physics::SetSpringParameters(props, 10.f, 0.5f, 2.f);
  props.gravity = V(0, -10, 0, 0);
  props.up = V(1, 0, 0, 0);
  Physics::RootMotionTracker tracker;
  Physics::AngularSpringState state;
  const Quaternion start = AxisAngle({0, 1, 0}, 90.f);  // turns up (1, 0, 0) onto (0, 0, -1)
  state.rotation.xyzw = state.previousRotation.xyzw = Q(start);
  Physics::AngularStep(state, {Q(start)}, props, Physics::BodyForce(props, tracker), 0.5f);
  // torque = rotated up × force = (0, 0, -1) × (0, -20, 0) = (-20, 0, 0) in model space,
  // (0, 0, -20) in the body's frame (the inverse of 90° about Y turns X onto Z); / m, × h.
  ExpectNear4(state.angularVelocity, V(0, 0, -10.f * kH, 0), 1e-5f);
}

// A horizontal lever along model +Z under gravity -Y (k 10, ζ 0.5, m 1, 10 s at 60 Hz) hangs the
// same way whatever rest rotation its bone has; `up` is the lever in each bone's frame.
TEST(Spring, ALeverHangsTheSameWhateverTheBonesAxes) {
  struct Case {
    const char* name;
    Quaternion rest;
  };
  const Case kCases[] = {
      {"identity", Quaternion::Identity()},
      {"90° about Y", AxisAngle({0, 1, 0}, 90.f)},
      {"90° about X", AxisAngle({1, 0, 0}, 90.f)},
      {"tilted", Rig::Normalize(AxisAngle({1, 0, 0}, 30.f) * AxisAngle({0, 0, 1}, 50.f))},
  };
  const auto hang = [](Quaternion rest, SimdFloat4 acceleration) {
    Physics::SpringWithBodyProperties props;
    Physics::SetSpringParameters(props, 10.f, 0.5f, 1.f);
    props.gravity = V(0, -9.81f, 0, 0);
    const Float3 lever = Rig::TransformVector(Rig::Conjugate(rest), Float3{0, 0, 1});
    props.up = V(lever.x, lever.y, lever.z, 0);
    Physics::RootMotionTracker tracker;
    tracker.acceleration = acceleration;
    Physics::AngularSpringState state;
    state.rotation.xyzw = state.previousRotation.xyzw = Q(rest);
    for (int step = 0; step < 600; ++step)
      Physics::AngularStep(state, {Q(rest)}, props, Physics::BodyForce(props, tracker), 1.f);
    return Rig::TransformVector(AsQuat(state.rotation.xyzw), lever);
  };
  // Where k·θ = m·g·cos θ: θ = 0.7297 rad below the horizontal.
  const Float3 still = hang(Quaternion::Identity(), Rig::simd::Zero());
  EXPECT_NEAR(still.x, 0.f, 1e-3f);
  EXPECT_NEAR(still.y, -0.6667f, 2e-3f);
  EXPECT_NEAR(still.z, 0.7453f, 2e-3f);
  // Gravity, and gravity with the root accelerating along X (which swings the lever sideways).
  const SimdFloat4 kAccelerations[] = {Rig::simd::Zero(), V(4, 0, 0, 0)};
  for (const SimdFloat4 acceleration : kAccelerations) {
    const Float3 reference = hang(Quaternion::Identity(), acceleration);
    EXPECT_LT(reference.y, -0.5f);  // it hangs down, neither up nor only twisting
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      const Float3 direction = hang(c.rest, acceleration);
      EXPECT_NEAR(direction.x, reference.x, 1e-3f);
      EXPECT_NEAR(direction.y, reference.y, 1e-3f);
      EXPECT_NEAR(direction.z, reference.z, 1e-3f);
    }
  }
}

// A long lever under a strong pull swings as a pendulum far stiffer than its spring: a game's
// gravity (about 700 units/s²) on a 10-unit lever, or an actor accelerating hard, spun such a
// bone for good (hundreds of rad/s after minutes) while its spring alone needed one part.
TEST(Spring, ALongLeverUnderAStrongPullSettles) {
  struct Case {
    float stiff, damp, mass;
    SimdFloat4 gravity, acceleration;
    float lever;
  };
  const Case kCases[] = {
      {100.f, 1.f, 0.1f, V(0, -700, 0, 0), Rig::simd::Zero(), 10.f},
      {300.f, 0.7f, 0.3f, V(0, -1000, 0, 0), Rig::simd::Zero(), 10.f},
      {10.f, 1.f, 1.f, V(0, -9.81f, 0, 0), V(5000, 0, 0, 0), 2.f},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "k " << c.stiff << ", damping " << c.damp << ", m " << c.mass << ", lever "
                                    << c.lever);
    Physics::SpringWithBodyProperties props;
    Physics::SetSpringParameters(props, c.stiff, c.damp, c.mass);
    props.gravity = c.gravity;
    props.up = V(0, 0, c.lever, 0);
    Physics::RootMotionTracker tracker;
    tracker.acceleration = c.acceleration;
    const SimdFloat4 force = Physics::BodyForce(props, tracker);
    Physics::AngularSpringState state;
    state.rotation.xyzw = state.previousRotation.xyzw = Q(AxisAngle({1, 0, 0}, 30.f));
    for (int step = 0; step < 60 * 60; ++step)
      Physics::AngularStep(state, {Q(Quaternion::Identity())}, props, force, 1.f / props.mass);
    const SimdFloat4 w = state.angularVelocity;
    EXPECT_LT(std::sqrt(Physics::v4::Dot3f(w, w)), 1e-3f);
  }
}

TEST(Spring, InterpolationBlendsTheLastTwoSteps) {
  Physics::LinearSpringState linear;
  linear.previousPosition = V(0, 0, 0, 1);
  linear.position = V(2, 4, 0, 1);
  ExpectNear4(Physics::InterpolatedPosition(linear, 0.25f), V(0.5f, 1, 0, 1), 1e-6f);

  // The earlier rotation is taken in the current one's hemisphere, then the mix normalised.
  Physics::AngularSpringState angular;
  angular.rotation.xyzw = Q(AxisAngle({0, 0, 1}, 40.f));
  angular.previousRotation.xyzw = Q(-Quaternion::Identity());
  const Quaternion mid = AsQuat(Physics::InterpolatedRotation(angular, 0.5f).xyzw);
  EXPECT_NEAR(Rig::Length(mid), 1.f, 1e-6f);
  ExpectNear4(Q(mid), Q(AxisAngle({0, 0, 1}, 20.f)), 1e-6f);
}

// ---------------------------------------------------------------------------------------------
// Constraints

TEST(LinearSphereConstraint, HardSurfaceStopsOrReflectsTheNormalVelocity) {
  struct Case {
    const char* name;
    float radius, bounce;
    SimdFloat4 position, velocity;
    SimdFloat4 expectedPosition, expectedVelocity;
  };
  const SimdFloat4 centre = V(1, 1, 1, 1);
  const Case kCases[] = {
      {"bounce 0", 1.f, 0.f, V(3, 1, 1, 1), V(3, 1, 0, 0), V(2, 1, 1, 1), V(0, 1, 0, 0)},
      {"bounce 1", 1.f, 1.f, V(3, 1, 1, 1), V(3, 1, 0, 0), V(2, 1, 1, 1), V(-3, 1, 0, 0)},
      {"moving inwards", 1.f, 0.f, V(1, 1, -2, 1), V(0, 0, 2, 0), V(1, 1, 0, 1), V(0, 0, 0, 0)},
      {"inside", 1.f, 0.f, V(1.5f, 1, 1, 1), V(3, 1, 0, 0), V(1.5f, 1, 1, 1), V(3, 1, 0, 0)},
      {"zero radius", 0.f, 0.f, V(3, 1, 1, 1), V(3, 1, 0, 0), V(1, 1, 1, 1), V(0, 1, 0, 0)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Physics::LinearSphereConstraint sphere;
    sphere.radius = c.radius;
    sphere.bounce = c.bounce;
    Physics::LinearSpringState state;
    state.position = c.position;
    state.velocity = c.velocity;
    sphere.Apply({state, centre, 1.f});
    ExpectNear4(state.position, c.expectedPosition, 1e-6f);
    ExpectNear4(state.velocity, c.expectedVelocity, 1e-6f);
  }
}

TEST(LinearSphereConstraint, WithASpringOnlyTheVelocityIsPulledBack) {
  Physics::SpringProperties spring{100.f, 2.f};
  Physics::LinearSphereConstraint sphere;
  sphere.radius = 1.f;
  sphere.spring = &spring;
  Physics::LinearSpringState state;
  state.position = V(0, 3, 0, 1);
  state.velocity = V(0, 1, 0, 0);
  sphere.Apply({state, V(0, 0, 0, 1), 0.5f});
  // (-c·v - k·(p - surface point)) × iM × h with p - surface = (0, 2, 0).
  ExpectNear4(state.position, V(0, 3, 0, 1), 0.f);
  ExpectNear4(state.velocity, V(0, 1.f + (-2.f - 200.f) * 0.5f * kH, 0, 0), 1e-5f);
}

TEST(LinearBoxConstraint, ClampsPerAxisAroundTheTarget) {
  struct Case {
    const char* name;
    float bounce;
    SimdFloat4 position, velocity;
    SimdFloat4 expectedPosition, expectedVelocity;
  };
  const SimdFloat4 centre = V(10, 0, 0, 1);
  const Case kCases[] = {
      {"past max x", 0.5f, V(12, 0.5f, 0, 1), V(4, 2, 0, 0), V(11, 0.5f, 0, 1), V(-2, 2, 0, 0)},
      {"below min y", 0.f, V(10, -3, 0, 1), V(0, -2, 1, 0), V(10, -1, 0, 1), V(0, 0, 1, 0)},
      {"inside", 0.f, V(10.5f, 0.5f, -0.5f, 1), V(4, 2, 1, 0), V(10.5f, 0.5f, -0.5f, 1), V(4, 2, 1, 0)},
      // At an edge each axis that is out reflects on its own: the outward speed never grows.
      {"edge, bounce 0", 0.f, V(12, 0.5f, -3, 1), V(1, 2, 3, 0), V(11, 0.5f, -1, 1), V(0, 2, 0, 0)},
      {"edge, bounce 1", 1.f, V(12, 0.5f, -3, 1), V(1, 2, 3, 0), V(11, 0.5f, -1, 1), V(-1, 2, -3, 0)},
      {"corner, bounce 0.5", 0.5f, V(12, 2, 2, 1), V(2, 4, -6, 0), V(11, 1, 1, 1), V(-1, -2, 3, 0)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Physics::LinearBoxConstraint box;
    box.min = V(-1, -1, -1, 0);
    box.max = V(1, 1, 1, 0);
    box.bounce = c.bounce;
    Physics::LinearSpringState state;
    state.position = c.position;
    state.velocity = c.velocity;
    box.Apply({state, centre, 1.f});
    ExpectNear4(state.position, c.expectedPosition, 1e-6f);
    ExpectNear4(state.velocity, c.expectedVelocity, 1e-6f);
  }

  // An empty box holds the bone on the target; a sprung box only pulls.
  Physics::LinearBoxConstraint empty;
  Physics::LinearSpringState state;
  state.position = V(13, 2, -1, 1);
  empty.Apply({state, centre, 1.f});
  ExpectNear4(state.position, centre, 0.f);

  Physics::SpringProperties spring{100.f, 0.f};
  Physics::LinearBoxConstraint sprung;
  sprung.max = V(1, 1, 1, 0);
  sprung.spring = &spring;
  state.position = V(12, 0, 0, 1);
  state.velocity = Rig::simd::Zero();
  sprung.Apply({state, centre, 0.5f});
  ExpectNear4(state.position, V(12, 0, 0, 1), 0.f);
  ExpectNear4(state.velocity, V(-100.f * 0.5f * kH, 0, 0, 0), 1e-5f);
}

TEST(AngularConeConstraint, PullsTheRotationBackOntoTheCone) {
  // Centre: 90° about X. The rotation is 60° further about the centre's own Z.
  const Quaternion centre = AxisAngle({1, 0, 0}, 90.f);
  struct Case {
    const char* name;
    Quaternion rotation;
    float bounce;
    Quaternion expectedRotation;
    SimdFloat4 expectedVelocity;
  };
  const Case kCases[] = {
      {"outside, bounce 0", centre * AxisAngle({0, 0, 1}, 60.f), 0.f, centre * AxisAngle({0, 0, 1}, 30.f), V(1, 0, 0, 0)},
      {"outside, bounce 1", centre * AxisAngle({0, 0, 1}, 60.f), 1.f, centre * AxisAngle({0, 0, 1}, 30.f), V(1, 0, -5, 0)},
      {"negated", -(centre * AxisAngle({0, 0, 1}, 60.f)), 0.f, centre * AxisAngle({0, 0, 1}, 30.f), V(1, 0, 0, 0)},
      {"inside", centre * AxisAngle({0, 0, 1}, 20.f), 0.f, centre * AxisAngle({0, 0, 1}, 20.f), V(1, 0, 5, 0)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Physics::AngularConeConstraint cone;
    cone.halfAngle = 30.f * kDeg;
    cone.bounce = c.bounce;
    Physics::AngularSpringState state;
    state.rotation.xyzw = Q(c.rotation);
    state.angularVelocity = V(1, 0, 5, 0);
    cone.Apply({state, {Q(centre)}, 1.f});
    ExpectSameRotation(AsQuat(state.rotation.xyzw), c.expectedRotation, 1e-6f);
    ExpectNear4(state.angularVelocity, c.expectedVelocity, 1e-5f);
  }
}

TEST(AngularConeConstraint, WithASpringOnlyTheAngularVelocityIsPulledTowardsTheCone) {
  // Rz(60°) against a 30° cone around the identity: the limit is Rz(30°), the error 30° about -Z.
  const float pullZ = -100.f * 30.f * kDeg;  // axis × angle × k
  const struct {
    const char* name;
    Quaternion rotation;
    SimdFloat4 expectedVelocity;
  } kCases[] = {
      {"outside", AxisAngle({0, 0, 1}, 60.f), V(1.f - 2.f * 0.5f * kH, 0, 5.f + (pullZ - 10.f) * 0.5f * kH, 0)},
      {"inside", AxisAngle({0, 0, 1}, 25.f), V(1, 0, 5, 0)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Physics::SpringProperties spring{100.f, 2.f};
    Physics::AngularConeConstraint cone;
    cone.halfAngle = 30.f * kDeg;
    cone.bounce = 1.f;  // a sprung cone never bounces
    cone.spring = &spring;
    Physics::AngularSpringState state;
    state.rotation.xyzw = Q(c.rotation);
    state.angularVelocity = V(1, 0, 5, 0);
    cone.Apply({state, {Q(Quaternion::Identity())}, 0.5f});
    ExpectNear4(state.rotation.xyzw, Q(c.rotation), 0.f);
    ExpectNear4(state.angularVelocity, c.expectedVelocity, 1e-4f);
  }
}

TEST(AngularConeConstraint, HoldsADrivenBoneWithinThirtyDegrees) {
  // A strong gravity torque swings the body far past 30°; the hard cone stops it every step.
  Physics::SpringWithBodyProperties props;
  Physics::SetSpringParameters(props, 1.f, 0.01f, 1.f);
  props.gravity = V(0, -500, 0, 0);
  props.up = V(1, 0, 0, 0);
  const Quaternion centre = AxisAngle({0, 1, 0}, 90.f);
  Physics::AngularConeConstraint cone;
  cone.halfAngle = 30.f * 0.017453292f;
  Physics::AngularSpringState state;
  state.rotation.xyzw = state.previousRotation.xyzw = Q(centre);
  Physics::RootMotionTracker still;
  float largest = 0.f;
  for (int i = 0; i < 240; ++i) {
    Physics::AngularStep(state, {Q(centre)}, props, Physics::BodyForce(props, still), 1.f);
    cone.Apply({state, {Q(centre)}, 1.f});
    largest = std::max(largest, Rig::AngleBetween(AsQuat(state.rotation.xyzw), centre));
  }
  EXPECT_LE(largest, 30.f * kDeg + 1e-4f);
  EXPECT_GT(largest, 29.f * kDeg);  // it did reach the cone

  // Without the cone the same body swings well past it.
  state.rotation.xyzw = state.previousRotation.xyzw = Q(centre);
  state.angularVelocity = Rig::simd::Zero();
  largest = 0.f;
  for (int i = 0; i < 240; ++i) {
    Physics::AngularStep(state, {Q(centre)}, props, Physics::BodyForce(props, still), 1.f);
    largest = std::max(largest, Rig::AngleBetween(AsQuat(state.rotation.xyzw), centre));
  }
  EXPECT_GT(largest, 45.f * kDeg);
}

}  // namespace
