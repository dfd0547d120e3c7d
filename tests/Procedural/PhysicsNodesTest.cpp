/*
 * Exercises the spring nodes of the procedural graph: data-object nodes that carry spring settings
 * and constraints, and the spring_bone node that uses them to move one joint of a pose. Stage
 * builds a small graph by node index, so a node's inputs are added before the node itself. On each
 * simulated frame the root motion tracker is updated first and the graph is run after it, which is
 * how the actor's movement reaches the bone. The spring tests judge the result against the
 * animated pose fed in, either bit for bit or as an offset in model space.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numbers>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Animation/Generator.h"
#include "Physics/Constraints.h"
#include "Physics/RootMotionTracker.h"
#include "Physics/Spring.h"
#include "Procedural/PGraph.h"
#include "Procedural/PNode.h"
#include "Procedural/PhysicsNodes.h"
#include "Procedural/PoseUtil.h"
#include "Settings/OzzSkeleton.h"
#include "support/AllocationCounter.h"
#include "support/NodeHarness.h"

namespace {

namespace P = Animation::Procedural;
using Rig::Float3;
using Rig::Quaternion;

using test::ExpectNear;
using test::PoseSource;
using test::Values;

// One frame at 60 frames per second, so the loops below translate to time: 300 frames are 5 s and
// 60 frames are 1 s.
constexpr float kH = 0.016666668f;
// Inputs are positional, so an optional slot that is skipped ahead of a used one still needs this
// marker in the list.
constexpr std::uint64_t kOff = P::PNode::kUnconnected;

// Takes degrees and hands radians to Rig: 90 becomes 90 × π / 180 ≈ 1.571.
Quaternion AxisAngle(Float3 axis, float degrees) {
  return Rig::QuaternionFromAxisAngle(axis, degrees * std::numbers::pi_v<float> / 180.f);
}

// Root turned 90° about Z at (0, 1, 0); Upper 1 along the root's Y, turned 30° about X; Tip 0.5
// along Upper's Y, turned 20° about Z.
Rig::RawSkeleton TestSkeleton() {
  using Joint = Rig::RawSkeleton::Joint;
  // Built from the leaf up, because each joint is copied into its parent's child list: a change
  // made to tip after upper exists would not reach the skeleton.
  Joint tip{"Tip", {{0.f, 0.5f, 0.f}, AxisAngle({0, 0, 1}, 20.f), Float3::One()}, {}};
  Joint upper{"Upper", {{0.f, 1.f, 0.f}, AxisAngle({1, 0, 0}, 30.f), Float3::One()}, {tip}};
  Joint root{"Root", {{0.f, 1.f, 0.f}, AxisAngle({0, 0, 1}, 90.f), Float3::One()}, {upper}};
  Rig::RawSkeleton raw;
  raw.roots.push_back(root);
  return raw;
}
// Indices in the built skeleton. The joints form a single chain, so any walk from the root down
// numbers them this way; giving a joint a second child would make the walk order matter.
enum Joint : int { kRoot = 0, kUpper = 1, kTip = 2 };

struct Stage : test::NodeStage {
  // The frame info keeps the addresses of this object's own gamePose and tracker, so a copied
  // Stage would still refer to the members of the one it was copied from.
  Stage() : NodeStage(TestSkeleton(), "PhysicsNodesTest", 16) {
    info.gamePose = &gamePose;
    info.rootMotion = &tracker;
  }
  std::size_t AddFloat(float v) { return Add(std::make_unique<test::ValueSource>(v)); }
  std::size_t AddVector(float x, float y, float z, float w = 0.f) {
    return Add(std::make_unique<test::ValueSource>(P::PVector{x, y, z, w}));
  }
  // spring_props with the given stiffness, damping ratio, mass, gravity and up axis.
  std::size_t AddProps(float k, float zeta, float m, Float3 gravity, Float3 up) {
    // The order of these calls fixes the index layout: with the returned index n, stiffness is n -
    // 4, damping n - 3, mass n - 2 and gravity n - 1. AStateTurnedNonFiniteStartsAgainAtRest
    // reaches back to the sources by these offsets, so inserting or reordering one breaks it.
    const std::size_t s = AddFloat(k), d = AddFloat(zeta), ms = AddFloat(m), g = AddVector(gravity.x, gravity.y, gravity.z);
    return Add(Make("spring_props", Values(up.x, up.y, up.z)), {s, d, ms, g});
  }
  // One 1/60 s frame of the actor moving from `previousRoot` to `root`, then the graph.
  std::span<Rig::SoaTransform> Frame(const Rig::Float4x4& root, const Rig::Float4x4& previousRoot) {
    // The tracker must hold this frame's movement before the graph runs, since the nodes read it
    // through the frame info; the other way round the bone would react one frame late.
    tracker.Update(kH, root, previousRoot);
    return Run();
  }

  Physics::RootMotionTracker tracker;
};

// An animated pose away from the rest pose: Upper and Tip turned further.
std::vector<Rig::SoaTransform> AnimatedPose(const Stage& stage) {
  // Starts from the rest pose so that Root and the translation of Upper keep their rest values.
  // Tip differs in both rotation and translation, which lets a test tell "as animated" from "back
  // at rest" in either channel.
  std::vector<Rig::SoaTransform> pose = stage.RestPose();
  P::SetJointRotation(pose, kUpper, AxisAngle(Rig::Normalize(Float3{1, 1, 0}), 50.f));
  P::SetJointRotation(pose, kTip, AxisAngle({0, 1, 0}, -35.f));
  P::SetJointTranslation(pose, kTip, {0.1f, 0.6f, -0.2f});
  return pose;
}

float RotationGap(Quaternion a, Quaternion b) { return Rig::AngleBetween(a, b); }

// ---------------------------------------------------------------------------------------------

struct Row {
  std::string_view type;
  // Compared by position, since connections and custom values are handed over as plain lists in
  // this order; swapping two entries of the same type would silently cross their meaning.
  std::vector<P::PInputInfo> inputs;
  std::vector<P::PCustomValueInfo> values;
};

// Pins the names, types, optional flags and order of the inputs and custom values. A changed row
// means that graphs written for the old layout no longer match it.
TEST(PhysicsNodes, RegistryRowsMatchTheFileFormat) {
  using T = P::PValueType;
  const Row kRows[] = {
      {"spring_props",
       {{"stiff", T::Float, false}, {"damp", T::Float, false}, {"mass", T::Float, false}, {"gravity", T::Vector, true}},
       {{"up_x", T::Float}, {"up_y", T::Float}, {"up_z", T::Float}}},
      {"spring_bone",
       {{"pose", T::Pose, false},
        {"linearProps", T::DataObject, true},
        {"angularProps", T::DataObject, true},
        {"linearConstr", T::DataObject, true},
        {"angularConstr", T::DataObject, true}},
       {{"bone", T::String}}},
      {"linear_sphere_constr",
       {{"radius", T::Float, false}, {"bounce", T::Float, true}, {"spring", T::DataObject, true}},
       {}},
      {"linear_box_constr",
       {{"min", T::Vector, false}, {"max", T::Vector, false}, {"bounce", T::Float, true}, {"spring", T::DataObject, true}},
       {}},
      {"angle_cone_constr",
       {{"halfAngle", T::Float, false}, {"bounce", T::Float, true}, {"spring", T::DataObject, true}},
       {}},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.type);
    const P::PNodeTypeInfo* info = P::PNodeRegistry::Find(row.type);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->typeName, row.type);
    // Of the five rows only spring_bone yields a pose; the rest yield data objects for other
    // nodes' slots.
    EXPECT_EQ(info->outputType, row.type == "spring_bone" ? T::Pose : T::DataObject);
    // Fatal on a mismatch, because the loop below indexes both lists with the expected size.
    ASSERT_EQ(info->inputs.size(), row.inputs.size());
    for (std::size_t i = 0; i < row.inputs.size(); ++i) {
      EXPECT_EQ(info->inputs[i].name, row.inputs[i].name);
      EXPECT_EQ(info->inputs[i].type, row.inputs[i].type) << row.inputs[i].name;
      EXPECT_EQ(info->inputs[i].optional, row.inputs[i].optional) << row.inputs[i].name;
    }
    ASSERT_EQ(info->customValues.size(), row.values.size());
    for (std::size_t i = 0; i < row.values.size(); ++i) {
      EXPECT_EQ(info->customValues[i].name, row.values[i].name);
      EXPECT_EQ(info->customValues[i].type, row.values[i].type);
    }
    std::unique_ptr<P::PNode> node = info->factory();
    // Compares addresses: a node must report the registered record itself, not an equal copy.
    EXPECT_EQ(node->GetTypeInfo(), info);
  }
}

// A spring bone is matched without regard to letter case, and Root is refused because the node
// stores a parent index and Root has no parent.
TEST(PhysicsNodes, SpringBoneNeedsAKnownBoneWithAParent) {
  Stage stage;
  const P::PNodeTypeInfo* info = P::PNodeRegistry::Find("spring_bone");
  ASSERT_NE(info, nullptr);
  const struct {
    std::string name;
    bool accepted;
  } kCases[] = {{"tIP", true}, {"Upper", true}, {"Root", false}, {"Nope", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto node = info->factory();
    std::vector<P::PValue> values;
    values.emplace_back(c.name);
    EXPECT_EQ(node->SetCustomValues(values, stage.skeleton, {}), c.accepted);
  }
  auto node = info->factory();
  std::vector<P::PValue> values;
  values.emplace_back(std::string("tip"));
  ASSERT_TRUE(node->SetCustomValues(values, stage.skeleton, {}));
  // The cast is unchecked and relies on the "spring_bone" factory making this class. "tip" must
  // resolve to joint 2 with joint 1 as its parent.
  const auto& bone = static_cast<const P::PSpringBoneNode&>(*node);
  EXPECT_EQ(bone.bone, kTip);
  EXPECT_EQ(bone.parent, kUpper);
}

TEST(PhysicsNodes, DataObjectsAnswerTheirOwnAccessorWithThisFramesSettings) {
  Stage stage;
  // Damping 2 and mass 0 lie outside the usable range on purpose, to show the limits at work: the
  // damping checked below is 2 × √(50 × 0.1) ≈ 4.47, computed from the raised mass of 0.1.
  const std::size_t props = stage.AddProps(50.f, 2.f, 0.f, {1, 2, 3}, {0, 1, 0});
  const std::size_t sphere = stage.Add(stage.Make("linear_sphere_constr"), {stage.AddFloat(0.5f), kOff, props});
  // The w of 7 is there to be dropped: the box record is expected to hold 0 in its fourth lane.
  const std::size_t boxMin = stage.AddVector(-1, -2, -3, 7), boxMax = stage.AddVector(1, 2, 3, 7);
  // A constraint given where spring properties belong: no spring.
  const std::size_t box = stage.Add(stage.Make("linear_box_constr"), {boxMin, boxMax, stage.AddFloat(0.25f), sphere});
  const std::size_t cone = stage.Add(stage.Make("angle_cone_constr"), {stage.AddFloat(30.f), kOff, props});
  const std::size_t gravityFree = stage.Add(stage.Make("spring_props", Values(0.f, 0.f, 1.f)),
                                            {stage.AddFloat(1.f), stage.AddFloat(1.f), stage.AddFloat(1.f), kOff});
  // No node here produces a pose, so kNone stands in for the output index and the results are read
  // through ObjectAt instead.
  stage.Start(P::PGraph::kNone);
  stage.Run();

  P::PDataObject* p = stage.ObjectAt(props);
  P::PDataObject* s = stage.ObjectAt(sphere);
  P::PDataObject* b = stage.ObjectAt(box);
  P::PDataObject* c = stage.ObjectAt(cone);
  ASSERT_TRUE(p && s && b && c);
  // An object answers with a pointer for its own kind and null for the other two. That null is how
  // a consumer recognises a wrong object in a slot.
  EXPECT_TRUE(p->AsSpringProperties() && !p->AsLinearConstraint() && !p->AsAngularConstraint());
  EXPECT_TRUE(!s->AsSpringProperties() && s->AsLinearConstraint() && !s->AsAngularConstraint());
  EXPECT_TRUE(!b->AsSpringProperties() && b->AsLinearConstraint() && !b->AsAngularConstraint());
  EXPECT_TRUE(!c->AsSpringProperties() && !c->AsLinearConstraint() && c->AsAngularConstraint());

  const Physics::SpringWithBodyProperties& spring = *p->AsSpringProperties();
  EXPECT_FLOAT_EQ(spring.spring.stiffness, 50.f);
  EXPECT_NEAR(spring.spring.damping, 2.f * std::sqrt(50.f * 0.1f), 1e-5f);  // damp 2 → ζ 1, mass 0 → 0.1
  EXPECT_FLOAT_EQ(spring.mass, 0.1f);
  const float gravity[4] = {1, 2, 3, 0}, up[4] = {0, 1, 0, 0};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Rig::simd::Lane(spring.gravity, i), gravity[i]);
    EXPECT_EQ(Rig::simd::Lane(spring.up, i), up[i]);
    EXPECT_EQ(Rig::simd::Lane(stage.ObjectAt(gravityFree)->AsSpringProperties()->gravity, i), 0.f);
  }

  const auto* sphereRecord = dynamic_cast<const Physics::LinearSphereConstraint*>(s->AsLinearConstraint());
  ASSERT_NE(sphereRecord, nullptr);
  EXPECT_EQ(sphereRecord->radius, 0.5f);
  EXPECT_EQ(sphereRecord->bounce, 0.f);
  // Address equality shows that the constraint refers to the settings inside the props object and
  // does not copy them, so that object has to stay alive while the constraint is in use.
  EXPECT_EQ(sphereRecord->spring, &spring.spring);

  const auto* boxRecord = dynamic_cast<const Physics::LinearBoxConstraint*>(b->AsLinearConstraint());
  ASSERT_NE(boxRecord, nullptr);
  const float lo[4] = {-1, -2, -3, 0}, hi[4] = {1, 2, 3, 0};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Rig::simd::Lane(boxRecord->min, i), lo[i]);
    EXPECT_EQ(Rig::simd::Lane(boxRecord->max, i), hi[i]);
  }
  EXPECT_EQ(boxRecord->bounce, 0.25f);
  EXPECT_EQ(boxRecord->spring, nullptr);

  const auto* coneRecord = dynamic_cast<const Physics::AngularConeConstraint*>(c->AsAngularConstraint());
  ASSERT_NE(coneRecord, nullptr);
  // The input is in degrees and the record in radians: 30 × 0.017453292 ≈ 0.5236.
  EXPECT_FLOAT_EQ(coneRecord->halfAngle, 30.f * 0.017453292f);
  EXPECT_EQ(coneRecord->spring, &spring.spring);
}

// pose → spring_bone("Tip") with the given slots.
struct BoneGraph {
  std::size_t pose, bone;
};
BoneGraph AddSpringBone(Stage& stage, std::uint64_t linear, std::uint64_t angular, std::uint64_t linearConstr = kOff,
                        std::uint64_t angularConstr = kOff) {
  // The source carries its own animated pose, so tests can call AnimatedPose again to get the same
  // reference values without reading the graph.
  const std::size_t pose = stage.Add(std::make_unique<PoseSource>(AnimatedPose(stage)));
  std::vector<P::PValue> values;
  values.emplace_back(std::string("Tip"));
  const std::size_t bone = stage.Add(stage.Make("spring_bone", std::move(values)),
                                     {pose, linear, angular, linearConstr, angularConstr});
  return {pose, bone};
}

// With no gravity, an unmoving actor and connected constraints, the spring has nothing to react
// to, so the output has to equal the input within rounding whatever the frame length.
TEST(SpringBone, AtRestItReturnsTheAnimatedPoseAndAllocatesNothing) {
  Stage stage;
  const std::size_t props = stage.AddProps(200.f, 0.3f, 2.f, {0, 0, 0}, {0, 1, 0});
  const std::size_t sphere = stage.Add(stage.Make("linear_sphere_constr"), {stage.AddFloat(0.1f), kOff, kOff});
  const std::size_t cone = stage.Add(stage.Make("angle_cone_constr"), {stage.AddFloat(10.f), kOff, kOff});
  const BoneGraph g = AddSpringBone(stage, props, props, sphere, cone);
  stage.Start(g.bone);
  const auto animated = AnimatedPose(stage);
  // The actor stands away from the origin and turned, but the same matrix is passed as current and
  // previous root. Only a difference between the two counts as movement.
  const Rig::Float4x4 root = Rig::Float4x4::FromAffine({5, 0, 2}, AxisAngle({0, 1, 0}, 40.f), Float3::One());

  // One frame outside the counted scope, so that buffers and state set up on first use are not
  // charged to the steady frames.
  stage.Frame(root, root);
  const float frameTimes[] = {kH, 0.04f, 0.005f, 0.2f, kH};
  std::size_t allocationCount = 0;
  for (int frame = 0; frame < 30; ++frame) {
    std::span<Rig::SoaTransform> out;
    {
      // The scope covers just the update and the run. The comparisons and SCOPED_TRACE below may
      // allocate for themselves and would spoil the count.
      test::AllocationScope allocations;
      stage.tracker.Update(frameTimes[frame % 5], root, root);
      out = stage.Run();
      allocationCount += allocations.Count();
    }
    ASSERT_EQ(out.size(), animated.size());
    for (int j = 0; j < stage.skeleton.NumJoints(); ++j) {
      SCOPED_TRACE(j);
      ExpectNear(P::GetJointTranslation(out, j), P::GetJointTranslation(animated, j), 1e-5f);
      EXPECT_LT(RotationGap(P::GetJointRotation(out, j), P::GetJointRotation(animated, j)), 1e-3f);
    }
  }
  EXPECT_EQ(allocationCount, 0u);
}

TEST(SpringBone, GravitySagsTheBoneInModelSpaceUntilTheSphereHoldsIt) {
  // Equilibrium k·offset = m·g: 1 × 10 / 100 = 0.1 straight down in model space, whatever the
  // parents' rotations.
  for (const float radius : {1.f, 0.04f}) {
    SCOPED_TRACE(radius);
    Stage stage;
    const std::size_t props = stage.AddProps(100.f, 1.f, 1.f, {0, -10, 0}, {0, 1, 0});
    const std::size_t sphere = stage.Add(stage.Make("linear_sphere_constr"), {stage.AddFloat(radius), kOff, kOff});
    const BoneGraph g = AddSpringBone(stage, props, kOff, sphere);
    stage.Start(g.bone);
    const Rig::Float4x4 still = Rig::Float4x4::Identity();
    std::span<Rig::SoaTransform> out;
    // Five seconds are ample: √(100 / 1) gives 10 rad/s, and at damping 1 the remaining offset
    // fades roughly as e^(-10t).
    for (int frame = 0; frame < 300; ++frame) out = stage.Frame(still, still);

    const auto animatedModel = stage.ModelMatrices(AnimatedPose(stage));
    const auto outModel = stage.ModelMatrices(out);
    const Float3 sag = Rig::Column3(outModel[kTip], 3) - Rig::Column3(animatedModel[kTip], 3);
    // Radius 1 leaves the free sag of 0.1 alone, while radius 0.04 stops it at 0.04.
    ExpectNear(sag, {0.f, -std::min(0.1f, radius), 0.f}, 1e-3f);
    // Only the translation is simulated: the rotation and the other joints stay as animated.
    EXPECT_LT(RotationGap(P::GetJointRotation(out, kTip), P::GetJointRotation(AnimatedPose(stage), kTip)), 1e-6f);
    ExpectNear(Rig::Column3(outModel[kUpper], 3), Rig::Column3(animatedModel[kUpper], 3), 1e-6f);
  }
}

TEST(SpringBone, OnlyAngularPropsSwingsTheRotationAndKeepsTheTranslation) {
  Stage stage;
  const std::size_t props = stage.AddProps(20.f, 0.2f, 1.f, {0, -10, 0}, {1, 0, 0});
  const BoneGraph g = AddSpringBone(stage, kOff, props);
  stage.Start(g.bone);
  const auto animated = AnimatedPose(stage);
  float largestSwing = 0.f;
  Rig::Float4x4 previous = Rig::Float4x4::Identity();
  for (int frame = 0; frame < 60; ++frame) {
    // The actor speeds up along X.
    const float x = 0.5f * 3.f * (frame * kH) * (frame * kH);
    // Constant acceleration of 3 along X, so the speed differs from frame to frame and the spring
    // keeps being driven. By frame 59 the actor has moved about 1.45.
    const Rig::Float4x4 root = Rig::Float4x4::Translation({x, 0, 0});
    const std::span<Rig::SoaTransform> out = stage.Frame(root, previous);
    previous = root;
    const Float3 t = P::GetJointTranslation(out, kTip), expected = P::GetJointTranslation(animated, kTip);
    // Compared bit for bit: with the linear slot unconnected the translation must pass through
    // unchanged, not be recomputed to something close.
    EXPECT_EQ(std::memcmp(&t, &expected, sizeof(t)), 0) << frame;
    largestSwing = std::max(largestSwing, RotationGap(P::GetJointRotation(out, kTip), P::GetJointRotation(animated, kTip)));
  }
  // Guards against passing with nothing simulated, as a still bone would satisfy the translation
  // check too.
  EXPECT_GT(largestSwing, 0.05f);
}

TEST(SpringBone, PropsSlotsCarryingOtherObjectsSimulateNothing) {
  // The same moving actor and gravity: real props move the bone, a constraint object in their
  // place leaves it exactly as animated.
  for (const bool realProps : {true, false}) {
    SCOPED_TRACE(realProps);
    Stage stage;
    const std::size_t props = stage.AddProps(20.f, 0.2f, 1.f, {0, -10, 0}, {1, 0, 0});
    const std::size_t sphere = stage.Add(stage.Make("linear_sphere_constr"), {stage.AddFloat(0.f), kOff, props});
    const std::size_t cone = stage.Add(stage.Make("angle_cone_constr"), {stage.AddFloat(5.f), kOff, kOff});
    const std::uint64_t slot = realProps ? props : sphere;
    // Both constraint slots are filled the same way in the two runs, so the only difference is
    // what sits in the two props slots.
    const BoneGraph g = AddSpringBone(stage, slot, realProps ? props : cone, sphere, cone);
    stage.Start(g.bone);
    const auto animated = AnimatedPose(stage);
    Rig::Float4x4 previous = Rig::Float4x4::Identity();
    bool identical = true;
    for (int frame = 0; frame < 30; ++frame) {
      const Rig::Float4x4 root = Rig::Float4x4::Translation({0.02f * frame * frame, 0, 0});
      const std::span<Rig::SoaTransform> out = stage.Frame(root, previous);
      previous = root;
      // Once false it stays false, so one changed frame is enough. The comparison spans the whole
      // buffer, including the lane of the four-wide record that no joint uses.
      identical = identical && std::memcmp(out.data(), animated.data(), out.size_bytes()) == 0;
    }
    EXPECT_EQ(identical, !realProps);
  }
}

TEST(SpringBone, AStateTurnedNonFiniteStartsAgainAtRest) {
  // A gravity that is infinite for a few frames (a vector divided by a variable still at 0), and
  // a spring too stiff for its mass to integrate at 1/60 s: the state overflows to NaN. The bone
  // never shows it, and once the input is finite again it hangs where a sound spring hangs.
  struct Case {
    const char* name;
    float stiffness, mass;
    Float3 badGravity;
    int badFrames;
    bool thenSound;  // then a sound spring, from a state that is not still flying off
  };
  // The last row has a natural frequency of √(10000 / 0.1) ≈ 316 rad/s, about 5.3 radians in one
  // frame, against 0.17 for the 100 / 1 spring.
  const Case cases[] = {
      {"infinite gravity", 100.f, 1.f, {0.f, -INFINITY, 0.f}, 10, true},
      {"NaN gravity", 100.f, 1.f, {NAN, 0.f, 0.f}, 1, true},
      {"too stiff for its mass", 10000.f, 0.1f, {0.f, -10.f, 0.f}, 120, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stage stage;
    const std::size_t props = stage.AddProps(c.stiffness, 1.f, c.mass, c.badGravity, {0, 1, 0});
    const BoneGraph g = AddSpringBone(stage, props, props);
    stage.Start(g.bone);
    const Rig::Float4x4 still = Rig::Float4x4::Identity();
    int firstNonFinite = -1;
    for (int frame = 0; frame < c.badFrames; ++frame) {
      const std::span<Rig::SoaTransform> out = stage.Frame(still, still);
      const Float3 t = P::GetJointTranslation(out, kTip);
      const Quaternion r = P::GetJointRotation(out, kTip);
      // One sum tests seven numbers, since an infinity or NaN in any of them makes the total
      // non-finite, opposite infinities included. The first bad frame is kept for the failure
      // message.
      if (firstNonFinite < 0 && !std::isfinite(t.x + t.y + t.z + r.x + r.y + r.z + r.w)) firstNonFinite = frame;
    }
    EXPECT_EQ(firstNonFinite, -1);
    if (!c.thenSound) continue;
    // A sound spring from here: 100 stiffness, 1 mass, gravity 10 down sags it 0.1.
    auto* gravity = stage.At<test::ValueSource>(props - 1);
    // The sources are changed in place and the same graph instance runs on, so recovery starts
    // from whatever state the bad frames left behind. Restarting the stage here would make the
    // check meaningless.
    gravity->value = P::PVector{0.f, -10.f, 0.f, 0.f};
    stage.At<test::ValueSource>(props - 4)->value = 100.f;
    stage.At<test::ValueSource>(props - 2)->value = 1.f;
    std::span<Rig::SoaTransform> out;
    for (int frame = 0; frame < 300; ++frame) out = stage.Frame(still, still);
    const auto animatedModel = stage.ModelMatrices(AnimatedPose(stage));
    const auto outModel = stage.ModelMatrices(out);
    ExpectNear(Rig::Column3(outModel[kTip], 3) - Rig::Column3(animatedModel[kTip], 3), {0.f, -0.1f, 0.f}, 1e-3f);
  }
}

}  // namespace
