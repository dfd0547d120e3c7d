/*
 * Tests two inverse kinematics jobs, one that bends a two-bone chain towards a target and one that
 * turns a single joint to aim at a target. A typical test builds rest matrices from local
 * transforms, runs a job on them, multiplies the returned corrections back onto the local
 * rotations and measures where the new pose lands. Such checks do not depend on how a job finds
 * its answer; the shortest-arc tests compare the quaternions themselves. The jobs hold pointers to
 * matrices and outputs owned by the test, so those must stay alive until Run returns.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "Rig/IKAimJob.h"
#include "Rig/IKTwoBoneJob.h"
#include "Rig/Transform.h"
#include "support/AllocationCounter.h"

namespace {

using Rig::Float3;
using Rig::Float4x4;
using Rig::Quaternion;
using Rig::Transform;

constexpr float kPi = std::numbers::pi_v<float>;

Float4x4 Matrix(const Transform& t) { return Float4x4::FromAffine(t.translation, t.rotation, t.scale); }
// Normalises the axis so that callers can write plain directions such as {1, 2, 3}. The axis must
// not be zero.
Quaternion AxisAngle(Float3 axis, float angle) { return Rig::QuaternionFromAxisAngle(Rig::Normalize(axis), angle); }
Float3 Position(const Float4x4& m) { return Rig::Column3(m, 3); }

// Angle between two directions, in double so the measure itself adds no error.
double AngleBetween(Float3 a, Float3 b) {
  const double ax = a.x, ay = a.y, az = a.z, bx = b.x, by = b.y, bz = b.z;
  const double cx = ay * bz - az * by, cy = az * bx - ax * bz, cz = ax * by - ay * bx;
  // The arctangent of cross length over dot product stays accurate near zero and near a half turn,
  // where an arccosine would lose digits. Both arguments scale with the two lengths, so the inputs
  // need not be unit: (1, 0, 0) and (0, 2, 0) give atan2(2, 0), a quarter turn.
  return std::atan2(std::sqrt(cx * cx + cy * cy + cz * cz), ax * bx + ay * by + az * bz);
}

// Component of `v` normal to unit `axis`.
Float3 Normal(Float3 v, Float3 axis) { return v - axis * Rig::Dot(v, axis); }

void ExpectNear(Float3 actual, Float3 expected, float tolerance) {
  EXPECT_NEAR(actual.x, expected.x, tolerance);
  EXPECT_NEAR(actual.y, expected.y, tolerance);
  EXPECT_NEAR(actual.z, expected.z, tolerance);
}

// q and -q are the same rotation but fail this test against each other, so both sides must already
// have the same sign.
void ExpectSameRotation(Quaternion actual, Quaternion expected, float tolerance) {
  EXPECT_NEAR(actual.x, expected.x, tolerance);
  EXPECT_NEAR(actual.y, expected.y, tolerance);
  EXPECT_NEAR(actual.z, expected.z, tolerance);
  EXPECT_NEAR(actual.w, expected.w, tolerance);
}

// A correction must be a unit quaternion in the w ≥ 0 hemisphere.
void ExpectCanonical(Quaternion q) {
  EXPECT_NEAR(Rig::Length(q), 1.f, 1e-5f);
  // Of the two quaternions for one rotation, this is the one nearer the identity, so a blend from
  // the identity takes the shorter way.
  EXPECT_GE(q.w, 0.f);
}

// ---------------------------------------------------------------------------------------------
// Two-bone

// Start, mid and end joints posed by local transforms under a root matrix; `hinge` is the mid
// joint's local bend axis.
struct Chain {
  const char* name;
  Transform root, start, mid, end;
  Float3 hinge;
};

// Model-space matrices. A job keeps pointers to them, so a ChainPose must outlive the runs of the
// jobs built on it.
struct ChainPose {
  Float4x4 start, mid, end;
};

// Model matrices of the chain with the corrections multiplied on the right of the local rotations.
ChainPose Pose(const Chain& c, Quaternion startCorrection = {}, Quaternion midCorrection = {}) {
  Transform start = c.start, mid = c.mid;
  // On the right of the local rotation, a correction acts in the joint's own frame, before the
  // rest rotation is applied.
  start.rotation = start.rotation * startCorrection;
  mid.rotation = mid.rotation * midCorrection;
  ChainPose p;
  p.start = Matrix(c.root) * Matrix(start);
  // Each joint builds on its corrected parent, so a start correction also carries the mid and end
  // joints along.
  p.mid = p.start * Matrix(mid);
  p.end = p.mid * Matrix(c.end);
  return p;
}

// Two unit bones along x with the hinge on z, so the reach is 2 and the bend at rest is zero.
const Chain kStraight{"straight", {}, {}, {{1, 0, 0}, {}, {1, 1, 1}}, {{1, 0, 0}, {}, {1, 1, 1}}, {0, 0, 1}};

// The first entry copies kStraight, which must stay defined above because objects in one source
// file are initialised in order. Tests pick entries by index, so a new chain belongs at the end.
const Chain kChains[] = {
    kStraight,
    {"bent under a moved root",
     {{0.5f, -1.f, 2.f}, AxisAngle({1, 2, 3}, 0.7f), {1, 1, 1}},
     {{0.2f, 0.f, 0.1f}, AxisAngle({0, 1, 1}, 0.4f), {1, 1, 1}},
     {{1.f, 0.f, 0.f}, AxisAngle({0, 0, 1}, 1.f), {1, 1, 1}},
     {{0.8f, 0.f, 0.f}, {}, {1, 1, 1}},
     {0, 0, 1}},
    {"uniformly scaled root",
     {{-1.f, 0.5f, 0.f}, AxisAngle({0, 1, 0}, -1.2f), {1.5f, 1.5f, 1.5f}},
     {{}, AxisAngle({1, 0, 0}, 0.3f), {1, 1, 1}},
     {{1.2f, 0.f, 0.f}, AxisAngle({0, 0, 1}, -0.5f), {1, 1, 1}},
     {{0.7f, 0.f, 0.f}, {}, {1, 1, 1}},
     {0, 0, 1}},
    {"non-uniform mid scale",
     {{0.f, 1.f, 0.f}, AxisAngle({1, 1, 0}, 0.9f), {1, 1, 1}},
     {{}, {}, {1, 1, 1}},
     {{1.f, 0.f, 0.f}, AxisAngle({0.3f, 0.4f, 1.f}, 0.6f), {1.25f, 0.6f, 1.5f}},
     {{0.6f, 0.2f, 0.f}, {}, {1, 1, 1}},
     Rig::Normalize(Float3{0.3f, 0.4f, 1.f})},
    {"hinge tilted off the chain plane",
     {},
     {{}, AxisAngle({0, 0, 1}, 0.2f), {1, 1, 1}},
     {{1.f, 0.f, 0.f}, AxisAngle({0, 1, 1}, 0.8f), {1, 1, 1}},
     {{0.9f, 0.f, 0.f}, {}, {1, 1, 1}},
     Rig::Normalize(Float3{0.4f, 0.5f, 1.f})},
};

Rig::IKTwoBoneJob TwoBoneJob(const ChainPose& pose, const Chain& chain, Quaternion* startOut, Quaternion* midOut,
                             bool* reached) {
  // Target, pole, softening, twist and weight keep the job's defaults until a test sets them. The
  // reached pointer may be null; the two correction pointers must be set for a run to succeed.
  Rig::IKTwoBoneJob job;
  job.midAxis = chain.hinge;
  job.startJoint = &pose.start;
  job.midJoint = &pose.mid;
  job.endJoint = &pose.end;
  job.startJointCorrection = startOut;
  job.midJointCorrection = midOut;
  job.reached = reached;
  return job;
}

// Signed bend about the hinge, in the mid joint's frame (every chain's start joint has unit scale).
float BendAboutHinge(const Chain& c, Quaternion midCorrection) {
  // The start-to-mid vector is given in the start joint's frame; undoing the corrected mid
  // rotation brings it into the mid joint's frame.
  const Float3 sm = Rig::TransformVector(Rig::Conjugate(c.mid.rotation * midCorrection), c.mid.translation);
  // The mid scale acts on the end joint's translation before the mid rotation does, so it applies
  // directly in this frame.
  const Float3 me = c.mid.scale * c.end.translation;
  // The result is a sine scaled by both bone lengths, so its sign is what counts. On the straight
  // chain a quarter turn about z makes sm (0, -1, 0); crossed with (1, 0, 0) that gives (0, 0, 1),
  // a bend of +1.
  return Rig::Dot(Rig::Cross(sm, me), c.hinge);
}

float ChainLength(const ChainPose& p) {
  // Measured between model positions, so the root's scale is included: bones of 1.2 and 0.7 under
  // a root scale of 1.5 give 2.85.
  return Rig::Length(Position(p.mid) - Position(p.start)) + Rig::Length(Position(p.end) - Position(p.mid));
}

// Targets are ends of the chain posed by a start rotation and a bend about its own hinge, so they
// are reachable by construction whatever the hinge.
TEST(IKTwoBone, BringsTheEndOntoReachableTargets) {
  // Recipe for one target: a turn of the start joint and a bend at the mid joint. The pole goes to
  // the job alone and plays no part in placing the target.
  struct Reach {
    Float3 startAxis;
    float startAngle, bend;
    Float3 pole;
  };
  const Reach kReaches[] = {
      {{0, 0, 1}, 0.3f, 0.4f, {0, 1, 0}},     {{1, 2, 0}, 1.4f, 1.2f, {0, 0, 1}},   {{0, 1, 0}, 2.9f, 2.5f, {1, 0, 0}},
      {{1, -1, 1}, -0.7f, -0.8f, {0, -1, 1}}, {{3, 1, -2}, 2.2f, 0.05f, {1, 1, 1}},
  };
  for (const Chain& chain : kChains) {
    for (const Reach& r : kReaches) {
      SCOPED_TRACE(testing::Message() << chain.name << ", bend " << r.bend);
      // The pose that makes the target is discarded. The job sees the rest pose and may find other
      // rotations, as long as the end joint arrives.
      const Float3 target =
          Position(Pose(chain, AxisAngle(r.startAxis, r.startAngle), AxisAngle(chain.hinge, r.bend)).end);
      const ChainPose rest = Pose(chain);
      Quaternion startCorrection, midCorrection;
      bool reached = false;
      Rig::IKTwoBoneJob job = TwoBoneJob(rest, chain, &startCorrection, &midCorrection, &reached);
      job.target = target;
      job.poleVector = r.pole;
      ASSERT_TRUE(job.Run());
      EXPECT_TRUE(reached);
      ExpectCanonical(startCorrection);
      ExpectCanonical(midCorrection);
      ExpectNear(Position(Pose(chain, startCorrection, midCorrection).end), target, 1e-4f);
      // The knee keeps bending the way it bends at rest, whichever bend produced the target; a
      // straight chain bends positively about its hinge.
      const float restBend = BendAboutHinge(chain, {});
      // The product is positive just when both bends have the same sign; 1 replaces the zero bend
      // of a straight chain.
      EXPECT_GT((restBend != 0.f ? restBend : 1.f) * BendAboutHinge(chain, midCorrection), 0.f);
    }
  }
}

// Beyond reach the chain points at the target, straight or short of straight by the softening law.
TEST(IKTwoBone, StretchesTowardsUnreachableTargetsAndSoftensNearFullReach) {
  struct Case {
    float soften, distanceInChains;  // target distance as a multiple of the chain length
    bool reached;
  };
  // The flag is false once softening pulls the end short, even for a target within the chain's
  // length: at soften 0.6 a distance of 0.9 misses while 0.5 is reached. With soften 0 the
  // softening begins at the start joint itself.
  const Case kCases[] = {{1.f, 3.f, false},   {1.f, 1.0001f, false}, {0.6f, 1.3f, false},
                         {0.6f, 0.9f, false}, {0.6f, 0.5f, true},    {0.f, 0.3f, false}};
  // Straight back along the straight chain, and a hair off it, the end must turn a half turn
  // onto the target, where the arc is worst conditioned.
  const Float3 kDirections[] = {{0.3f, 0.8f, -0.5f}, {-1.f, 0.2f, 0.1f}, {-1.f, 0.f, 0.f}, {-1.f, 0.f, 3e-4f}};
  for (const Chain& chain : {kChains[0], kChains[1]}) {
    const ChainPose rest = Pose(chain);
    const float length = ChainLength(rest);
    for (const Case& c : kCases) {
      for (Float3 direction : kDirections) {
        SCOPED_TRACE(testing::Message() << chain.name << ", soften " << c.soften << ", distance " << c.distanceInChains
                                        << ", direction " << direction.x << " " << direction.y << " " << direction.z);
        direction = Rig::Normalize(direction);
        const float d = c.distanceInChains * length;
        // The end should stop at da + ds·(1 − (3 / (α + 3))⁴) past the softening start da.
        const float da = length * c.soften, ds = length - da;
        // For the straight chain, length 2, with soften 0.6 and distance 0.9: d = 1.8, da = 1.2
        // and ds = 0.8, so α = 0.75, the fourth power is 0.8⁴ = 0.4096 and the end stops at 1.2 +
        // 0.8 · 0.5904 ≈ 1.672.
        float expected = d;
        // With soften 1 there is no softening range: ds is 0, and the test on it avoids a division
        // by zero. The clamp below then supplies the expected distance.
        if (d > da && ds > 0.f) expected = da + ds * (1.f - std::pow(3.f / ((d - da) / ds + 3.f), 4.f));
        if (d > length) expected = std::fmin(expected, length);  // no bone stretches

        for (const Float3 pole : {Float3{0, 1, 0}, Float3{0, 0, 0}}) {  // with and without a pole
          Quaternion startCorrection, midCorrection;
          // Starts as the opposite of the expected flag, so a job that leaves it unwritten fails.
          bool reached = !c.reached;
          Rig::IKTwoBoneJob job = TwoBoneJob(rest, chain, &startCorrection, &midCorrection, &reached);
          job.target = Position(rest.start) + direction * d;
          job.soften = c.soften;
          job.poleVector = pole;
          ASSERT_TRUE(job.Run());
          EXPECT_EQ(reached, c.reached);
          ExpectNear(Position(Pose(chain, startCorrection, midCorrection).end),
                     Position(rest.start) + direction * expected, 1e-4f);
        }
      }
    }
  }
}

// A target (nearly) straight behind a straight chain needs a half turn, where a shortest arc is worst
// conditioned; the chain lies along no axis of the model frame, so every component rounds.
TEST(IKTwoBone, TurnsStraightBackOntoTheTarget) {
  Chain chain = kStraight;
  chain.root = {{0.3f, -0.2f, 1.f}, AxisAngle({1, 2, 3}, 0.9f), {1, 1, 1}};
  const ChainPose rest = Pose(chain);
  const Float3 start = Position(rest.start);
  const Float3 along = Rig::Normalize(Position(rest.end) - start);
  // A unit vector square to the chain, which makes off the sideways share of the target direction,
  // close to the angle in radians from straight back.
  const Float3 across = Rig::Normalize(Rig::Cross(along, {0.f, 0.f, 1.f}));
  for (float off : {0.f, 1e-6f, 2e-5f, 3e-4f, 1e-2f}) {
    for (const Float3 pole : {Float3{0, 1, 0}, Float3{0, 0, 0}}) {
      SCOPED_TRACE(testing::Message() << "off by " << off << ", pole " << pole.y);
      const Float3 target = start + (across * off - along) * 6.f;
      Quaternion startCorrection, midCorrection;
      Rig::IKTwoBoneJob job = TwoBoneJob(rest, chain, &startCorrection, &midCorrection, nullptr);
      job.target = target;
      job.poleVector = pole;
      ASSERT_TRUE(job.Run());
      // The target is 6 units away and the chain reaches 2, so the end cannot arrive and its
      // direction is compared instead of its position.
      EXPECT_LT(AngleBetween(Position(Pose(chain, startCorrection, midCorrection).end) - start, target - start), 1e-5);
    }
  }
}

// Straightening must not pop the chain's roll: past full reach the pole still orients the hinge, as
// it does a hair short of it.
TEST(IKTwoBone, KeepsThePoleRollThroughFullExtension) {
  struct Case {
    const Chain& chain;
    Float3 direction;
  };
  // The last one points the straight chain straight back: the end turns a half turn.
  const Case kCases[] = {
      {kChains[0], {0.4f, -0.5f, 0.7f}}, {kChains[1], {0.4f, -0.5f, 0.7f}}, {kChains[0], {-1.f, 0.f, 0.f}}};
  for (const Case& c : kCases) {
    const Chain& chain = c.chain;
    SCOPED_TRACE(testing::Message() << chain.name << ", direction " << c.direction.x << " " << c.direction.y << " "
                                    << c.direction.z);
    const ChainPose rest = Pose(chain);
    const Float3 direction = Rig::Normalize(c.direction);
    const float length = ChainLength(rest);
    // Index 0 holds the start correction and index 1 the mid correction. The second run writes to
    // its own pair so that the first result survives for the comparison.
    Quaternion shortOf[2], beyond[2];
    Rig::IKTwoBoneJob job = TwoBoneJob(rest, chain, &shortOf[0], &shortOf[1], nullptr);
    job.poleVector = {0.f, 0.f, 1.f};
    // At 0.99999 of full reach two unit bones still bend by 2·acos(0.99999) ≈ 0.009 radians. That
    // remaining bend fits under the 0.01 allowed below, while a jump in roll between the two runs
    // would not.
    job.target = Position(rest.start) + direction * (0.99999f * length);
    ASSERT_TRUE(job.Run());
    job.startJointCorrection = &beyond[0];
    job.midJointCorrection = &beyond[1];
    job.target = Position(rest.start) + direction * (3.f * length);
    ASSERT_TRUE(job.Run());
    EXPECT_LT(Rig::AngleBetween(shortOf[0], beyond[0]), 0.01f);
    EXPECT_LT(Rig::AngleBetween(shortOf[1], beyond[1]), 0.01f);
  }
}

// With no pole to align the chain plane to (none given, or one along the start → target axis), the
// start turns by the plain shortest arc from the bent end onto the target, then by the twist.
TEST(IKTwoBone, WithoutAPoleTheStartTurnsByTheShortestArc) {
  struct Case {
    Float3 target, pole;
    float twist;
  };
  // The third pole is twice its target, so it lies along the axis and defines no plane. The last
  // case repeats the second with a twist added.
  const Case kCases[] = {{{0.5f, 1.2f, 0.3f}, {0, 0, 0}, 0.f},
                         {{-1.2f, 0.4f, 0.3f}, {0, 0, 0}, 0.f},  // behind the end
                         {{-0.9f, -0.6f, 0.4f}, {-1.8f, -1.2f, 0.8f}, 0.f},
                         {{-1.2f, 0.4f, 0.3f}, {0, 0, 0}, 0.8f}};
  const ChainPose rest = Pose(kStraight);  // model frames are local frames
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "target " << c.target.x << " " << c.target.y << " " << c.target.z);
    Quaternion startCorrection, midCorrection;
    Rig::IKTwoBoneJob job = TwoBoneJob(rest, kStraight, &startCorrection, &midCorrection, nullptr);
    job.target = c.target;
    job.poleVector = c.pole;
    job.twistAngle = c.twist;
    ASSERT_TRUE(job.Run());
    // Applying just the mid correction shows where the end sits before the start joint turns,
    // which is where the expected arc begins.
    const Float3 bentEnd = Position(Pose(kStraight, {}, midCorrection).end);
    // The start joint is at the origin, so the target position is also the direction of the axis.
    const Float3 axis = Rig::Normalize(c.target);
    // The right factor acts first: the arc brings the end onto the axis, then the twist turns the
    // chain about it without moving the end off.
    const Quaternion expected =
        AxisAngle(axis, c.twist) * Rig::QuaternionFromUnitVectors(Rig::Normalize(bentEnd), axis);
    // The job returns w ≥ 0 and the comparison goes by component, so the expected quaternion is
    // flipped to match.
    ExpectSameRotation(startCorrection, expected.w < 0.f ? -expected : expected, 1e-5f);
  }
}

TEST(IKTwoBone, WeightBlendsFromIdentity) {
  const Chain& chain = kChains[1];
  const ChainPose rest = Pose(chain);
  const Float3 target = Position(rest.start) + Float3{0.3f, -1.f, 0.6f};
  Quaternion full[2], partial[2];
  bool reached = true;
  Rig::IKTwoBoneJob job = TwoBoneJob(rest, chain, &full[0], &full[1], &reached);
  job.target = target;
  job.twistAngle = 0.4f;
  ASSERT_TRUE(job.Run());
  ASSERT_TRUE(reached);

  // Zero and negative weights must give the exact identity, compared without a tolerance, and
  // report the target as not reached although the full correction reaches it.
  for (float weight : {0.f, -2.f}) {
    job.weight = weight;
    job.startJointCorrection = &partial[0];
    job.midJointCorrection = &partial[1];
    ASSERT_TRUE(job.Run());
    EXPECT_EQ(partial[0], Quaternion::Identity());
    EXPECT_EQ(partial[1], Quaternion::Identity());
    EXPECT_FALSE(reached);
  }
  // Set back to true so that the false expected below has to come from this run.
  reached = true;
  job.weight = 0.5f;
  ASSERT_TRUE(job.Run());
  EXPECT_FALSE(reached);
  // The weight applies to the finished corrections, twist included, so half weight equals the
  // normalised blend halfway from the identity. A partial correction counts as not reached.
  for (int i = 0; i < 2; ++i) ExpectSameRotation(partial[i], Rig::NLerp(Quaternion::Identity(), full[i], 0.5f), 1e-6f);
}

// The chain plane turns about the start → target axis until the mid joint lies towards the pole.
TEST(IKTwoBone, PoleChoosesTheBendPlane) {
  const Float3 kPoles[] = {{0, 1, 0}, {0, 0, 1}, {0, -1, 0}, {0, 0.5f, -1}, {1, 1, 1}, {-2, 0.1f, -0.3f}};
  for (const Chain& chain : {kChains[0], kChains[1], kChains[2]}) {
    const ChainPose rest = Pose(chain);
    const Float3 start = Position(rest.start);
    // At 0.7 of its length the chain has to bend. A straight one would have its mid joint on the
    // axis, with no side to compare.
    const Float3 target = start + Rig::Normalize(Float3{0.9f, 0.2f, -0.3f}) * (0.7f * ChainLength(rest));
    const Float3 axis = Rig::Normalize(target - start);
    for (const Float3 pole : kPoles) {
      SCOPED_TRACE(testing::Message() << chain.name << ", pole " << pole.x << " " << pole.y << " " << pole.z);
      Quaternion startCorrection, midCorrection;
      Rig::IKTwoBoneJob job = TwoBoneJob(rest, chain, &startCorrection, &midCorrection, nullptr);
      job.target = target;
      job.poleVector = pole;
      ASSERT_TRUE(job.Run());
      const ChainPose solved = Pose(chain, startCorrection, midCorrection);
      ExpectNear(Position(solved.end), target, 1e-4f);
      // Taking away the part along the axis leaves the side on which the mid joint and the pole
      // lie. Those sides must match even for a pole that slants along the axis, such as {1, 1, 1}.
      const Float3 midSide = Rig::Normalize(Normal(Position(solved.mid) - start, axis));
      const Float3 poleSide = Rig::Normalize(Normal(pole, axis));
      EXPECT_LT(AngleBetween(midSide, poleSide), 1e-4);
    }
  }
}

TEST(IKTwoBone, TwistTurnsTheChainAboutTheTargetAxis) {
  const Chain& chain = kChains[1];
  const ChainPose rest = Pose(chain);
  const Float3 start = Position(rest.start);
  const Float3 target = start + Float3{-0.6f, 0.5f, 0.9f};
  const Float3 axis = Rig::Normalize(target - start);
  Quaternion startCorrection, midCorrection;
  Rig::IKTwoBoneJob job = TwoBoneJob(rest, chain, &startCorrection, &midCorrection, nullptr);
  job.target = target;
  ASSERT_TRUE(job.Run());
  // The mid joint's place before a twist is set. The later runs change the twist alone, so this
  // serves as their common reference.
  const Float3 untwisted = Position(Pose(chain, startCorrection, midCorrection).mid) - start;
  for (float twist : {0.5f, -1.f, 0.5f * kPi, 3.f}) {
    SCOPED_TRACE(twist);
    job.twistAngle = twist;
    // Each run starts from the same rest matrices, so the twists replace one another instead of
    // adding up.
    ASSERT_TRUE(job.Run());
    ExpectCanonical(startCorrection);
    const ChainPose solved = Pose(chain, startCorrection, midCorrection);
    ExpectNear(Position(solved.end), target, 1e-4f);
    // The end lies on the axis and stays put while the mid joint circles the axis by the twist
    // angle.
    ExpectNear(Position(solved.mid) - start, Rig::TransformVector(AxisAngle(axis, twist), untwisted), 1e-4f);
  }
}

TEST(IKTwoBone, RefusesInvalidInputWithoutTouchingOutputs) {
  const ChainPose rest = Pose(kStraight);
  // No unit quaternion has components of 9, so a refused run that still wrote a correction would
  // show.
  const Quaternion kSentinel{9.f, 9.f, 9.f, 9.f};
  struct Case {
    const char* name;
    // Changes the job just before it runs. The lambdas capture nothing, so they convert to plain
    // function pointers.
    void (*spoil)(Rig::IKTwoBoneJob&);
    bool valid;
  };
  // The mid axis must be unit length within a small margin: 1.0009 passes, while 0.98 and 1.02 do
  // not. Null joints and null correction outputs are refused, but a null reached flag and a zero
  // pole are allowed.
  const Case kCases[] = {
      {"mid axis 1.02 long", [](Rig::IKTwoBoneJob& j) { j.midAxis = {0, 0, 1.02f}; }, false},
      {"mid axis 0.98 long", [](Rig::IKTwoBoneJob& j) { j.midAxis = {0, 0.98f, 0}; }, false},
      {"mid axis 1.0009 long", [](Rig::IKTwoBoneJob& j) { j.midAxis = {0, 0, 1.0009f}; }, true},
      {"zero pole", [](Rig::IKTwoBoneJob& j) { j.poleVector = {0, 0, 0}; }, true},
      {"no reached flag", [](Rig::IKTwoBoneJob& j) { j.reached = nullptr; }, true},
      {"no start joint", [](Rig::IKTwoBoneJob& j) { j.startJoint = nullptr; }, false},
      {"no mid joint", [](Rig::IKTwoBoneJob& j) { j.midJoint = nullptr; }, false},
      {"no end joint", [](Rig::IKTwoBoneJob& j) { j.endJoint = nullptr; }, false},
      {"no start output", [](Rig::IKTwoBoneJob& j) { j.startJointCorrection = nullptr; }, false},
      {"no mid output", [](Rig::IKTwoBoneJob& j) { j.midJointCorrection = nullptr; }, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Quaternion startCorrection = kSentinel, midCorrection = kSentinel;
    bool reached = false;
    Rig::IKTwoBoneJob job = TwoBoneJob(rest, kStraight, &startCorrection, &midCorrection, &reached);
    // The target is √2 from the start joint against a reach of 2, so the valid cases must report
    // it as reached.
    job.target = {1.f, 1.f, 0.f};
    c.spoil(job);
    EXPECT_EQ(job.Validate(), c.valid);
    EXPECT_EQ(job.Run(), c.valid);
    if (c.valid) {
      ExpectCanonical(startCorrection);
      ExpectCanonical(midCorrection);
      // The case that nulls this pointer leaves the local flag at false, so the flag is checked
      // just where the job could write it.
      if (job.reached) {
        EXPECT_TRUE(reached);
      }
    } else {
      EXPECT_EQ(startCorrection, kSentinel);
      EXPECT_EQ(midCorrection, kSentinel);
      EXPECT_FALSE(reached);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Aim

struct AimJoint {
  const char* name;
  Transform parent, local;
};

// Later tests pick entries by index. In the scaled entry the parent doubles lengths, so one unit
// in the joint's frame is two in model space.
const AimJoint kAimJoints[] = {
    {"at the origin", {}, {}},
    {"rotated and moved",
     {{1.f, 2.f, -3.f}, AxisAngle({1, -2, 0.5f}, 1.1f), {1, 1, 1}},
     {{0.3f, 0.f, 0.5f}, AxisAngle({0, 1, 0}, -0.6f), {1, 1, 1}}},
    {"scaled",
     {{-2.f, 0.f, 1.f}, AxisAngle({0, 0, 1}, 2.f), {2.f, 2.f, 2.f}},
     {{0.f, 1.f, 0.f}, AxisAngle({1, 1, 1}, 0.8f), {1, 1, 1}}},
};

Float4x4 JointMatrix(const AimJoint& j, Quaternion correction = {}) {
  Transform local = j.local;
  // Multiplied on the right as in Pose. The correction turns the joint but leaves its position
  // where it was.
  local.rotation = local.rotation * correction;
  return Matrix(j.parent) * Matrix(local);
}

// Model-space directions from the joint, in the joint's rest frame; the last ones are straight
// behind forward and a hair off it, where the arc is worst conditioned.
const Float3 kAimDirections[] = {{1, 0, 0},  {0, 1, 0},          {0, 0, -1},           {1, 1, 1}, {-0.3f, -0.8f, 0.2f},
                                 {-1, 0, 0}, {-1.f, 1e-3f, 0.f}, {-1.f, -2e-4f, 1e-4f}};

Float3 TargetFor(const Float4x4& rest, Float3 direction, float distance) {
  // Normalising after the transform removes the joint's scale, so distance is in model units
  // whichever joint is used.
  return Position(rest) + Rig::Normalize(Rig::TransformVector(rest, direction)) * distance;
}

// The job keeps the address of joint, so callers pass a named matrix; a temporary would be gone by
// the time Run reads it. Forward, up, offset, pole, twist and weight stay at the job's defaults.
Rig::IKAimJob AimJob(const Float4x4& joint, Quaternion* out, bool* reached) {
  Rig::IKAimJob job;
  job.joint = &joint;
  job.jointCorrection = out;
  job.reached = reached;
  return job;
}

// With the default pole and with none (the plain shortest arc).
TEST(IKAim, PointsForwardAtTheTarget) {
  for (const AimJoint& joint : kAimJoints) {
    const Float4x4 rest = JointMatrix(joint);
    for (const Float3 direction : kAimDirections) {
      for (const Float3 pole : {Float3{0, 1, 0}, Float3{0, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << joint.name << ", direction " << direction.x << " " << direction.y << " "
                                        << direction.z << ", pole " << pole.y);
        const Float3 target = TargetFor(rest, direction, 2.5f);
        Quaternion correction;
        bool reached = false;
        Rig::IKAimJob job = AimJob(rest, &correction, &reached);
        job.target = target;
        job.poleVector = pole;
        ASSERT_TRUE(job.Run());
        EXPECT_TRUE(reached);
        ExpectCanonical(correction);
        const Float4x4 aimed = JointMatrix(joint, correction);
        // The offset keeps its default here, so the aim is measured from the joint's own position,
        // which a correction cannot move.
        EXPECT_LT(AngleBetween(Rig::TransformVector(aimed, job.forward), target - Position(aimed)), 1e-5);
      }
    }
  }
}

// The offset turns with the joint; its forward line must still pass through the target, also after
// the up alignment and the twist.
TEST(IKAim, OffsetForwardLinePassesThroughTheTarget) {
  for (const AimJoint& joint : kAimJoints) {
    const Float4x4 rest = JointMatrix(joint);
    for (const Float3 direction : kAimDirections) {
      SCOPED_TRACE(testing::Message() << joint.name << ", direction " << direction.x << " " << direction.y << " "
                                      << direction.z);
      const Float3 target = TargetFor(rest, direction, 3.f);
      Quaternion correction;
      bool reached = false;
      Rig::IKAimJob job = AimJob(rest, &correction, &reached);
      job.target = target;
      job.forward = Rig::Normalize(Float3{0.f, 1.f, 1.f});
      // About 0.71 long, or 1.41 in model units for the scaled joint. Both are shorter than the
      // target distance of 3, so an aim exists.
      job.offset = {0.4f, -0.3f, 0.5f};
      job.poleVector = {0.f, 0.f, 1.f};
      job.twistAngle = 0.3f;
      ASSERT_TRUE(job.Run());
      EXPECT_TRUE(reached);
      const Float4x4 aimed = JointMatrix(joint, correction);
      // The offset point swings round as the joint turns, so the line is taken from its corrected
      // place and not from where it sat at rest.
      const Float3 origin = Rig::TransformPoint(aimed, job.offset);
      const Float3 forward = Rig::TransformVector(aimed, job.forward);
      EXPECT_LT(AngleBetween(forward, target - origin), 1e-5);
    }
  }
}

// Turning the joint keeps the offset point and the target direction's sphere at fixed distances
// from the joint. While the offset is inside, the ray from it along forward crosses the sphere
// once: with forward along x, an offset of (0, 1.9, 0) meets radius 2 at x = √0.39 ≈ 0.62. At (0,
// 2.5, 0) the same ray misses.
TEST(IKAim, OffsetOutsideTheTargetSphereGivesTheIdentity) {
  struct Case {
    int joint;
    Float3 offset, target;  // target given in the joint's frame, 2 away
    bool reachable;
  };
  // The target (0, 1.2, 1.6) is 2 long, as 1.44 + 2.56 = 4. Offset and target share the joint's
  // frame, so the scaled joint does not change which of them is longer. An offset exactly on the
  // sphere counts as out of reach.
  const Case kCases[] = {
      {0, {0, 2.5f, 0}, {0, 1.2f, 1.6f}, false}, {1, {0, 0, -3.f}, {0, 1.2f, 1.6f}, false},
      {2, {2.1f, 0, 0}, {0, 1.2f, 1.6f}, false}, {0, {2.f, 0, 0}, {0, 0, 2.f}, false},  // on the sphere
      {0, {0, -2.f, 0}, {2.f, 0, 0}, false},     {0, {0, 1.9f, 0}, {0, 1.2f, 1.6f}, true},
      {1, {0, 0, -1.9f}, {0, 1.2f, 1.6f}, true}, {2, {1.9f, 0, 0}, {0, 1.2f, 1.6f}, true},
  };
  for (const Case& c : kCases) {
    const AimJoint& joint = kAimJoints[c.joint];
    SCOPED_TRACE(testing::Message() << joint.name << ", offset " << c.offset.x << " " << c.offset.y << " "
                                    << c.offset.z);
    const Float4x4 rest = JointMatrix(joint);
    // Filled with values that are not the identity, so the unreachable cases pass only if the job
    // writes the identity itself.
    Quaternion correction{9.f, 9.f, 9.f, 9.f};
    bool reached = !c.reachable;
    Rig::IKAimJob job = AimJob(rest, &correction, &reached);
    job.target = Rig::TransformPoint(rest, c.target);
    job.offset = c.offset;
    // A target that cannot be aimed at is still valid input: Run returns true and tells the
    // outcome through the flag.
    ASSERT_TRUE(job.Run());
    EXPECT_EQ(reached, c.reachable);
    if (c.reachable) {
      EXPECT_GT(Rig::AngleBetween(correction, Quaternion::Identity()), 0.1f);
    } else {
      EXPECT_EQ(correction, Quaternion::Identity());
    }
  }
}

// After the correction, up lies in the plane of the aim axis and the pole, on the pole's side; a
// twist then turns it about the aim axis by exactly the twist angle.
TEST(IKAim, UpFollowsThePoleThenTheTwist) {
  const Float3 kPoles[] = {{0, 1, 0}, {0, 0, 1}, {0, -1, 0.2f}, {1, 1, -1}, {-3, 0, 0.5f}};
  for (const AimJoint& joint : kAimJoints) {
    const Float4x4 rest = JointMatrix(joint);
    for (const Float3 direction : {kAimDirections[1], kAimDirections[3], kAimDirections[4], kAimDirections[5]}) {
      const Float3 target = TargetFor(rest, direction, 2.f);
      const Float3 aimAxis = Rig::Normalize(target - Position(rest));
      for (const Float3 pole : kPoles) {
        // Both sides are squared lengths, so 0.01 stands for a sine of 0.1: poles within about 5.7
        // degrees of the aim axis are skipped.
        if (Rig::LengthSqr(Normal(pole, aimAxis)) < 0.01f * Rig::LengthSqr(pole)) continue;  // no plane to align to
        SCOPED_TRACE(testing::Message() << joint.name << ", direction " << direction.x << " " << direction.y << " "
                                        << direction.z << ", pole " << pole.x << " " << pole.y << " " << pole.z);
        Quaternion correction;
        Rig::IKAimJob job = AimJob(rest, &correction, nullptr);
        job.target = target;
        job.up = {0.3f, 1.f, -0.2f};  // not normal to forward: only its part normal to the aim counts
        job.poleVector = pole;
        ASSERT_TRUE(job.Run());
        // Taken while the twist is still at its default and kept as the reference that the twisted
        // results below are turned from.
        const Float3 up = Rig::TransformVector(JointMatrix(joint, correction), job.up);
        EXPECT_LT(AngleBetween(Normal(up, aimAxis), Normal(pole, aimAxis)), 1e-5);

        for (float twist : {0.7f, -2.f}) {
          job.twistAngle = twist;
          ASSERT_TRUE(job.Run());
          ExpectCanonical(correction);
          const Float4x4 twisted = JointMatrix(joint, correction);
          // A twist about the aim axis must leave forward on the target.
          EXPECT_LT(AngleBetween(Rig::TransformVector(twisted, job.forward), aimAxis), 1e-5);
          EXPECT_LT(
              AngleBetween(Rig::TransformVector(twisted, job.up), Rig::TransformVector(AxisAngle(aimAxis, twist), up)),
              1e-5);
        }
      }
    }
  }
}

// With no pole to align up to (none given, or one along the aim), the correction is the plain
// shortest arc from forward onto the target, then the twist.
TEST(IKAim, WithoutAPoleTheCorrectionIsTheShortestArc) {
  struct Case {
    Float3 target, pole;
    float twist;
  };
  // As for the chain, the third pole is twice its target and so gives up no side to turn towards.
  const Case kCases[] = {{{0.5f, 1.2f, 0.3f}, {0, 0, 0}, 0.f},
                         {{-1.2f, 0.4f, 0.3f}, {0, 0, 0}, 0.f},  // behind
                         {{-0.9f, -0.6f, 0.4f}, {-1.8f, -1.2f, 0.8f}, 0.f},
                         {{-1.2f, 0.4f, 0.3f}, {0, 0, 0}, -1.3f}};
  // With an identity joint, forward is already a model direction and the target position doubles
  // as the direction to aim in.
  const Float4x4 joint = Float4x4::Identity();
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "target " << c.target.x << " " << c.target.y << " " << c.target.z);
    Quaternion correction;
    Rig::IKAimJob job = AimJob(joint, &correction, nullptr);
    job.target = c.target;
    job.poleVector = c.pole;
    job.twistAngle = c.twist;
    ASSERT_TRUE(job.Run());
    const Float3 axis = Rig::Normalize(c.target);
    const Quaternion expected = AxisAngle(axis, c.twist) * Rig::QuaternionFromUnitVectors(job.forward, axis);
    ExpectSameRotation(correction, expected.w < 0.f ? -expected : expected, 1e-5f);
  }
}

TEST(IKAim, WeightBlendsFromIdentity) {
  const Float4x4 rest = JointMatrix(kAimJoints[1]);
  Quaternion full, partial;
  bool reached = false;
  Rig::IKAimJob job = AimJob(rest, &full, &reached);
  job.target = TargetFor(rest, {-0.2f, 1.f, 0.5f}, 1.5f);
  job.poleVector = {1.f, 0.f, 0.f};
  job.twistAngle = 0.2f;
  ASSERT_TRUE(job.Run());
  ASSERT_TRUE(reached);

  // Redirected so that full keeps the unblended correction for the comparison.
  job.jointCorrection = &partial;
  job.weight = 0.5f;
  ASSERT_TRUE(job.Run());
  EXPECT_FALSE(reached);
  ExpectSameRotation(partial, Rig::NLerp(Quaternion::Identity(), full, 0.5f), 1e-6f);
  reached = true;
  job.weight = 0.f;
  ASSERT_TRUE(job.Run());
  EXPECT_EQ(partial, Quaternion::Identity());
  EXPECT_FALSE(reached);
}

TEST(IKAim, RefusesInvalidInputWithoutTouchingOutputs) {
  const Float4x4 rest = JointMatrix(kAimJoints[1]);
  const Quaternion kSentinel{9.f, 9.f, 9.f, 9.f};
  struct Case {
    const char* name;
    void (*spoil)(Rig::IKAimJob&);
    bool valid;
  };
  // Forward must be unit length within a small margin, so 1.0009 passes and 1.02 does not. Up and
  // the pole carry no such rule: lengths of 3 and 5 are accepted.
  const Case kCases[] = {
      {"forward 1.02 long", [](Rig::IKAimJob& j) { j.forward = {1.02f, 0, 0}; }, false},
      {"forward zero", [](Rig::IKAimJob& j) { j.forward = {0, 0, 0}; }, false},
      {"forward 1.0009 long", [](Rig::IKAimJob& j) { j.forward = {0, 1.0009f, 0}; }, true},
      {"long up and pole", [](Rig::IKAimJob& j) { j.up = {0, 3, 0}; j.poleVector = {0, 0, 5}; }, true},
      {"no reached flag", [](Rig::IKAimJob& j) { j.reached = nullptr; }, true},
      {"no joint", [](Rig::IKAimJob& j) { j.joint = nullptr; }, false},
      {"no output", [](Rig::IKAimJob& j) { j.jointCorrection = nullptr; }, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Quaternion correction = kSentinel;
    bool reached = false;
    Rig::IKAimJob job = AimJob(rest, &correction, &reached);
    job.target = TargetFor(rest, {0.f, 1.f, 0.f}, 2.f);
    c.spoil(job);
    EXPECT_EQ(job.Validate(), c.valid);
    EXPECT_EQ(job.Run(), c.valid);
    if (c.valid) {
      ExpectCanonical(correction);
      if (job.reached) {
        EXPECT_TRUE(reached);
      }
    } else {
      EXPECT_EQ(correction, kSentinel);
      EXPECT_FALSE(reached);
    }
  }
}

TEST(IK, JobsDoNotAllocate) {
  const ChainPose rest = Pose(kChains[1]);
  const Float4x4 joint = JointMatrix(kAimJoints[1]);
  Quaternion a, b, c;
  bool reached = false;
  Rig::IKTwoBoneJob twoBone = TwoBoneJob(rest, kChains[1], &a, &b, &reached);
  twoBone.target = {0.5f, 0.5f, 2.f};
  // Twist and offset are set so that the runs also go through the work these inputs add.
  twoBone.twistAngle = 0.3f;
  Rig::IKAimJob aim = AimJob(joint, &c, &reached);
  aim.target = {-1.f, 2.f, 0.f};
  aim.offset = {0.f, 0.1f, 0.f};
  aim.twistAngle = 0.3f;
  // Opened after the matrices and jobs are built, so the count covers the two runs and not their
  // setup.
  test::AllocationScope scope;
  EXPECT_TRUE(twoBone.Run());
  EXPECT_TRUE(aim.Run());
  EXPECT_EQ(scope.Count(), 0u);
}

}  // namespace
