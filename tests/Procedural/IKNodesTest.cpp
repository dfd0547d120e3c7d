/*
 * Checks the two inverse kinematics node types, ik_1b and ik_2b_adj, on a five-joint skeleton
 * small enough to work out by hand. A test places its target relative to a joint of the unsolved
 * pose, builds a Stage with the node under test, runs it and measures the result in model space.
 * Stage::Build has to succeed before Run, since it wires and starts the graph. Beyond hitting the
 * target, the tests pin what must stay as it was: the other joints, the whole pose when an axis or
 * target is rejected, and the allocation count once running.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Animation/Generator.h"
#include "Procedural/IKNodes.h"
#include "Procedural/PGraph.h"
#include "Procedural/PNode.h"
#include "Procedural/PoseUtil.h"
#include "Settings/OzzSkeleton.h"
#include "support/AllocationCounter.h"
#include "support/NodeHarness.h"

namespace {

namespace P = Animation::Procedural;
using Rig::Float3;
using Rig::Quaternion;

using test::ExpectNear;
using test::SameBits;
using test::Values;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A root turned 30° about Y at (0, 1, 0); an arm (upper arm 1 long, forearm 1 long, bent 1.2 rad
// about the forearm's Z); a head whose forward axis is its local X, turned 0.5 rad about Z.
Rig::RawSkeleton TestSkeleton() {
  using Joint = Rig::RawSkeleton::Joint;
  const auto t = [](Float3 translation, Quaternion rotation = Quaternion::Identity()) {
    return Rig::Transform{translation, rotation, Float3::One()};
  };
  // Joints are built from the leaves up, because each parent is given its finished children. The Z
  // bend sits on the forearm, so the elbow turns about that joint's own Z, the axis the ik_2b_adj
  // tests pass as mid axis.
  Joint hand{"Hand", t({1.f, 0.f, 0.f}), {}};
  Joint forearm{"Forearm", t({1.f, 0.f, 0.f}, Rig::QuaternionFromAxisAngle({0.f, 0.f, 1.f}, 1.2f)), {hand}};
  Joint upperArm{"UpperArm", t({0.5f, 0.f, 0.f}), {forearm}};
  Joint head{"Head", t({0.f, 0.5f, 0.f}, Rig::QuaternionFromAxisAngle({0.f, 0.f, 1.f}, 0.5f)), {}};
  Joint root{"Root", t({0.f, 1.f, 0.f}, Rig::QuaternionFromAxisAngle({0.f, 1.f, 0.f}, 0.5236f)), {upperArm, head}};
  Rig::RawSkeleton raw;
  raw.roots.push_back(root);
  return raw;
}
// Joint indices in depth-first order of TestSkeleton: the whole arm comes before the head,
// although the head is a direct child of the root. Adding or reordering joints there means
// renumbering here, as these values index poses and model matrices directly.
enum Joint : int { kRoot = 0, kUpperArm = 1, kForearm = 2, kHand = 3, kHead = 4 };

// Values are positional: bone, up, then forward, in the order that RegistryDescribesBothTypes pins
// for the node type. Swapping the two axes would still compile and load.
std::vector<P::PValue> AimValues(const char* bone, Float3 up, Float3 forward) {
  return Values(std::string(bone), up.x, up.y, up.z, forward.x, forward.y, forward.z);
}
std::vector<P::PValue> ChainValues(const char* start, const char* mid, const char* end, Float3 axis) {
  return Values(std::string(start), std::string(mid), std::string(end), axis.x, axis.y, axis.z);
}

// A pose source, the target (and offset) sources and the node under test, evaluated as the
// generator would.
struct Stage : test::NodeStage {
  // The base is constructed before the member, so the skeleton exists by the time RestPose() is
  // called for the input.
  Stage() : NodeStage(TestSkeleton(), "IKNodesTest", 8), input(RestPose()) {}

  // False when SetCustomValues refuses.
  bool Build(std::string_view type, std::vector<P::PValue> values, std::vector<Float3> vectors) {
    std::unique_ptr<P::PNode> node = P::PNodeRegistry::Find(type)->factory();
    // Refusal returns before anything is added, so the same stage can be built again afterwards;
    // LoadRefusesUnknownBones relies on this.
    if (!node->SetCustomValues(values, skeleton, {})) return false;
    Add(std::make_unique<test::PoseSource>(input), {});
    // The pose source is the first node added, hence index 0. The vectors follow in the order of
    // the node's inputs: target, then offset for ik_1b.
    std::vector<std::uint64_t> inputs{0};
    for (Float3 v : vectors)
      inputs.push_back(Add(std::make_unique<test::ValueSource>(P::PVector{v.x, v.y, v.z, 1.f}), {}));
    // The node goes in last, once the indices of all its inputs are known, and its own index is
    // what the stage starts from.
    Start(Add(std::move(node), std::move(inputs)));
    return true;
  }

  // The unsolved pose, kept so that tests can place targets from it and compare the output against
  // it.
  std::vector<Rig::SoaTransform> input;
};

Float3 Position(const Rig::Float4x4& m) { return Rig::Column3(m, 3); }
float Distance(Float3 a, Float3 b) { return Rig::Length(a - b); }
// q and −q are the same rotation, so the sign of the dot product is dropped. The dot is the cosine
// of half the angle between them: a tolerance of 1e-6 lets through about 0.003 rad.
void ExpectSameRotation(Quaternion actual, Quaternion expected, float tolerance) {
  EXPECT_NEAR(std::fabs(Rig::Dot(actual, expected)), 1.f, tolerance);
}
// Every joint but `changed` as in `before`, bit for bit.
void ExpectOthersUntouched(std::span<const Rig::SoaTransform> after, std::span<const Rig::SoaTransform> before,
                           std::initializer_list<int> changed) {
  std::vector<Rig::SoaTransform> expected(before.begin(), before.end());
  // Only the rotation is taken over from the result, so a changed joint must still keep its
  // translation and scale bit for bit. With an empty list the whole pose has to match.
  for (int j : changed) P::SetJointRotation(expected, j, P::GetJointRotation(after, j));
  EXPECT_TRUE(SameBits(after, expected));
}

TEST(IKNodes, RegistryDescribesBothTypes) {
  using T = P::PValueType;
  const P::PNodeTypeInfo* aim = P::PNodeRegistry::Find("ik_1b");
  ASSERT_NE(aim, nullptr);
  const P::PNodeTypeInfo* chain = P::PNodeRegistry::Find("ik_2b_adj");
  ASSERT_NE(chain, nullptr);
  struct Row {
    const P::PNodeTypeInfo* info;
    std::vector<std::pair<std::string_view, T>> inputs, values;
  };
  const Row rows[] = {
      {aim,
       {{"pose", T::Pose}, {"target", T::Vector}, {"offset", T::Vector}},
       {{"bone", T::String}, {"up_x", T::Float}, {"up_y", T::Float}, {"up_z", T::Float}, {"forward_x", T::Float},
        {"forward_y", T::Float}, {"forward_z", T::Float}}},
      {chain,
       {{"pose", T::Pose}, {"target", T::Vector}},
       {{"start_node", T::String}, {"mid_node", T::String}, {"end_node", T::String}, {"mid_x", T::Float},
        {"mid_y", T::Float}, {"mid_z", T::Float}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.info->typeName);
    EXPECT_EQ(row.info->outputType, T::Pose);
    // Sizes are asserted, not just expected, because the loop below indexes both lists by the
    // expected count.
    ASSERT_EQ(row.info->inputs.size(), row.inputs.size());
    for (std::size_t i = 0; i < row.inputs.size(); ++i) {
      EXPECT_EQ(row.info->inputs[i].name, row.inputs[i].first);
      EXPECT_EQ(row.info->inputs[i].type, row.inputs[i].second);
      EXPECT_FALSE(row.info->inputs[i].optional);
    }
    ASSERT_EQ(row.info->customValues.size(), row.values.size());
    for (std::size_t i = 0; i < row.values.size(); ++i) {
      EXPECT_EQ(row.info->customValues[i].name, row.values[i].first);
      EXPECT_EQ(row.info->customValues[i].type, row.values[i].second);
    }
    // Compares addresses: a created node must hand back the registry's own entry, not an equal
    // copy.
    EXPECT_EQ(row.info->factory()->GetTypeInfo(), row.info);
  }
}

// ---- ik_1b

TEST(IKNodes, AimTurnsTheForwardLineOntoTheTarget) {
  struct Case {
    const char* name;
    Float3 target;  // relative to the head, model space
    Float3 offset;  // head-local
  };
  const Case cases[] = {
      {"target up and aside", {0.5f, 2.f, 1.f}, {0.f, 0.f, 0.f}},
      {"target behind", {-3.f, -0.4f, 0.2f}, {0.f, 0.f, 0.f}},
      {"offset eyes", {1.f, 1.f, 2.f}, {0.1f, 0.2f, 0.f}},
  };
  const Float3 forward{1.f, 0.f, 0.f};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stage stage;
    // The head's position depends only on its parents, which the node leaves alone, so a target
    // placed from the input pose is still at the same offset after the solve.
    const Float3 head = Position(stage.ModelMatrices(stage.input)[kHead]);
    const Float3 target = head + c.target;
    // The joint is called "Head"; the upper-case spelling checks that bone lookup ignores case.
    ASSERT_TRUE(stage.Build("ik_1b", AimValues("HEAD", {0.f, 1.f, 0.f}, forward), {target, c.offset}));
    const std::span<Rig::SoaTransform> out = stage.Run();
    // The offset point turns with the head, so the line has to be measured from the solved matrix.
    // In "offset eyes" the point lies 0.2 beside the joint's forward axis, and aiming from the
    // joint itself would miss.
    const Rig::Float4x4 m = stage.ModelMatrices(out)[kHead];
    // The line through the offset point along the forward axis passes through the target.
    const Float3 origin = Rig::TransformPoint(m, c.offset);
    const Float3 along = Rig::Normalize(Rig::TransformVector(m, forward));
    ExpectNear(Rig::Normalize(target - origin), along, 1e-4f);
    ExpectOthersUntouched(out, stage.input, {kHead});
  }
}

TEST(IKNodes, AimAtAPointAheadChangesNothing) {
  Stage stage;
  const Rig::Float4x4 m = stage.ModelMatrices(stage.input)[kHead];
  const Float3 ahead = Rig::TransformPoint(m, {3.f, 0.f, 0.f});  // on the head's current forward line
  ASSERT_TRUE(stage.Build("ik_1b", AimValues("head", {0.f, 1.f, 0.f}, {1.f, 0.f, 0.f}), {ahead, Float3::Zero()}));
  const std::span<Rig::SoaTransform> out = stage.Run();
  // Compared with a tolerance, not by bits, since a solve that ends in no turn may still round the
  // rotation or flip its sign.
  ExpectSameRotation(P::GetJointRotation(out, kHead), P::GetJointRotation(stage.input, kHead), 1e-6f);
}

TEST(IKNodes, AimWithAnAxisNotOfUnitLengthReturnsTheCopy) {
  for (Float3 forward : {Float3{2.f, 0.f, 0.f}, Float3{0.f, 0.f, 0.f}}) {
    Stage stage;
    // The head rests at (0, 1.5, 0) and this target is well off its forward line, so a node that
    // accepted the axis would visibly turn the head.
    ASSERT_TRUE(stage.Build("ik_1b", AimValues("Head", {0.f, 1.f, 0.f}, forward), {{5.f, 5.f, 5.f}, Float3::Zero()}));
    EXPECT_TRUE(SameBits(stage.Run(), stage.input));
  }
}

// ---- ik_2b_adj

TEST(IKNodes, TwoBoneBringsTheHandOntoAReachableTarget) {
  struct Case {
    const char* name;
    Float3 offset;  // target relative to the upper arm (chain of 1 + 1)
  };
  // The distances are about 1.38, 0.67 and 1.9, none past the softening start at 1.9, so the hand
  // must reach the target itself and not a pulled-in point.
  const Case cases[] = {
      {"ahead and up", {1.f, 0.9f, 0.3f}},
      {"close in", {0.2f, -0.4f, 0.5f}},
      {"at the softening start", {0.f, 0.f, 1.9f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stage stage;
    const Float3 target = Position(stage.ModelMatrices(stage.input)[kUpperArm]) + c.offset;
    ASSERT_TRUE(stage.Build("ik_2b_adj", ChainValues("upperarm", "FOREARM", "Hand", {0.f, 0.f, 1.f}), {target}));
    const std::span<Rig::SoaTransform> out = stage.Run();
    const std::vector<Rig::Float4x4> model = stage.ModelMatrices(out);
    ExpectNear(Position(model[kHand]), target, 2e-4f);
    // The bones keep their lengths and the end joint follows its parents unchanged.
    EXPECT_NEAR(Distance(Position(model[kUpperArm]), Position(model[kForearm])), 1.f, 1e-5f);
    EXPECT_NEAR(Distance(Position(model[kForearm]), Position(model[kHand])), 1.f, 1e-5f);
    // The hand is not listed as changed: it moves only because its parents turn, and its local
    // transform must stay identical.
    ExpectOthersUntouched(out, stage.input, {kUpperArm, kForearm});
  }
}

TEST(IKNodes, TwoBoneSoftensATargetNearOrBeyondReach) {
  // Chain length 2, softening from 0.95 × 2 = 1.9: a target at distance d > 1.9 is pulled to
  // 1.9 + 0.1 × (1 − (3 / (α + 3))⁴), α = (d − 1.9) / 0.1, along the same direction.
  for (float d : {1.95f, 2.f, 2.5f, 10.f}) {
    SCOPED_TRACE(d);
    Stage stage;
    const Float3 start = Position(stage.ModelMatrices(stage.input)[kUpperArm]);
    // Unit length, so that the target lies exactly d from the upper arm and the expected point can
    // be scaled along the same line.
    const Float3 direction = Rig::Normalize(Float3{0.3f, -1.f, 0.4f});
    ASSERT_TRUE(stage.Build("ik_2b_adj", ChainValues("UpperArm", "Forearm", "Hand", {0.f, 0.f, 1.f}),
                            {start + direction * d}));
    const std::vector<Rig::Float4x4> model = stage.ModelMatrices(stage.Run());
    const double alpha = (d - 1.9) / 0.1;
    // For d = 2, alpha is 1 and the pull gives 1.9 + 0.1 × (1 − 0.316) = 1.968. For d = 10 it is
    // just under 2, so the arm nears full stretch without reaching it.
    const double pulled = 1.9 + 0.1 * (1.0 - std::pow(3.0 / (alpha + 3.0), 4.0));
    ExpectNear(Position(model[kHand]), start + direction * static_cast<float>(pulled), 2e-4f);
  }
}

TEST(IKNodes, TwoBoneAtTheCurrentHandChangesNothing) {
  // The hand sits 2 cos(0.6) = 1.65 from the upper arm, inside the softening start.
  Stage stage;
  const Float3 hand = Position(stage.ModelMatrices(stage.input)[kHand]);
  ASSERT_TRUE(stage.Build("ik_2b_adj", ChainValues("UpperArm", "Forearm", "Hand", {0.f, 0.f, 1.f}), {hand}));
  const std::span<Rig::SoaTransform> out = stage.Run();
  for (int j : {kUpperArm, kForearm}) {
    ExpectSameRotation(P::GetJointRotation(out, j), P::GetJointRotation(stage.input, j), 1e-6f);
  }
}

TEST(IKNodes, TwoBoneWithAMidAxisNotOfUnitLengthReturnsTheCopy) {
  Stage stage;
  // An axis only 5% too long is already rejected. The target is about 1.37 from the upper arm,
  // within reach and away from the hand, so an accepted axis would have changed the pose.
  ASSERT_TRUE(stage.Build("ik_2b_adj", ChainValues("UpperArm", "Forearm", "Hand", {0.f, 0.f, 1.05f}), {{1.f, 1.f, 1.f}}));
  EXPECT_TRUE(SameBits(stage.Run(), stage.input));
}

// Names must match in full: "Hands" extends a real joint and "Upper" is the start of one, and both
// are refused. The vectors can be empty here because a refused build returns before using them.
TEST(IKNodes, LoadRefusesUnknownBones) {
  Stage stage;
  EXPECT_FALSE(stage.Build("ik_2b_adj", ChainValues("UpperArm", "Forearm", "Hands", {0.f, 0.f, 1.f}), {}));
  EXPECT_FALSE(stage.Build("ik_2b_adj", ChainValues("Upper", "Forearm", "Hand", {0.f, 0.f, 1.f}), {}));
  EXPECT_FALSE(stage.Build("ik_2b_adj", ChainValues("UpperArm", "", "Hand", {0.f, 0.f, 1.f}), {}));
  EXPECT_FALSE(stage.Build("ik_1b", AimValues("Neck", {0.f, 1.f, 0.f}, {1.f, 0.f, 0.f}), {}));
  // Any three joints load, even when they do not form a chain.
  EXPECT_TRUE(stage.Build("ik_2b_adj", ChainValues("head", "root", "hand", {0.f, 0.f, 1.f}), {Float3::One()}));
}

// A target or offset that is not finite gives no direction: the nodes reject it like a bad axis
// and return their input pose as it was, chain included.
TEST(IKNodes, NonFiniteTargetsStayInTheChain) {
  const float inf = std::numeric_limits<float>::infinity();
  // Each bad vector is tried in three places: as aim target, as aim offset beside a good target,
  // and as chain target. The first aim case has a NaN offset as well, so the second is the one
  // that tests the offset alone.
  for (Float3 target : {Float3{kNaN, 0.f, 0.f}, Float3{inf, 1.f, 1.f}, Float3{1.f, -inf, 0.f}}) {
    SCOPED_TRACE(testing::Message() << target.x << " " << target.y << " " << target.z);
    Stage aim;
    ASSERT_TRUE(aim.Build("ik_1b", AimValues("Head", {0.f, 1.f, 0.f}, {1.f, 0.f, 0.f}), {target, {kNaN, 0.f, 0.f}}));
    ExpectOthersUntouched(aim.Run(), aim.input, {});
    Stage offset;
    ASSERT_TRUE(offset.Build("ik_1b", AimValues("Head", {0.f, 1.f, 0.f}, {1.f, 0.f, 0.f}), {{1.f, 2.f, 3.f}, target}));
    ExpectOthersUntouched(offset.Run(), offset.input, {});
    Stage chain;
    ASSERT_TRUE(chain.Build("ik_2b_adj", ChainValues("UpperArm", "Forearm", "Hand", {0.f, 0.f, 1.f}), {target}));
    ExpectOthersUntouched(chain.Run(), chain.input, {});
  }
}

TEST(IKNodes, EvaluationAllocatesNothing) {
  Stage aim, chain;
  ASSERT_TRUE(aim.Build("ik_1b", AimValues("Head", {0.f, 1.f, 0.f}, {1.f, 0.f, 0.f}), {{1.f, 2.f, 3.f}, Float3::Zero()}));
  ASSERT_TRUE(chain.Build("ik_2b_adj", ChainValues("UpperArm", "Forearm", "Hand", {0.f, 0.f, 1.f}), {{1.f, 0.f, 1.f}}));
  // One run of each stage before counting lets buffers reach their working size; only the repeated
  // frames have to be free of allocations.
  aim.Run();
  chain.Run();
  test::AllocationScope scope;
  for (int frame = 0; frame < 3; ++frame) {
    aim.Run();
    chain.Run();
  }
  EXPECT_EQ(scope.Count(), 0u);
}

}  // namespace
