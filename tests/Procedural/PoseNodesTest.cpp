/*
 * Checks the nodes that produce, blend, read and write poses, by wiring small graphs from fixed
 * sources and comparing the results with values worked out by hand. Clips are placed in the file
 * manager's cache under the skeleton name that the stage uses, so no files are read. Evaluating a
 * graph and moving it through time are separate calls: Run reads the inputs and samples, and
 * Advance then moves the clip phase using the speed that the last Run picked up. The five-joint
 * skeleton fills two four-wide records, so mistakes past the first record show up as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Animation/FileManager.h"
#include "Animation/Generator.h"
#include "Animation/OzzAnimation.h"
#include "Procedural/PGraph.h"
#include "Procedural/PNode.h"
#include "Procedural/PoseNodes.h"
#include "Procedural/PoseUtil.h"
#include "Rig/AnimationBuilder.h"
#include "Settings/OzzSkeleton.h"
#include "support/AllocationCounter.h"
#include "support/NodeHarness.h"

namespace {

namespace P = Animation::Procedural;
using Animation::OzzAnimation;
using Rig::Float3;
using Rig::Quaternion;

using test::ExpectNear;
using test::PoseSource;
using test::SameBits;
using test::ValueSource;
using test::Values;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// The sine and cosine of 45°, which are the non-zero parts of a quaternion turning 90° about one
// axis.
constexpr float kHalfSqrt2 = std::numbers::sqrt2_v<float> / 2.f;
// Shared by Stage and Cache, because a cached clip is keyed by file and skeleton name; with two
// different names the load tests would not find their clips.
constexpr char kSkeletonName[] = "PoseNodesTest";

// Root at (1, 0, 0) turned 90° about Z; Arm 2 along the root's X; Hand 1 along the arm's Y; two
// more children of the root whose names differ only in case. Model positions: Root (1, 0, 0), Arm
// (1, 2, 0), Hand (0, 2, 0).
Rig::RawSkeleton TestSkeleton() {
  using Joint = Rig::RawSkeleton::Joint;
  // Joints are filled in from the leaves up, since each is copied into its parent's child list
  // when the parent is made.
  Joint hand{"Hand", {{0.f, 1.f, 0.f}, Quaternion::Identity(), Float3::One()}, {}};
  Joint arm{"Arm", {{2.f, 0.f, 0.f}, Quaternion::Identity(), Float3::One()}, {hand}};
  Joint dupFirst{"Dup", {{0.f, 0.f, 5.f}, Quaternion::Identity(), Float3::One()}, {}};
  Joint dupLast{"dUP", {{0.f, 0.f, 7.f}, Quaternion::Identity(), Float3::One()}, {}};
  Joint root{"Root", {{1.f, 0.f, 0.f}, {0.f, 0.f, kHalfSqrt2, kHalfSqrt2}, Float3::One()}, {arm, dupFirst, dupLast}};
  Rig::RawSkeleton raw;
  raw.roots.push_back(root);
  return raw;
}
// The numbering is depth first: Hand comes before the two Dup joints although it lies one level
// deeper. Joint 4 is the first lane of the second record.
enum Joint : int { kRoot = 0, kArm = 1, kHand = 2, kDupFirst = 3, kDupLast = 4 };

// SetCustomValues of a fresh node of `type`.
bool Load(std::string_view type, std::vector<P::PValue> values, const Animation::OzzSkeleton& skeleton,
          const std::filesystem::path& folder = {}) {
  // Find is dereferenced without a check, so type must be a registered name. The node is a
  // temporary that dies with the statement; only the accept or refuse answer survives.
  return P::PNodeRegistry::Find(type)->factory()->SetCustomValues(values, skeleton, folder);
}

struct Stage : test::NodeStage {
  // Only gamePose is wired into the frame info; unlike the physics tests, this stage has no root
  // motion tracker.
  explicit Stage(const Rig::RawSkeleton& raw = TestSkeleton()) : NodeStage(raw, kSkeletonName, 16) {
    info.gamePose = &gamePose;
  }
};

// An overload next to the Float3 one from the harness. It includes w, so a test that must ignore w
// compares Float3 values instead.
void ExpectNear(const P::PVector& actual, const P::PVector& expected, float tolerance) {
  EXPECT_NEAR(actual.x, expected.x, tolerance);
  EXPECT_NEAR(actual.y, expected.y, tolerance);
  EXPECT_NEAR(actual.z, expected.z, tolerance);
  EXPECT_NEAR(actual.w, expected.w, tolerance);
}
// The same rotation: q and -q are one.
void ExpectSameRotation(Quaternion actual, Quaternion expected, float tolerance) {
  // The dot product is the cosine of half the angle between them, so a tolerance of 1e-5 lets
  // through about 0.009 rad. A quaternion that is not of unit length fails as well, as does a zero
  // one.
  EXPECT_NEAR(std::fabs(Rig::Dot(actual, expected)), 1.f, tolerance)
      << actual.x << " " << actual.y << " " << actual.z << " " << actual.w;
}
// Copies the four components as they are; nothing is normalised here.
Quaternion AsQuaternion(const P::PVector& v) { return {v.x, v.y, v.z, v.w}; }

// Clips put straight into the file manager's cache, as a load would leave them; held by the test.
class Cache {
 public:
  // Hands the same typed pointer back, so a caller can keep a weak reference to the clip. Taking
  // any T lets a test cache something that is not a clip, such as a PGraph.
  template <class T>
  std::shared_ptr<T> Put(std::string_view file, std::shared_ptr<T> clip) {
    Animation::FileManager::GetSingleton().InsertLoadedAnimation(
        Animation::AnimID(Animation::FileID(file, ""), kSkeletonName), clip);
    // This reference is what keeps the clip alive. StaticPoseIsTheFirstFrameAndOutlivesTheClip
    // depends on the clip expiring once it is dropped.
    held_.push_back(clip);
    return clip;
  }
  void Drop() { held_.clear(); }

 private:
  std::vector<std::shared_ptr<Animation::IAnimationFile>> held_;
};

// Joint 0 moves from (0, 0, 0) to (10, 0, 0) and joint 4 from (1, 2, 3) to (9, 9, 9) over the clip,
// so a sampled pose shows the phase it was sampled at.
std::shared_ptr<OzzAnimation> MakeClip(float durationSeconds) {
  // Two keys at the ends make the position a straight function of phase: at phase 0.25 joint 0 is
  // at x = 2.5. The five tracks match the five joints of TestSkeleton.
  Rig::RawAnimation raw;
  raw.duration = durationSeconds;
  raw.tracks.resize(5);
  raw.tracks[0].translations = {{0.f, {0.f, 0.f, 0.f}}, {durationSeconds, {10.f, 0.f, 0.f}}};
  raw.tracks[4].translations = {{0.f, {1.f, 2.f, 3.f}}, {durationSeconds, {9.f, 9.f, 9.f}}};
  auto clip = std::make_shared<OzzAnimation>();
  clip->animation = Rig::AnimationBuilder::Build(raw);
  return clip;
}
// A clip with face animation only (no skeletal tracks) of the given length.
std::shared_ptr<OzzAnimation> MakeFaceClip(float durationSeconds) {
  // The skeletal animation keeps its default state, so the length of the clip can come only from
  // the face data.
  auto clip = std::make_shared<OzzAnimation>();
  clip->faceData = std::make_unique<Animation::FaceAnimationData>();
  clip->faceData->duration = durationSeconds;
  return clip;
}

// ---- registry

TEST(PoseNodes, RegistryDescribesEveryPoseNodeType) {
  using T = P::PValueType;
  struct Row {
    std::string_view type;
    std::vector<P::PInputInfo> inputs;
    std::vector<P::PCustomValueInfo> values;
    T output;
  };
  // Expected layout of the ten pose node types, in slot order. speedMod is the one input marked
  // optional here; entries without a third field take the default of PInputInfo.
  const Row rows[] = {
      {"anim", {{"speedMod", T::Float, true}}, {{"file", T::String}, {"syncId", T::UInt64}}, T::Pose},
      {"pose", {}, {{"file", T::String}}, T::Pose},
      {"base_pose", {}, {}, T::Pose},
      {"blend_1d", {{"1", T::Pose}, {"2", T::Pose}, {"val", T::Float}}, {}, T::Pose},
      {"blend_add", {{"add", T::Pose}, {"full", T::Pose}, {"val", T::Float}}, {}, T::Pose},
      {"local_to_model", {{"pose", T::Pose}, {"vec", T::Vector}}, {{"parentBone", T::String}}, T::Vector},
      {"get_bone_pos", {{"input", T::Pose}}, {{"bone", T::String}, {"ms", T::Bool}}, T::Vector},
      {"set_bone_pos", {{"pose", T::Pose}, {"position", T::Vector}}, {{"bone", T::String}, {"is_ms", T::Bool}}, T::Pose},
      {"get_bone_rot", {{"pose", T::Pose}}, {{"bone", T::String}, {"is_ms", T::Bool}}, T::Vector},
      {"set_bone_rot", {{"pose", T::Pose}, {"rot", T::Vector}}, {{"bone", T::String}, {"is_ms", T::Bool}}, T::Pose},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    const P::PNodeTypeInfo* info = P::PNodeRegistry::Find(row.type);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->typeName, row.type);
    // Fatal when the counts differ, since the loop below indexes the registered list with the
    // expected size.
    ASSERT_EQ(info->inputs.size(), row.inputs.size());
    for (std::size_t i = 0; i < row.inputs.size(); ++i) {
      EXPECT_EQ(info->inputs[i].name, row.inputs[i].name);
      EXPECT_EQ(info->inputs[i].type, row.inputs[i].type);
      EXPECT_EQ(info->inputs[i].optional, row.inputs[i].optional);
    }
    ASSERT_EQ(info->customValues.size(), row.values.size());
    for (std::size_t i = 0; i < row.values.size(); ++i) {
      EXPECT_EQ(info->customValues[i].name, row.values[i].name);
      EXPECT_EQ(info->customValues[i].type, row.values[i].type);
    }
    EXPECT_EQ(info->outputType, row.output);
    ASSERT_NE(info->factory, nullptr);
    // The node has to return the address of the registered record, so type checks by pointer stay
    // valid.
    EXPECT_EQ(info->factory()->GetTypeInfo(), info);
  }
  EXPECT_EQ(P::PNodeRegistry::Find("Anim"), nullptr);  // type names are exact
}

// ---- anim

class PoseNodesAnim : public ::testing::Test {
 protected:
  // Several tests use the same paths, so each lets go of its clips when it ends.
  void TearDown() override { cache.Drop(); }
  Cache cache;
};

TEST_F(PoseNodesAnim, PhaseFollowsSpeedModAndLoopsOncePerWrap) {
  cache.Put("anim/walk.glb", MakeClip(2.f));  // rate 0.5 per second
  struct Case {
    const char* name;
    bool connected;
    float speedMod;
  };
  // A connected 0 and a missing connection must behave alike, because the node plays at speedMod +
  // 1 times the normal rate. That also makes -1 a standstill and -2 normal speed in reverse.
  const Case cases[] = {
      {"unconnected: normal speed", false, 0.f}, {"0: normal speed", true, 0.f}, {"1: double speed", true, 1.f},
      {"-1: stands still", true, -1.f},          {"-2: backwards", true, -2.f},
  };
  constexpr float kDt = 0.25f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stage stage;
    // Held as 64 bits so that it can carry either a node index or the unconnected marker.
    std::uint64_t speedInput = P::PNode::kUnconnected;
    if (c.connected) speedInput = stage.Add(std::make_unique<ValueSource>(c.speedMod));
    const std::size_t anim = stage.Add(stage.Make("anim", Values(std::string("walk.glb"), std::uint64_t{7}), "anim"),
                                       {speedInput});
    // Advance reports the loop of the graph as a whole, and this index names the clip whose wraps
    // the test expects to see in that answer.
    stage.graph.longestAnimationIndex = anim;
    stage.Start(anim);
    EXPECT_EQ(stage.graph.nodes[anim]->syncId, 7u);

    // Advance uses the speed stored by the last evaluation, so without this first Run the first
    // step would not use the connected value.
    stage.Run();  // picks up speedMod for the first advance
    // Independent reference: the clip time in ratios after k steps is k × (speedMod + 1) × dt / 2.
    const double perStep = (c.speedMod + 1.0) * kDt / 2.0;
    int loops = 0;
    for (int k = 1; k <= 12; ++k) {
      SCOPED_TRACE(k);
      const double x = perStep * k, before = perStep * (k - 1);
      // A wrap is a change of whole number in the unbounded clip time, which also covers reverse
      // play: stepping from 0 to -0.125 goes from floor 0 to floor -1 and counts at once. The
      // steps are exact binary fractions, so the comparison has no rounding trouble.
      const bool wrapped = std::floor(x) != std::floor(before);
      loops += wrapped ? 1 : 0;
      EXPECT_EQ(stage.instance->Advance(kDt), wrapped);
      const std::span<Rig::SoaTransform> pose = stage.Run();
      ASSERT_FALSE(pose.empty());
      // Only the fractional part of the time sets the pose. One step backwards gives x = -0.125, a
      // phase of 0.875 and so a position of 8.75.
      EXPECT_NEAR(P::GetJointTranslation(pose, 0).x, 10.0 * (x - std::floor(x)), 1e-4);
    }
    // Reverse play ends at -1.5 and wraps on steps 1 and 9, while forward play ends at 1.5 and
    // wraps on step 8 alone. Double speed lands on 1, 2 and 3 exactly, and each landing counts.
    const int expectedLoops[] = {1, 1, 3, 0, 2};  // 12 steps of 1/8, 1/8, 1/4, 0 and -1/8 clip
    // The subtraction yields the row number only because c is a reference into cases; looping by
    // value would break it.
    EXPECT_EQ(loops, expectedLoops[&c - cases]);
  }
}

TEST_F(PoseNodesAnim, NonFiniteAdvancesKeepThePhaseAndCountAsALoop) {
  cache.Put("anim/walk.glb", MakeClip(2.f));
  Stage stage;
  const std::size_t speed = stage.Add(std::make_unique<ValueSource>(0.f));
  const std::size_t anim = stage.Add(stage.Make("anim", Values(std::string("anim/walk.glb"), std::uint64_t{0})), {speed});
  stage.graph.longestAnimationIndex = anim;
  stage.Start(anim);
  // The per-instance state is kept apart from the node and indexed the same way, so it can be
  // watched directly while the graph runs.
  auto* state = static_cast<P::PFullAnimationNode::InstanceData*>(stage.instance->instanceData[anim].get());

  stage.Run();
  EXPECT_FALSE(stage.instance->Advance(0.5f));
  // Half a second at a rate of 0.5 per second is 0.25 of the clip, exact in binary, hence the
  // plain equality.
  EXPECT_EQ(state->phase, 0.25f);
  for (float dt : {kNaN, kInf, -kInf}) {
    // A step that is not finite leaves the phase alone but answers true, so a caller waiting for
    // the loop is not held up by it.
    EXPECT_TRUE(stage.instance->Advance(dt));
    EXPECT_EQ(state->phase, 0.25f);
  }
  for (float speedMod : {kNaN, kInf}) {
    stage.At<ValueSource>(speed)->value = speedMod;
    // The new speed takes effect only once it has been evaluated, so a Run has to come between
    // setting the source and advancing.
    stage.Run();
    EXPECT_TRUE(stage.instance->Advance(0.25f));
    EXPECT_EQ(state->phase, 0.25f);
  }
  // A NaN speedMod does not stick: the next good value plays on from where the clip was.
  stage.At<ValueSource>(speed)->value = 0.f;
  const std::span<Rig::SoaTransform> pose = stage.Run();
  // Still the phase of 0.25 from before the bad values, as 0.25 × 10 = 2.5. The next step then
  // adds 0.25 s × 0.5 to reach 0.375.
  EXPECT_NEAR(P::GetJointTranslation(pose, 0).x, 2.5f, 1e-4f);
  EXPECT_FALSE(stage.instance->Advance(0.25f));
  EXPECT_EQ(state->phase, 0.375f);
}

TEST_F(PoseNodesAnim, ClipOfNoLengthBarelyMoves) {
  // 4e-6 s is below the 1e-5 s floor: the rate is the duration itself, not its inverse (which
  // would race through 250,000 loops per second).
  cache.Put("anim/blink.glb", MakeFaceClip(4e-6f));
  Stage stage;
  const std::size_t anim = stage.Add(stage.Make("anim", Values(std::string("anim/blink.glb"), std::uint64_t{0})),
                                     {P::PNode::kUnconnected});
  stage.graph.longestAnimationIndex = anim;
  stage.Start(anim);
  const auto* node = stage.At<P::PFullAnimationNode>(anim);
  EXPECT_EQ(node->GetAnimationDuration(), 4e-6f);
  // Two records are needed for five joints, and downstream nodes get a buffer of that size even
  // when the clip has nothing to sample.
  EXPECT_EQ(stage.Run().size(), 2u);  // no skeletal animation: a buffer all the same
  EXPECT_FALSE(stage.instance->Advance(1.f));
  const auto* state = static_cast<P::PFullAnimationNode::InstanceData*>(stage.instance->instanceData[anim].get());
  // One second times a rate equal to the duration moves the phase by 4e-6, far short of a loop.
  EXPECT_FLOAT_EQ(state->phase, 4e-6f);
}

TEST_F(PoseNodesAnim, SynchronizeTakesPhaseAndSpeedThenAdvances) {
  cache.Put("anim/walk.glb", MakeClip(2.f));
  Stage stage;
  auto node = stage.Make("anim", Values(std::string("walk.glb"), std::uint64_t{1}), "anim");
  // Two states made by one node stand for two running instances, so the clip length behind both is
  // the same.
  auto mine = node->CreateInstanceData(), other = node->CreateInstanceData();
  auto* own = static_cast<P::PFullAnimationNode::InstanceData*>(mine.get());
  auto* source = static_cast<P::PFullAnimationNode::InstanceData*>(other.get());
  source->phase = 0.5f;
  source->speedMod = 1.f;

  // With a time step of 0 the call is a plain copy of phase and speed, which separates the copying
  // from the advancing tested next.
  node->Synchronize(mine.get(), other.get(), 0.f);
  EXPECT_EQ(own->phase, 0.5f);
  EXPECT_EQ(own->speedMod, 1.f);
  node->Synchronize(mine.get(), other.get(), 0.25f);
  EXPECT_EQ(own->phase, 0.75f);  // 0.5 + 2 × 0.25 s × 0.5 per second
  node->Synchronize(mine.get(), other.get(), 0.5f);
  // Starts again from the source's 0.5, not from the 0.75 reached by the previous call: 0.5 + 2 ×
  // 0.5 s × 0.5 = 1, which wraps to 0 and sets looped. Carrying on from 0.75 would have ended at
  // 0.25.
  EXPECT_EQ(own->phase, 0.f);
  EXPECT_TRUE(own->looped);
}

// Which files "anim" and "pose" accept: names relative to the graph's folder (".." and a trailing
// slash normalised), letter case ignored, never a blend graph, only clips ("pose" also needs
// skeletal tracks).
TEST_F(PoseNodesAnim, AnimAndPoseLoadClipsRelativeToTheGraphFolder) {
  cache.Put("clips/walk.glb", MakeClip(1.f));
  cache.Put("clips/face.glb", MakeFaceClip(1.f));
  cache.Put("clips/nested.bt", MakeClip(1.f));  // cached, yet graphs must not nest
  // Has a clip's extension but is a graph object, so it must be refused for what it is, where
  // nested.bt holds a real clip and must be refused for its name.
  cache.Put("clips/graph.glb", std::make_shared<P::PGraph>());
  struct Case {
    const char* folder;
    const char* file;
    bool anim, pose;
  };
  // The two flags differ in one row only: the face clip is accepted by "anim" and refused by
  // "pose". A bare "walk.glb" without the folder fails because the cache holds it under clips/.
  const Case cases[] = {
      {"clips", "walk.glb", true, true},  {"CLIPS", "Walk.GLB", true, true},   {"", "clips/walk.glb", true, true},
      {"", "walk.glb", false, false},     {"clips", "absent.glb", false, false}, {"clips", "nested.bt", false, false},
      {"clips", "graph.glb", false, false}, {"clips", "face.glb", true, false},
      // Other spellings of the cached clip's path reach the same entry.
      {"graphs", "../clips/walk.glb", true, true}, {"clips", "walk.glb/", true, true},
  };
  Stage stage;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " / " + c.file);
    EXPECT_EQ(Load("anim", Values(std::string(c.file), std::uint64_t{3}), stage.skeleton, c.folder), c.anim);
    EXPECT_EQ(Load("pose", Values(std::string(c.file)), stage.skeleton, c.folder), c.pose);
  }
}

TEST_F(PoseNodesAnim, StaticPoseIsTheFirstFrameAndOutlivesTheClip) {
  // Only a weak reference is kept here, so the cache object is the test's sole owner of the clip.
  std::weak_ptr<OzzAnimation> clip = cache.Put("clips/walk.glb", MakeClip(1.f));
  Stage stage;
  // The pose is sampled while the node loads, so the clip must be in the cache before this call
  // and may go right after it.
  const std::size_t pose = stage.Add(stage.Make("pose", Values(std::string("walk.glb")), "clips"));
  cache.Drop();
  EXPECT_TRUE(clip.expired());  // sampled once at load, then let go
  stage.Start(pose);
  for (int frame = 0; frame < 2; ++frame) {
    const std::span<Rig::SoaTransform> out = stage.Run();
    ASSERT_EQ(out.size(), 2u);
    ExpectNear(P::GetJointTranslation(out, 0), {0.f, 0.f, 0.f}, 1e-6f);
    // Joint 4 lies in the second record, so this also shows that sampling goes past the first four
    // joints.
    ExpectNear(P::GetJointTranslation(out, 4), {1.f, 2.f, 3.f}, 1e-6f);
  }
}

// ---- base_pose and blends

// Two poses that differ in every channel of every joint: A = (j, 0, 1), Rx(0.4), scale 1;
// B = (0, 2j, -1), Rz(-0.6), scale 2.
struct TwoPoses {
  // The two rotations are default member initialisers, so they are ready before this body uses
  // them. Pose A keeps the scale of 1 from the rest pose.
  explicit TwoPoses(const Stage& stage) : a(stage.RestPose()), b(stage.RestPose()) {
    for (int j = 0; j < stage.skeleton.NumJoints(); ++j) {
      const float f = static_cast<float>(j);
      P::SetJointTranslation(a, j, {f, 0.f, 1.f});
      P::SetJointRotation(a, j, qa);
      P::SetJointTranslation(b, j, {0.f, 2.f * f, -1.f});
      P::SetJointRotation(b, j, qb);
      // Joints are stored four to a record: record j / 4, lane j & 3. Joint 4 therefore goes to
      // record 1, lane 0.
      Rig::SetLane(b[static_cast<std::size_t>(j) / 4].scale, j & 3, {2.f, 2.f, 2.f});
    }
  }
  const Quaternion qa = Rig::QuaternionFromAxisAngle({1.f, 0.f, 0.f}, 0.4f);
  const Quaternion qb = Rig::QuaternionFromAxisAngle({0.f, 0.f, 1.f}, -0.6f);
  std::vector<Rig::SoaTransform> a, b;
};

TEST(PoseNodes, BasePoseCopiesTheGamePose) {
  Stage stage;
  const TwoPoses poses(stage);
  const std::size_t base = stage.Add(stage.Make("base_pose", {}));
  stage.Start(base);
  // An empty game pose must still give a buffer, so that nodes further on have a pose to work
  // with. Its contents are left open here.
  stage.Run();  // no game pose yet: a buffer all the same
  EXPECT_TRUE(std::holds_alternative<Animation::PoseBufferHandle>(stage.instance->results[base]));

  // The frame info refers to the gamePose member by address, so a buffer assigned after Start is
  // seen by the next Run.
  stage.gamePose = stage.pool.Acquire();
  P::CopyPose(poses.b, stage.gamePose.Span());
  const std::span<Rig::SoaTransform> out = stage.Run();
  EXPECT_TRUE(SameBits(out, poses.b));
}

TEST(PoseNodes, Blend1DWeighsPoseOneByVal) {
  // The weight belongs to input "1" and input "2" gets the rest: 1 gives pose A alone and 0 gives
  // pose B alone.
  for (float val : {1.f, 0.f, 0.5f, 0.25f}) {
    SCOPED_TRACE(val);
    Stage stage;
    const TwoPoses poses(stage);
    const std::size_t a = stage.Add(std::make_unique<PoseSource>(poses.a));
    const std::size_t b = stage.Add(std::make_unique<PoseSource>(poses.b));
    const std::size_t v = stage.Add(std::make_unique<ValueSource>(val));
    const std::size_t blend = stage.Add(stage.Make("blend_1d", {}), {a, b, v});
    stage.Start(blend);
    const std::span<Rig::SoaTransform> out = stage.Run();
    const float rest = 1.f - val;
    // The reference is a weighted sum that is normalised afterwards. No sign flip is needed,
    // because the two rotations have a positive dot product, cos 0.2 × cos 0.3 ≈ 0.94.
    const Quaternion q = Rig::Normalize({poses.qa.x * val + poses.qb.x * rest, poses.qa.y * val + poses.qb.y * rest,
                                         poses.qa.z * val + poses.qb.z * rest, poses.qa.w * val + poses.qb.w * rest});
    for (int j = 0; j < stage.skeleton.NumJoints(); ++j) {
      SCOPED_TRACE(j);
      const float f = static_cast<float>(j);
      const Float3 t = P::GetJointTranslation(out, j);
      const Float3 s = Rig::GetLane(out[static_cast<std::size_t>(j) / 4].scale, j & 3);
      // At the end weights the output must equal one input exactly, not just closely, so the other
      // pose may not leave a trace through rounding.
      if (val == 1.f || val == 0.f) {  // exactly one input
        EXPECT_EQ(t, P::GetJointTranslation(val == 1.f ? poses.a : poses.b, j));
        EXPECT_EQ(s, (val == 1.f ? Float3{1.f, 1.f, 1.f} : Float3{2.f, 2.f, 2.f}));
      }
      // For joint 2 at val 0.25 this is (2 × 0.25, 4 × 0.75, 0.25 - 0.75) = (0.5, 3, -0.5), and
      // the scale below is 0.25 + 2 × 0.75 = 1.75.
      ExpectNear(t, {f * val, 2.f * f * rest, val - rest}, 1e-5f);
      ExpectNear(s, Float3::One() * (val + 2.f * rest), 1e-5f);
      ExpectSameRotation(P::GetJointRotation(out, j), q, 1e-5f);
    }
  }
}

TEST(PoseNodes, BlendAddAppliesTheAdditivePoseScaledByVal) {
  // "full" is A; "add" holds, on every joint, the delta (0.5, -1, 2), Rz(0.8), scale 3.
  const Quaternion delta = Rig::QuaternionFromAxisAngle({0.f, 0.f, 1.f}, 0.8f);
  for (float val : {1.f, 0.5f, 0.f}) {
    SCOPED_TRACE(val);
    Stage stage;
    const TwoPoses poses(stage);
    std::vector<Rig::SoaTransform> add(stage.RestPose());
    for (auto& record : add) {
      record.translation = {Rig::simd::Splat(0.5f), Rig::simd::Splat(-1.f), Rig::simd::Splat(2.f)};
      // The delta turns about Z, so its x and y are zero and two splatted components describe it
      // for all four lanes.
      record.rotation = {Rig::simd::Zero(), Rig::simd::Zero(), Rig::simd::Splat(delta.z), Rig::simd::Splat(delta.w)};
      record.scale = {Rig::simd::Splat(3.f), Rig::simd::Splat(3.f), Rig::simd::Splat(3.f)};
    }
    const std::size_t addNode = stage.Add(std::make_unique<PoseSource>(add));
    const std::size_t full = stage.Add(std::make_unique<PoseSource>(poses.a));
    const std::size_t v = stage.Add(std::make_unique<ValueSource>(val));
    // The additive pose is the first input and the full pose the second; swapping them would treat
    // A as the delta.
    const std::size_t blend = stage.Add(stage.Make("blend_add", {}), {addNode, full, v});
    stage.Start(blend);
    const std::span<Rig::SoaTransform> out = stage.Run();
    // Rotation: full × (delta turned by val of its angle); scale: full × (val × 3 + 1 − val).
    const Quaternion partial = Rig::QuaternionFromAxisAngle({0.f, 0.f, 1.f}, 0.8f * val);
    for (int j = 0; j < stage.skeleton.NumJoints(); ++j) {
      SCOPED_TRACE(j);
      const float f = static_cast<float>(j);
      // The delta's translation is added as it is, without being turned by the full pose's
      // rotation. Joint 2 at val 0.5 gives (2.25, -0.5, 2).
      ExpectNear(P::GetJointTranslation(out, j), {f + 0.5f * val, -val, 1.f + 2.f * val}, 1e-5f);
      // The delta is multiplied on the right, so it turns in the joint's own frame. The axes of A
      // and the delta differ, so the reverse order would give another rotation.
      ExpectSameRotation(P::GetJointRotation(out, j), poses.qa * partial, 1e-5f);
      ExpectNear(Rig::GetLane(out[static_cast<std::size_t>(j) / 4].scale, j & 3), Float3::One() * (1.f + 2.f * val),
                 1e-5f);
    }
  }
}

// ---- bone readers

TEST(PoseNodes, LocalToModelTakesAPointOutOfTheBoneFrame) {
  struct Case {
    const char* bone;
    P::PVector point, expected;
  };
  const Case cases[] = {
      {"Arm", {0.f, 0.f, 0.f, 9.f}, {1.f, 2.f, 0.f, 1.f}},   // the bone's own position; w of the input ignored
      {"Arm", {1.f, 0.f, 0.f, 0.f}, {1.f, 3.f, 0.f, 1.f}},   // its X axis points along model Y
      {"root", {0.f, 0.f, 2.f, 0.f}, {1.f, 0.f, 2.f, 1.f}},  // Z is unturned
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bone);
    Stage stage;
    const std::size_t pose = stage.Add(std::make_unique<PoseSource>(stage.RestPose()));
    const std::size_t vec = stage.Add(std::make_unique<ValueSource>(c.point));
    const std::size_t node = stage.Add(stage.Make("local_to_model", Values(std::string(c.bone))), {pose, vec});
    // Run returns a pose, so the pose source is named as the output. The node under test gives a
    // vector, which is read by index afterwards.
    stage.Start(pose);
    stage.Run();
    ExpectNear(stage.VectorAt(node), c.expected, 1e-5f);
  }
}

TEST(PoseNodes, BoneReadersInBothSpaces) {
  // The arm's local rotation is Rx(90°); under the root's Rz(90°) its model rotation is
  // Rz(90°) × Rx(90°) = (0.5, 0.5, 0.5, 0.5).
  const Quaternion rx90{kHalfSqrt2, 0.f, 0.f, kHalfSqrt2};
  struct Case {
    const char* type;
    const char* bone;
    bool modelSpace;
    P::PVector expected;
  };
  const Case cases[] = {
      {"get_bone_pos", "ARM", false, {2.f, 0.f, 0.f, 0.f}},
      {"get_bone_pos", "arm", true, {1.f, 2.f, 0.f, 0.f}},  // the local (2, 0, 0) turned by the root, plus the root
      {"get_bone_pos", "hand", true, {1.f, 2.f, 1.f, 0.f}},  // (0, 1, 0) through Rz(90°) × Rx(90°) is model Z
      {"get_bone_pos", "dup", false, {0.f, 0.f, 7.f, 0.f}},  // "Dup" and "dUP" match: the last wins
      {"get_bone_rot", "Arm", false, {rx90.x, rx90.y, rx90.z, rx90.w}},
      {"get_bone_rot", "Arm", true, {0.5f, 0.5f, 0.5f, 0.5f}},
      {"get_bone_rot", "Root", true, {0.f, 0.f, kHalfSqrt2, kHalfSqrt2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.bone + (c.modelSpace ? " model" : " local"));
    Stage stage;
    std::vector<Rig::SoaTransform> input = stage.RestPose();
    // Gives the arm a turn of its own, about a different axis than the root's. A reader that left
    // out a parent or multiplied in the wrong order would then miss the expected values.
    P::SetJointRotation(input, kArm, rx90);
    const std::size_t pose = stage.Add(std::make_unique<PoseSource>(input));
    const std::size_t node = stage.Add(stage.Make(c.type, Values(std::string(c.bone), c.modelSpace)), {pose});
    stage.Start(pose);
    stage.Run();
    const P::PVector& got = stage.VectorAt(node);
    if (std::string_view(c.type) == "get_bone_rot") {
      // Rotations may come back with either sign, so they need the comparison that treats q and -q
      // as equal; positions are compared component by component.
      ExpectSameRotation(AsQuaternion(got), AsQuaternion(c.expected), 1e-6f);
    } else {
      ExpectNear(Float3{got.x, got.y, got.z}, c.expected.Xyz(), 1e-5f);
      if (c.modelSpace) {
        // A model-space position carries w = 0, while local_to_model returns its point with w = 1.
        EXPECT_EQ(got.w, 0.f);
      }
    }
  }
}

// ---- bone writers

// set_bone_* writes one bone; reading it back the same way gives what was written, in both spaces,
// and nothing else of the pose (nor the input) changes.
TEST(PoseNodes, BoneWritersRoundTripThroughTheReaders) {
  // Normalised because the squares add up to 0.98, and the sign-blind comparison used in model
  // space expects unit length.
  const Quaternion turn = Rig::Normalize(Quaternion{0.3f, -0.2f, 0.6f, 0.7f});
  struct Case {
    const char* setter;
    const char* getter;
    bool modelSpace;
    P::PVector value;
  };
  const Case cases[] = {
      {"set_bone_pos", "get_bone_pos", true, {3.f, -1.f, 2.f, 0.f}},
      {"set_bone_pos", "get_bone_pos", false, {3.f, -1.f, 2.f, 0.f}},
      {"set_bone_rot", "get_bone_rot", true, {turn.x, turn.y, turn.z, turn.w}},
      {"set_bone_rot", "get_bone_rot", false, {turn.x, turn.y, turn.z, turn.w}},
      {"set_bone_rot", "get_bone_rot", false, {0.f, 2.f, 0.f, 0.f}},  // local rotations are written unnormalised
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setter) + (c.modelSpace ? " model " : " local ") + std::to_string(c.value.y));
    Stage stage;
    std::vector<Rig::SoaTransform> input = stage.RestPose();
    // With both the root and the arm turned, a model-space write has to convert through the
    // parents; with an unturned parent chain a missing conversion would go unnoticed.
    P::SetJointRotation(input, kArm, Rig::QuaternionFromAxisAngle({1.f, 0.f, 0.f}, 0.7f));
    // An uneven scale on the written bone itself, so that a writer which rebuilt the whole
    // transform and lost the scale would be caught below.
    Rig::SetLane(input[0].scale, kHand, {1.f, 2.f, 0.5f});
    const std::size_t pose = stage.Add(std::make_unique<PoseSource>(input));
    const std::size_t value = stage.Add(std::make_unique<ValueSource>(c.value));
    const std::size_t set = stage.Add(stage.Make(c.setter, Values(std::string("hand"), c.modelSpace)), {pose, value});
    const std::size_t get = stage.Add(stage.Make(c.getter, Values(std::string("HAND"), c.modelSpace)), {set});
    stage.Start(set);
    const std::span<Rig::SoaTransform> out = stage.Run();

    const P::PVector& got = stage.VectorAt(get);
    const bool rotation = std::string_view(c.setter) == "set_bone_rot";
    if (!c.modelSpace) {
      // Local values are stored as given, so they must come back exactly. Model-space values pass
      // through the parents' transforms and back, which allows only a near match.
      EXPECT_EQ(got.x, c.value.x);
      EXPECT_EQ(got.y, c.value.y);
      EXPECT_EQ(got.z, c.value.z);
      if (rotation) {
        EXPECT_EQ(got.w, c.value.w);
      }
    } else if (rotation) {
      ExpectSameRotation(AsQuaternion(got), AsQuaternion(c.value), 1e-5f);
    } else {
      ExpectNear(Float3{got.x, got.y, got.z}, c.value.Xyz(), 1e-5f);
    }
    // Only the written channel of the hand differs from the input; the input itself is untouched.
    std::vector<Rig::SoaTransform> expected = input;
    // The written channel is copied from the output into the expected pose, which leaves the
    // bitwise comparison to cover the rest: the other joints, the hand's other channels and the
    // unused lanes.
    if (rotation) {
      P::SetJointRotation(expected, kHand, P::GetJointRotation(out, kHand));
    } else {
      P::SetJointTranslation(expected, kHand, P::GetJointTranslation(out, kHand));
    }
    EXPECT_TRUE(SameBits(out, expected));
    // The writer must work on a buffer of its own, as the source's result is still held and other
    // nodes may read it.
    EXPECT_TRUE(SameBits(stage.PoseAt(pose), input));
  }
}

TEST(PoseNodes, LoadRefusesUnknownBonesAndRootsForTheWriters) {
  struct Case {
    const char* type;
    const char* bone;
    bool modelSpace;
  };
  // "Hands" and "Han" show that the whole name has to match, not a prefix. The writers refuse the
  // root in either space, whereas the readers accept it.
  const Case cases[] = {
      {"get_bone_pos", "Hands", false}, {"get_bone_rot", "Han", true},    {"set_bone_pos", "", false},
      {"set_bone_pos", "root", false},  {"set_bone_pos", "Root", true},   {"set_bone_rot", "ROOT", false},
      {"set_bone_rot", "root", true},
  };
  Stage stage;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " '" + c.bone + "'");
    EXPECT_FALSE(Load(c.type, Values(std::string(c.bone), c.modelSpace), stage.skeleton));
  }
  EXPECT_FALSE(Load("local_to_model", Values(std::string("elbow")), stage.skeleton));
  // A writer on the first child of the root is fine.
  EXPECT_TRUE(Load("set_bone_rot", Values(std::string("arm"), false), stage.skeleton));
}

// Degenerate numbers from upstream nodes run through every node without crashing; the writers keep
// them inside the bone they write.
TEST(PoseNodes, NonFiniteInputsStayInTheirBone) {
  for (float bad : {kNaN, kInf}) {
    SCOPED_TRACE(bad);
    Stage stage;
    const std::vector<Rig::SoaTransform> input = stage.RestPose();
    const std::size_t pose = stage.Add(std::make_unique<PoseSource>(input));
    // One component stays finite, so a node that looked at y alone would wrongly take the vector
    // as usable.
    const std::size_t vec = stage.Add(std::make_unique<ValueSource>(P::PVector{bad, 1.f, bad, bad}));
    const std::size_t val = stage.Add(std::make_unique<ValueSource>(bad));
    const std::size_t setPos = stage.Add(stage.Make("set_bone_pos", Values(std::string("Hand"), true)), {pose, vec});
    // Reads the output of setPos, so the hand's translation and rotation are both written from bad
    // input before the pose reaches the blends.
    const std::size_t setRot = stage.Add(stage.Make("set_bone_rot", Values(std::string("Hand"), true)), {setPos, vec});
    const std::size_t blend = stage.Add(stage.Make("blend_1d", {}), {setRot, pose, val});
    const std::size_t add = stage.Add(stage.Make("blend_add", {}), {pose, blend, val});
    const std::size_t toModel = stage.Add(stage.Make("local_to_model", Values(std::string("Hand"))), {add, vec});
    const std::size_t getRot = stage.Add(stage.Make("get_bone_rot", Values(std::string("Hand"), true)), {add});
    const std::size_t getPos = stage.Add(stage.Make("get_bone_pos", Values(std::string("Hand"), true)), {setRot});
    stage.Start(add);
    ASSERT_EQ(stage.Run().size(), input.size());
    // The readers of the poisoned bone: model-space position NaN with w 0, a degenerate (zero)
    // model-space rotation, a point that no finite matrix maps.
    const P::PVector position = stage.VectorAt(getPos), rotation = stage.VectorAt(getRot);
    const P::PVector point = stage.VectorAt(toModel);
    EXPECT_TRUE(std::isnan(position.x) && std::isnan(position.y) && std::isnan(position.z));
    EXPECT_EQ(position.w, 0.f);
    EXPECT_EQ(rotation.x, 0.f);
    EXPECT_EQ(rotation.y, 0.f);
    EXPECT_EQ(rotation.z, 0.f);
    EXPECT_EQ(rotation.w, 0.f);
    // Written as "none of the four is finite", so infinities and NaNs both pass.
    EXPECT_FALSE(std::isfinite(point.x) || std::isfinite(point.y) || std::isfinite(point.z) || std::isfinite(point.w));
    // The bitwise promises hold for a NaN weight only; with an infinite weight the test asks no
    // more than what was checked above.
    if (std::isnan(bad)) {
      // A NaN weight adds nothing: the blend falls back to its first pose, the additive layer
      // leaves the full pose as it is.
      EXPECT_TRUE(SameBits(stage.PoseAt(blend), stage.PoseAt(setRot)));
      EXPECT_TRUE(SameBits(stage.PoseAt(add), stage.PoseAt(blend)));
    }
    const std::span<Rig::SoaTransform> written = stage.PoseAt(setRot);
    // The hand is left out because it was written on purpose. Root, Arm and the first Dup share
    // its record, so a write that spilled into neighbouring lanes would show here.
    for (int j : {kRoot, kArm, kDupFirst, kDupLast}) {
      EXPECT_EQ(P::GetJointTranslation(written, j), P::GetJointTranslation(input, j));
      EXPECT_EQ(P::GetJointRotation(written, j), P::GetJointRotation(input, j));
    }
  }
}

TEST_F(PoseNodesAnim, EvaluationAllocatesNothing) {
  cache.Put("clips/walk.glb", MakeClip(1.f));
  Stage stage;
  // The graph chains all ten pose node types, so a single count covers the evaluation of each of
  // them.
  const std::size_t anim = stage.Add(stage.Make("anim", Values(std::string("walk.glb"), std::uint64_t{0}), "clips"),
                                     {P::PNode::kUnconnected});
  const std::size_t still = stage.Add(stage.Make("pose", Values(std::string("walk.glb")), "clips"));
  const std::size_t val = stage.Add(std::make_unique<ValueSource>(0.3f));
  const std::size_t blend = stage.Add(stage.Make("blend_1d", {}), {anim, still, val});
  const std::size_t add = stage.Add(stage.Make("blend_add", {}), {still, blend, val});
  const std::size_t where = stage.Add(stage.Make("get_bone_pos", Values(std::string("hand"), true)), {add});
  const std::size_t setPos = stage.Add(stage.Make("set_bone_pos", Values(std::string("arm"), true)), {add, where});
  const std::size_t turn = stage.Add(stage.Make("get_bone_rot", Values(std::string("hand"), true)), {setPos});
  const std::size_t setRot = stage.Add(stage.Make("set_bone_rot", Values(std::string("arm"), true)), {setPos, turn});
  stage.Add(stage.Make("local_to_model", Values(std::string("arm"))), {setRot, where});
  const std::size_t base = stage.Add(stage.Make("base_pose", {}));
  stage.Start(base);
  stage.Run();
  stage.Run();  // the pool reaches its size: every result held, plus one being replaced
  test::AllocationScope scope;
  for (int frame = 0; frame < 3; ++frame) {
    // Advancing lies inside the counted scope too, so moving the clip's phase has to be free of
    // allocations just like evaluating the graph.
    stage.instance->Advance(1.f / 60.f);
    stage.Run();
  }
  EXPECT_EQ(scope.Count(), 0u);
}

}  // namespace
