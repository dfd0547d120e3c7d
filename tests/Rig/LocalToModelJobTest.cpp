/*
 * Checks the job that turns each joint's local transform into a model-space matrix by multiplying
 * down the hierarchy. A test builds a skeleton, points a job at it, at SoA input (four joints per
 * record) and at an output array, then calls Run and compares the matrices. Expected values come
 * from hand multiplication, from a scalar parent-first walk, or from translations whose sums show
 * which ancestors took part. The job is given a raw skeleton pointer and caller-owned buffers, so
 * these are kept alive until the results have been read.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Rig/LocalToModelJob.h"
#include "Rig/SkeletonBuilder.h"
#include "support/AllocationCounter.h"
#include "support/Workload.h"

namespace {

using Rig::Float3;
using Rig::Float4x4;
using Rig::LocalToModelJob;
using Rig::Quaternion;
using Rig::RawSkeleton;

// Sine and cosine of 45 degrees. A quaternion stores the half angle, so this value in z and in w
// is a 90 degree turn about Z.
constexpr float kHalfSqrt2 = 0.70710678f;

// The fourth lane is 0 for the three axes and 1 for the translation. That makes a product add the
// left matrix's translation to positions but not to axes.
Float4x4 MatrixFromColumns(Float3 c0, Float3 c1, Float3 c2, Float3 c3) {
  using Rig::simd::Load;
  return {{Load(c0.x, c0.y, c0.z, 0.f), Load(c1.x, c1.y, c1.z, 0.f), Load(c2.x, c2.y, c2.z, 0.f),
           Load(c3.x, c3.y, c3.z, 1.f)}};
}

// Uses EXPECT rather than ASSERT, so one call reports each element that differs, not just the
// first.
void ExpectMatrixNear(const Float4x4& actual, const Float4x4& expected, float tolerance) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      EXPECT_NEAR(Rig::simd::Lane(actual.cols[c], r), Rig::simd::Lane(expected.cols[c], r), tolerance)
          << "column " << c << " row " << r;
}

// Stricter than a float comparison: 0 and -0 count as different. It suits matrices that must be
// left untouched or must come out exact.
bool SameBytes(const Float4x4& a, const Float4x4& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

// Children are passed by value and moved in, so nested calls build a tree from the leaves up.
// Omitting them makes a leaf.
RawSkeleton::Joint MakeJoint(std::string name, Rig::Transform transform,
                             std::vector<RawSkeleton::Joint> children = {}) {
  RawSkeleton::Joint j;
  j.name = std::move(name);
  j.transform = transform;
  j.children = std::move(children);
  return j;
}

// Root: 1 along x, quarter turn about Z. Middle: 2 along y, uniform scale 2. Tip: 1 along x,
// quarter turn about X.
std::unique_ptr<Rig::Skeleton> ThreeJointChain() {
  RawSkeleton raw;
  raw.roots.push_back(MakeJoint(
      "root", {{1.f, 0.f, 0.f}, {0.f, 0.f, kHalfSqrt2, kHalfSqrt2}, {1.f, 1.f, 1.f}},
      {MakeJoint("middle", {{0.f, 2.f, 0.f}, Quaternion::Identity(), {2.f, 2.f, 2.f}},
                 {MakeJoint("tip", {{1.f, 0.f, 0.f}, {kHalfSqrt2, 0.f, 0.f, kHalfSqrt2}, {1.f, 1.f, 1.f}})})}));
  return Rig::SkeletonBuilder::Build(raw);
}

// The middle joint's origin is (1, 0, 0) plus the root's turn of (0, 2, 0), which is (-2, 0, 0),
// giving (-1, 0, 0). The tip's offset (1, 0, 0) is doubled and turned to (0, 2, 0), giving (-1, 2,
// 0). Parent scale must therefore reach the child's offset as well as its axes.
TEST(LocalToModelJob, ChainsMatricesDownTheHierarchy) {
  const auto skeleton = ThreeJointChain();
  ASSERT_NE(skeleton, nullptr);
  // Multiplied by hand: Rz maps x→y, y→-x; Rx maps y→z, z→-y.
  const Float4x4 expected[3] = {
      MatrixFromColumns({0, 1, 0}, {-1, 0, 0}, {0, 0, 1}, {1, 0, 0}),
      MatrixFromColumns({0, 2, 0}, {-2, 0, 0}, {0, 0, 2}, {-1, 0, 0}),
      MatrixFromColumns({0, 2, 0}, {0, 0, 2}, {2, 0, 0}, {-1, 2, 0}),
  };
  // A root of 5 along z after a quarter turn about X maps (x, y, z) to (x, -z, y + 5).
  const Float4x4 root = MatrixFromColumns({1, 0, 0}, {0, 0, 1}, {0, -1, 0}, {0, 0, 5});
  // Applies the root by hand, so the expectation does not depend on the matrix product. Only
  // column 3 is a position and gets the 5: the tip's (-1, 2, 0) becomes (-1, 0, 7), while the axes
  // are just turned.
  const auto rooted = [](const Float4x4& m) {
    Float3 c[4];
    for (int i = 0; i < 4; ++i) {
      const Float3 v = Rig::Column3(m, i);
      c[i] = {v.x, -v.z, v.y + (i == 3 ? 5.f : 0.f)};
    }
    return MatrixFromColumns(c[0], c[1], c[2], c[3]);
  };
  for (const bool withRoot : {false, true}) {
    SCOPED_TRACE(withRoot ? "with root" : "without root");
    Float4x4 out[3];
    LocalToModelJob job;
    job.skeleton = skeleton.get();
    // A null root must act as the identity, leaving the hand-made matrices as they are.
    job.root = withRoot ? &root : nullptr;
    job.input = skeleton->JointRestPoses();
    job.output = out;
    ASSERT_TRUE(job.Run());
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      ExpectMatrixNear(out[i], withRoot ? rooted(expected[i]) : expected[i], 1e-6f);
    }
  }
}

// The same random values are written to the SoA input and to scalar matrices, so both sides start
// from equal data and differ only in how they multiply. The tolerance is wider than in the
// hand-made chain because rounding builds up along longer chains.
TEST(LocalToModelJob, MatchesAScalarWalkOnAHumanoid) {
  const auto skeleton = Rig::SkeletonBuilder::Build(test::MakeHumanoidSkeleton(67));
  ASSERT_NE(skeleton, nullptr);
  const int n = skeleton->NumJoints();
  test::SplitMix64 rng(5);
  // Starting from identity gives defined values to lanes of the last record that have no joint,
  // when the joint count is not a multiple of four.
  std::vector<Rig::SoaTransform> local(static_cast<size_t>(skeleton->NumSoaJoints()), Rig::SoaTransform::Identity());
  std::vector<Float4x4> localMatrix(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const Float3 t{rng.Uniform(-1.f, 1.f), rng.Uniform(-1.f, 1.f), rng.Uniform(-1.f, 1.f)};
    const Quaternion q = Rig::Normalize(
        Quaternion{rng.Uniform(-1.f, 1.f), rng.Uniform(-1.f, 1.f), rng.Uniform(-1.f, 1.f), rng.Uniform(-1.f, 1.f)});
    const Float3 s{rng.Uniform(0.8f, 1.2f), rng.Uniform(0.8f, 1.2f), rng.Uniform(0.8f, 1.2f)};
    // Joint i lives in record i / 4, lane i % 4: joint 6 is lane 2 of record 1.
    Rig::SoaTransform& soa = local[static_cast<size_t>(i / 4)];
    Rig::SetLane(soa.translation, i % 4, t);
    Rig::SetLane(soa.rotation, i % 4, q);
    Rig::SetLane(soa.scale, i % 4, s);
    localMatrix[static_cast<size_t>(i)] = Float4x4::FromAffine(t, q, s);
  }
  const Float4x4 root = Float4x4::FromAffine({1.f, 2.f, 3.f}, Rig::Normalize(Quaternion{0.1f, 0.5f, -0.2f, 0.8f}),
                                             {1.5f, 1.5f, 1.5f});
  std::vector<Float4x4> out(static_cast<size_t>(n));
  LocalToModelJob job;
  job.skeleton = skeleton.get();
  job.root = &root;
  job.input = local;
  job.output = out;
  ASSERT_TRUE(job.Run());
  std::vector<Float4x4> expected(static_cast<size_t>(n));
  // One ascending pass is enough because a parent's index is lower than its children's, so
  // expected[parent] is already final. A negative parent marks a root joint, which is multiplied
  // by the job's root instead.
  for (int i = 0; i < n; ++i) {
    const int parent = skeleton->JointParents()[static_cast<size_t>(i)];
    expected[static_cast<size_t>(i)] =
        (parent < 0 ? root : expected[static_cast<size_t>(parent)]) * localMatrix[static_cast<size_t>(i)];
    SCOPED_TRACE(i);
    ExpectMatrixNear(out[static_cast<size_t>(i)], expected[static_cast<size_t>(i)], 1e-4f);
  }
}

// 0 r0 { 1 a { 2 a1, 3 a2 { 4 a21 } }, 5 b { 6 b1 } }, 7 r1 { 8 c }: nine joints in three groups.
std::unique_ptr<Rig::Skeleton> BranchedSkeleton() {
  // Each joint sits 1 along z from its parent, so rest height equals depth: a21 is at 1 + 1 + 1 +
  // 1 = 4.
  const auto at = [](float z) { return Rig::Transform{{0.f, 0.f, z}, Quaternion::Identity(), {1.f, 1.f, 1.f}}; };
  RawSkeleton raw;
  raw.roots.push_back(MakeJoint(
      "r0", at(1.f),
      {MakeJoint("a", at(1.f), {MakeJoint("a1", at(1.f)), MakeJoint("a2", at(1.f), {MakeJoint("a21", at(1.f))})}),
       MakeJoint("b", at(1.f), {MakeJoint("b1", at(1.f))})}));
  raw.roots.push_back(MakeJoint("r1", at(1.f), {MakeJoint("c", at(1.f))}));
  return Rig::SkeletonBuilder::Build(raw);
}

TEST(LocalToModelJob, UpdatesOnlyTheRequestedPartOfTheHierarchy) {
  const auto skeleton = BranchedSkeleton();
  ASSERT_NE(skeleton, nullptr);
  ASSERT_EQ(skeleton->NumJoints(), 9);
  const std::vector<int16_t> parents(skeleton->JointParents().begin(), skeleton->JointParents().end());
  // Pins the depth-first numbering that the case table relies on. In this order a subtree is one
  // contiguous run: joint 1 owns 1 to 4, and joint 5, whose parent is 0, ends it.
  ASSERT_EQ(parents, (std::vector<int16_t>{-1, 0, 1, 1, 3, 0, 5, -1, 7}));

  // The first pass is the rest pose (translations along z); the partial pass moves joint i by
  // 2^i along x, so each model x sums the bits of the recomputed ancestors.
  std::vector<Float4x4> initial(9);
  LocalToModelJob full;
  full.skeleton = skeleton.get();
  full.input = skeleton->JointRestPoses();
  full.output = initial;
  ASSERT_TRUE(full.Run());
  std::vector<Rig::SoaTransform> moved(skeleton->JointRestPoses().begin(), skeleton->JointRestPoses().end());
  // SetLane replaces the whole translation, so the rest offset along z is dropped too. Powers of
  // two up to 256 add exactly in float, which allows the byte comparison below.
  for (int i = 0; i < 9; ++i)
    Rig::SetLane(moved[static_cast<size_t>(i / 4)].translation, i % 4, {static_cast<float>(1 << i), 0.f, 0.f});

  // `from` picks a subtree, with -1 for the whole skeleton, and `to` is the last joint that may be
  // written, inclusive. With fromExcluded the starting joint keeps its matrix, but its children
  // still build on it. `updated` must list parents before children.
  struct Case {
    const char* name;
    int from, to;
    bool fromExcluded;
    std::vector<int> updated;
  };
  const Case cases[] = {
      {"whole skeleton", -1, Rig::Skeleton::kMaxJoints, false, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"whole skeleton up to 4", -1, 4, false, {0, 1, 2, 3, 4}},
      {"to -1 writes nothing", -1, -1, false, {}},
      {"subtree", 1, Rig::Skeleton::kMaxJoints, false, {1, 2, 3, 4}},
      {"subtree excluding its root", 1, Rig::Skeleton::kMaxJoints, true, {2, 3, 4}},
      {"subtree up to 2", 1, 2, false, {1, 2}},
      {"to below from", 3, 2, false, {}},
      {"inner subtree", 3, Rig::Skeleton::kMaxJoints, false, {3, 4}},
      {"leaf", 2, Rig::Skeleton::kMaxJoints, false, {2}},
      {"leaf excluded", 4, Rig::Skeleton::kMaxJoints, true, {}},
      {"last of a tree before another root", 6, Rig::Skeleton::kMaxJoints, false, {6}},
      {"second root", 7, Rig::Skeleton::kMaxJoints, false, {7, 8}},
      {"first root excluded up to 5", 0, 5, true, {1, 2, 3, 4, 5}},
      {"past the end", 9, Rig::Skeleton::kMaxJoints, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from the first pass matters for more than detecting stray writes: a partial update
    // reads the matrix of a parent outside its range from here. For "subtree", joint 1 starts from
    // joint 0's old origin (0, 0, 1) and lands on (2, 0, 1), and joint 4 on (26, 0, 1).
    std::vector<Float4x4> out = initial;
    LocalToModelJob job;
    job.skeleton = skeleton.get();
    job.from = c.from;
    job.to = c.to;
    job.fromExcluded = c.fromExcluded;
    job.input = moved;
    job.output = out;
    ASSERT_TRUE(job.Run());
    std::vector<Float4x4> expected = initial;
    // Updates in place, so a child sees its parent's new position if that was recomputed and the
    // old one if not. With joint 1 excluded, joint 2 becomes (4, 0, 2), keeping the old height of
    // joint 1.
    for (const int i : c.updated) {
      const int parent = parents[static_cast<size_t>(i)];
      const Float3 base = parent < 0 ? Float3{} : Rig::Column3(expected[static_cast<size_t>(parent)], 3);
      expected[static_cast<size_t>(i)] = Float4x4::Translation(base + Float3{static_cast<float>(1 << i), 0.f, 0.f});
    }
    // Checks all nine joints, so a write outside the requested range fails as surely as a wrong
    // value inside it.
    for (size_t i = 0; i < 9; ++i) EXPECT_TRUE(SameBytes(out[i], expected[i])) << "joint " << i;
  }
}

// Sizes count records for the input and matrices for the output: nine joints need three records,
// as two cover only eight. A short buffer is refused outright, not filled as far as it goes.
TEST(LocalToModelJob, RefusesInvalidInputAndLeavesTheOutputUntouched) {
  const auto skeleton = BranchedSkeleton();  // 9 joints, 3 records
  const auto empty = Rig::SkeletonBuilder::Build(RawSkeleton{});
  ASSERT_NE(skeleton, nullptr);
  ASSERT_NE(empty, nullptr);
  const std::vector<Rig::SoaTransform> input(3, Rig::SoaTransform::Identity());
  struct Case {
    const char* name;
    const Rig::Skeleton* skeleton;
    size_t inputSize, outputSize;
    bool valid;
  };
  const Case cases[] = {
      {"valid", skeleton.get(), 3, 9, true},
      {"zero joints", empty.get(), 0, 0, true},
      {"no skeleton", nullptr, 3, 9, false},
      {"short input", skeleton.get(), 2, 9, false},
      {"short output", skeleton.get(), 3, 8, false},
  };
  // Identity input gives identity matrices, so a written joint cannot be mistaken for this
  // negative scaling.
  const Float4x4 sentinel = Float4x4::Scaling({-3.f, -3.f, -3.f});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Float4x4> out(9, sentinel);
    LocalToModelJob job;
    job.skeleton = c.skeleton;
    // Only the spans are shortened. The storage behind them keeps its full size, so a write beyond
    // the span lands in `out` and is seen.
    job.input = {input.data(), c.inputSize};
    job.output = {out.data(), c.outputSize};
    EXPECT_EQ(job.Validate(), c.valid);
    EXPECT_EQ(job.Run(), c.valid);
    // A skeleton with zero joints is valid and Run returns true, yet nothing may be written.
    const bool written = c.valid && c.outputSize > 0;
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(SameBytes(out[i], sentinel), !written) << i;
  }
}

TEST(LocalToModelJob, RunDoesNotAllocate) {
  const auto skeleton = Rig::SkeletonBuilder::Build(test::MakeHumanoidSkeleton(128));
  ASSERT_NE(skeleton, nullptr);
  std::vector<Float4x4> out(static_cast<size_t>(skeleton->NumJoints()));
  const Float4x4 root = Float4x4::Translation({1.f, 0.f, 0.f});
  LocalToModelJob job;
  job.skeleton = skeleton.get();
  job.root = &root;
  job.input = skeleton->JointRestPoses();
  job.output = out;
  // Opened after the skeleton and the output vector have made their own allocations, so the count
  // covers just the run.
  test::AllocationScope scope;
  EXPECT_TRUE(job.Run());
  EXPECT_EQ(scope.Count(), 0u);
}

}  // namespace
