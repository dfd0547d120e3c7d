#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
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
#include "Rig/LocalToModelJob.h"
#include "Rig/SkeletonBuilder.h"
#include "Settings/OzzSkeleton.h"
#include "support/AllocationCounter.h"

namespace {

namespace P = Animation::Procedural;
using Rig::Float3;
using Rig::Quaternion;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Emits a fixed Vector; the test may change it between evaluations.
class VectorSource final : public P::PNode {
 public:
  explicit VectorSource(Float3 v) : vector{v.x, v.y, v.z, 1.f} {}
  P::PValue Evaluate(P::PNodeInstanceData*, Animation::PoseBufferPool&, P::PGraphInstance&) const override {
    return vector;
  }
  const P::PNodeTypeInfo* GetTypeInfo() const override { return nullptr; }
  std::size_t GetSize() const override { return sizeof(*this); }
  P::PVector vector;
};

// Emits a copy of a fixed pose.
class PoseSource final : public P::PNode {
 public:
  explicit PoseSource(std::vector<Rig::SoaTransform> fixed) : pose(std::move(fixed)) {}
  P::PValue Evaluate(P::PNodeInstanceData*, Animation::PoseBufferPool& pool, P::PGraphInstance&) const override {
    Animation::PoseBufferHandle out = pool.Acquire();
    P::CopyPose(pose, out.Span());
    return out;
  }
  const P::PNodeTypeInfo* GetTypeInfo() const override { return nullptr; }
  std::size_t GetSize() const override { return sizeof(*this); }
  std::vector<Rig::SoaTransform> pose;
};

// A root turned 30° about Y at (0, 1, 0); an arm (upper arm 1 long, forearm 1 long, bent 1.2 rad
// about the forearm's Z); a head whose forward axis is its local X, turned 0.5 rad about Z.
Rig::RawSkeleton TestSkeleton() {
  using Joint = Rig::RawSkeleton::Joint;
  const auto t = [](Float3 translation, Quaternion rotation = Quaternion::Identity()) {
    return Rig::Transform{translation, rotation, Float3::One()};
  };
  Joint hand{"Hand", t({1.f, 0.f, 0.f}), {}};
  Joint forearm{"Forearm", t({1.f, 0.f, 0.f}, Rig::QuaternionFromAxisAngle({0.f, 0.f, 1.f}, 1.2f)), {hand}};
  Joint upperArm{"UpperArm", t({0.5f, 0.f, 0.f}), {forearm}};
  Joint head{"Head", t({0.f, 0.5f, 0.f}, Rig::QuaternionFromAxisAngle({0.f, 0.f, 1.f}, 0.5f)), {}};
  Joint root{"Root", t({0.f, 1.f, 0.f}, Rig::QuaternionFromAxisAngle({0.f, 1.f, 0.f}, 0.5236f)), {upperArm, head}};
  Rig::RawSkeleton raw;
  raw.roots.push_back(root);
  return raw;
}
enum Joint : int { kRoot = 0, kUpperArm = 1, kForearm = 2, kHand = 3, kHead = 4 };

template <class... Args>
std::vector<P::PValue> Values(Args&&... args) {
  std::vector<P::PValue> values;
  (values.emplace_back(std::forward<Args>(args)), ...);
  return values;
}
std::vector<P::PValue> AimValues(const char* bone, Float3 up, Float3 forward) {
  return Values(std::string(bone), up.x, up.y, up.z, forward.x, forward.y, forward.z);
}
std::vector<P::PValue> ChainValues(const char* start, const char* mid, const char* end, Float3 axis) {
  return Values(std::string(start), std::string(mid), std::string(end), axis.x, axis.y, axis.z);
}

// A pose source, the target (and offset) sources and the node under test, evaluated as the
// generator would.
struct Stage {
  Stage() {
    skeleton.data = Rig::SkeletonBuilder::Build(TestSkeleton());
    skeleton.name = "IKNodesTest";
    scratch.resize(static_cast<std::size_t>(skeleton.NumJoints()));
    pool.Reset(static_cast<std::size_t>(skeleton.data->NumSoaJoints()), 8);
    info.localMatrices = scratch;
    info.skeleton = &skeleton;
    const auto rest = skeleton.data->JointRestPoses();
    input.assign(rest.begin(), rest.end());
  }

  // False when SetCustomValues refuses.
  bool Build(std::string_view type, std::vector<P::PValue> values, std::vector<Float3> vectors) {
    std::unique_ptr<P::PNode> node = P::PNodeRegistry::Find(type)->factory();
    if (!node->SetCustomValues(values, skeleton, {})) return false;
    Add(std::make_unique<PoseSource>(input), {});
    std::vector<std::uint64_t> inputs{0};
    for (Float3 v : vectors) inputs.push_back(Add(std::make_unique<VectorSource>(v), {}));
    const std::size_t output = Add(std::move(node), std::move(inputs));
    graph.outputIndex = output;
    instance = std::make_unique<P::PGraphInstance>(graph);
    instance->Setup(info);
    return true;
  }
  std::size_t Add(std::unique_ptr<P::PNode> node, std::vector<std::uint64_t> inputs) {
    node->inputs = std::move(inputs);
    graph.nodes.push_back(std::move(node));
    return graph.nodes.size() - 1;
  }
  std::span<Rig::SoaTransform> Run() { return instance->Evaluate(pool); }

  // Model matrices of `pose`, computed here rather than through the nodes' helpers.
  std::vector<Rig::Float4x4> Model(std::span<const Rig::SoaTransform> pose) const {
    std::vector<Rig::Float4x4> out(static_cast<std::size_t>(skeleton.NumJoints()));
    Rig::LocalToModelJob job;
    job.skeleton = skeleton.data.get();
    job.input = pose;
    job.output = out;
    EXPECT_TRUE(job.Run());
    return out;
  }

  Animation::OzzSkeleton skeleton;
  std::vector<Rig::Float4x4> scratch;
  std::vector<Rig::SoaTransform> input;
  Animation::PoseBufferPool pool;
  Animation::GraphSetupInfo info;
  P::PGraph graph;
  std::unique_ptr<P::PGraphInstance> instance;  // holds pool buffers: goes first
};

Float3 Position(const Rig::Float4x4& m) { return Rig::Column3(m, 3); }
float Distance(Float3 a, Float3 b) { return Rig::Length(a - b); }
bool SameBits(std::span<const Rig::SoaTransform> a, std::span<const Rig::SoaTransform> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size_bytes()) == 0;
}
void ExpectNear(Float3 actual, Float3 expected, float tolerance) {
  EXPECT_NEAR(actual.x, expected.x, tolerance);
  EXPECT_NEAR(actual.y, expected.y, tolerance);
  EXPECT_NEAR(actual.z, expected.z, tolerance);
}
void ExpectSameRotation(Quaternion actual, Quaternion expected, float tolerance) {
  EXPECT_NEAR(std::fabs(Rig::Dot(actual, expected)), 1.f, tolerance);
}
// Every joint but `changed` as in `before`, bit for bit.
void ExpectOthersUntouched(std::span<const Rig::SoaTransform> after, std::span<const Rig::SoaTransform> before,
                           std::initializer_list<int> changed) {
  std::vector<Rig::SoaTransform> expected(before.begin(), before.end());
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
    const Float3 head = Position(stage.Model(stage.input)[kHead]);
    const Float3 target = head + c.target;
    ASSERT_TRUE(stage.Build("ik_1b", AimValues("HEAD", {0.f, 1.f, 0.f}, forward), {target, c.offset}));
    const std::span<Rig::SoaTransform> out = stage.Run();
    const Rig::Float4x4 m = stage.Model(out)[kHead];
    // The line through the offset point along the forward axis passes through the target.
    const Float3 origin = Rig::TransformPoint(m, c.offset);
    const Float3 along = Rig::Normalize(Rig::TransformVector(m, forward));
    ExpectNear(Rig::Normalize(target - origin), along, 1e-4f);
    ExpectOthersUntouched(out, stage.input, {kHead});
  }
}

TEST(IKNodes, AimAtAPointAheadChangesNothing) {
  Stage stage;
  const Rig::Float4x4 m = stage.Model(stage.input)[kHead];
  const Float3 ahead = Rig::TransformPoint(m, {3.f, 0.f, 0.f});  // on the head's current forward line
  ASSERT_TRUE(stage.Build("ik_1b", AimValues("head", {0.f, 1.f, 0.f}, {1.f, 0.f, 0.f}), {ahead, Float3::Zero()}));
  const std::span<Rig::SoaTransform> out = stage.Run();
  ExpectSameRotation(P::GetJointRotation(out, kHead), P::GetJointRotation(stage.input, kHead), 1e-6f);
}

TEST(IKNodes, AimWithAnAxisNotOfUnitLengthReturnsTheCopy) {
  for (Float3 forward : {Float3{2.f, 0.f, 0.f}, Float3{0.f, 0.f, 0.f}}) {
    Stage stage;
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
  const Case cases[] = {
      {"ahead and up", {1.f, 0.9f, 0.3f}},
      {"close in", {0.2f, -0.4f, 0.5f}},
      {"at the softening start", {0.f, 0.f, 1.9f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stage stage;
    const Float3 target = Position(stage.Model(stage.input)[kUpperArm]) + c.offset;
    ASSERT_TRUE(stage.Build("ik_2b_adj", ChainValues("upperarm", "FOREARM", "Hand", {0.f, 0.f, 1.f}), {target}));
    const std::span<Rig::SoaTransform> out = stage.Run();
    const std::vector<Rig::Float4x4> model = stage.Model(out);
    ExpectNear(Position(model[kHand]), target, 2e-4f);
    // The bones keep their lengths and the end joint follows its parents unchanged.
    EXPECT_NEAR(Distance(Position(model[kUpperArm]), Position(model[kForearm])), 1.f, 1e-5f);
    EXPECT_NEAR(Distance(Position(model[kForearm]), Position(model[kHand])), 1.f, 1e-5f);
    ExpectOthersUntouched(out, stage.input, {kUpperArm, kForearm});
  }
}

TEST(IKNodes, TwoBoneSoftensATargetNearOrBeyondReach) {
  // Chain length 2, softening from 0.95 × 2 = 1.9: a target at distance d > 1.9 is pulled to
  // 1.9 + 0.1 × (1 − (3 / (α + 3))⁴), α = (d − 1.9) / 0.1, along the same direction.
  for (float d : {1.95f, 2.f, 2.5f, 10.f}) {
    SCOPED_TRACE(d);
    Stage stage;
    const Float3 start = Position(stage.Model(stage.input)[kUpperArm]);
    const Float3 direction = Rig::Normalize(Float3{0.3f, -1.f, 0.4f});
    ASSERT_TRUE(stage.Build("ik_2b_adj", ChainValues("UpperArm", "Forearm", "Hand", {0.f, 0.f, 1.f}),
                            {start + direction * d}));
    const std::vector<Rig::Float4x4> model = stage.Model(stage.Run());
    const double alpha = (d - 1.9) / 0.1;
    const double pulled = 1.9 + 0.1 * (1.0 - std::pow(3.0 / (alpha + 3.0), 4.0));
    ExpectNear(Position(model[kHand]), start + direction * static_cast<float>(pulled), 2e-4f);
  }
}

TEST(IKNodes, TwoBoneAtTheCurrentHandChangesNothing) {
  // The hand sits 2 cos(0.6) = 1.65 from the upper arm, inside the softening start.
  Stage stage;
  const Float3 hand = Position(stage.Model(stage.input)[kHand]);
  ASSERT_TRUE(stage.Build("ik_2b_adj", ChainValues("UpperArm", "Forearm", "Hand", {0.f, 0.f, 1.f}), {hand}));
  const std::span<Rig::SoaTransform> out = stage.Run();
  for (int j : {kUpperArm, kForearm}) {
    ExpectSameRotation(P::GetJointRotation(out, j), P::GetJointRotation(stage.input, j), 1e-6f);
  }
}

TEST(IKNodes, TwoBoneWithAMidAxisNotOfUnitLengthReturnsTheCopy) {
  Stage stage;
  ASSERT_TRUE(stage.Build("ik_2b_adj", ChainValues("UpperArm", "Forearm", "Hand", {0.f, 0.f, 1.05f}), {{1.f, 1.f, 1.f}}));
  EXPECT_TRUE(SameBits(stage.Run(), stage.input));
}

TEST(IKNodes, LoadRefusesUnknownBones) {
  Stage stage;
  EXPECT_FALSE(stage.Build("ik_2b_adj", ChainValues("UpperArm", "Forearm", "Hands", {0.f, 0.f, 1.f}), {}));
  EXPECT_FALSE(stage.Build("ik_2b_adj", ChainValues("Upper", "Forearm", "Hand", {0.f, 0.f, 1.f}), {}));
  EXPECT_FALSE(stage.Build("ik_2b_adj", ChainValues("UpperArm", "", "Hand", {0.f, 0.f, 1.f}), {}));
  EXPECT_FALSE(stage.Build("ik_1b", AimValues("Neck", {0.f, 1.f, 0.f}, {1.f, 0.f, 0.f}), {}));
  // Any three joints load, even when they do not form a chain.
  EXPECT_TRUE(stage.Build("ik_2b_adj", ChainValues("head", "root", "hand", {0.f, 0.f, 1.f}), {Float3::One()}));
}

TEST(IKNodes, NonFiniteTargetsStayInTheChain) {
  for (Float3 target : {Float3{kNaN, 0.f, 0.f}, Float3{std::numeric_limits<float>::infinity(), 1.f, 1.f}}) {
    Stage aim;
    ASSERT_TRUE(aim.Build("ik_1b", AimValues("Head", {0.f, 1.f, 0.f}, {1.f, 0.f, 0.f}), {target, {kNaN, 0.f, 0.f}}));
    ExpectOthersUntouched(aim.Run(), aim.input, {kHead});
    Stage chain;
    ASSERT_TRUE(chain.Build("ik_2b_adj", ChainValues("UpperArm", "Forearm", "Hand", {0.f, 0.f, 1.f}), {target}));
    ExpectOthersUntouched(chain.Run(), chain.input, {kUpperArm, kForearm});
  }
}

TEST(IKNodes, EvaluationAllocatesNothing) {
  Stage aim, chain;
  ASSERT_TRUE(aim.Build("ik_1b", AimValues("Head", {0.f, 1.f, 0.f}, {1.f, 0.f, 0.f}), {{1.f, 2.f, 3.f}, Float3::Zero()}));
  ASSERT_TRUE(chain.Build("ik_2b_adj", ChainValues("UpperArm", "Forearm", "Hand", {0.f, 0.f, 1.f}), {{1.f, 0.f, 1.f}}));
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
