/*
 * Builds small raw joint trees in memory, passes them to SkeletonBuilder::Build and checks the
 * flat skeleton that comes back. The trees are nested by value, so each test either writes one as
 * a nested literal or grows it through a pointer to the newest joint. The expectations cover joint
 * order and parent indices, the size limit, name lookup, and the rest poses packed four joints to
 * an SoA element.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Rig/SkeletonBuilder.h"

namespace {

using Rig::RawSkeleton;

RawSkeleton::Joint Named(std::string name, std::vector<RawSkeleton::Joint> children = {}) {
  RawSkeleton::Joint j;
  j.name = std::move(name);
  j.children = std::move(children);
  return j;
}

TEST(SkeletonBuilder, OrdersJointsDepthFirstWithParentsBeforeChildren) {
  RawSkeleton raw;
  // Depth-first order finishes A's whole subtree before B, so A2 lands at index 3 and B at 4,
  // which is why B1's parent is 4. Roots have parent -1.
  raw.roots = {Named("A", {Named("A1", {Named("A11")}), Named("A2")}), Named("B", {Named("B1")})};
  const auto skeleton = Rig::SkeletonBuilder::Build(raw);
  ASSERT_NE(skeleton, nullptr);
  ASSERT_EQ(skeleton->NumJoints(), 6);
  EXPECT_EQ(skeleton->NumSoaJoints(), 2);
  const std::vector<std::string> names(skeleton->JointNames().begin(), skeleton->JointNames().end());
  EXPECT_EQ(names, (std::vector<std::string>{"A", "A1", "A11", "A2", "B", "B1"}));
  const std::vector<int16_t> parents(skeleton->JointParents().begin(), skeleton->JointParents().end());
  EXPECT_EQ(parents, (std::vector<int16_t>{-1, 0, 1, 0, -1, 4}));
  const bool leaves[] = {false, false, true, true, false, true};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(skeleton->IsLeaf(i), leaves[i]) << names[static_cast<size_t>(i)];
}

TEST(SkeletonBuilder, AcceptsUpToTheJointLimit) {
  struct Case {
    const char* name;
    int roots;
    // Excludes the root itself, so 4 roots with 255 below each give 4 * 256 = 1024 joints, and 5
    // with 204 give 5 * 205 = 1025.
    int chainLength;  // joints under each root
    bool builds;
  };
  const Case cases[] = {
      {"empty", 0, 0, true},
      {"1024 flat", 1024, 0, true},
      {"1024 as chains", 4, 255, true},
      {"1025 flat", 1025, 0, false},
      {"1025 as chains", 5, 204, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawSkeleton raw;
    for (int r = 0; r < c.roots; ++r) {
      raw.roots.push_back(Named("r"));
      // This pointer stays valid while the chain grows, because the next push into roots happens
      // only after the inner loop ends.
      RawSkeleton::Joint* at = &raw.roots.back();
      for (int k = 0; k < c.chainLength; ++k) {
        at->children.push_back(Named("c"));
        at = &at->children.back();
      }
    }
    const int count = c.roots * (c.chainLength + 1);
    EXPECT_EQ(raw.Validate(), c.builds);
    const auto skeleton = Rig::SkeletonBuilder::Build(raw);
    ASSERT_EQ(skeleton != nullptr, c.builds);
    if (!skeleton) continue;
    EXPECT_EQ(skeleton->NumJoints(), count);
    // Rounds up to whole groups of four: 1024 joints need 256, and an empty skeleton needs 0.
    EXPECT_EQ(skeleton->NumSoaJoints(), (count + 3) / 4);
    EXPECT_EQ(skeleton->JointRestPoses().size(), static_cast<size_t>((count + 3) / 4));
    if (c.chainLength > 0) {
      // The last joint ends the last chain, so its parent is the joint just before it.
      EXPECT_EQ(skeleton->JointParents()[static_cast<size_t>(count - 1)], count - 2);
    }
  }
}

TEST(SkeletonBuilder, KeepsNamesUncheckedAndFindsTheFirstExactMatch) {
  RawSkeleton raw;
  // The second "arm" has index 2, so a lookup returning 0 shows that the earliest duplicate wins.
  raw.roots = {Named("arm", {Named(""), Named("arm")}), Named("armature")};
  const auto skeleton = Rig::SkeletonBuilder::Build(raw);
  ASSERT_NE(skeleton, nullptr);
  EXPECT_EQ(skeleton->NumJoints(), 4);
  EXPECT_EQ(skeleton->FindJoint("arm"), 0);
  EXPECT_EQ(skeleton->FindJoint(""), 1);
  EXPECT_EQ(skeleton->FindJoint("armature"), 3);
  EXPECT_EQ(skeleton->FindJoint("ar"), -1);
  EXPECT_EQ(skeleton->FindJoint("Arm"), -1);
}

TEST(SkeletonBuilder, StoresRestPosesAsSoaWithNormalisedRotationsAndIdentityPadding) {
  struct JointPose {
    Rig::Float3 translation;
    Rig::Quaternion rotation;
    Rig::Float3 scale;
    Rig::Quaternion expectedRotation;
  };
  // Rotations are x, y, z, w. {0, 3, 0, -4} has length 5 and becomes {0, 0.6, 0, -0.8}, keeping
  // its sign, while the all-zero rotation becomes identity.
  const JointPose poses[] = {
      {{1.f, 2.f, 3.f}, {0.f, 0.f, 0.f, 2.f}, {1.f, 1.f, 1.f}, {0.f, 0.f, 0.f, 1.f}},
      {{-1.f, 0.f, 0.5f}, {1.f, 1.f, 1.f, 1.f}, {2.f, 3.f, 4.f}, {0.5f, 0.5f, 0.5f, 0.5f}},
      {{0.f, 0.f, 0.f}, {0.f, 0.f, 0.f, 0.f}, {-1.f, 1.f, 1.f}, {0.f, 0.f, 0.f, 1.f}},
      {{7.f, 8.f, 9.f}, {0.f, 3.f, 0.f, -4.f}, {0.5f, 0.5f, 0.5f}, {0.f, 0.6f, 0.f, -0.8f}},
      {{4.f, 5.f, 6.f}, {0.f, 0.f, 0.1f, 0.f}, {1.f, 2.f, 1.f}, {0.f, 0.f, 1.f, 0.f}},
  };
  // A chain, so that the order is known: joint i is poses[i].
  RawSkeleton raw;
  raw.roots.push_back(Named("0"));
  RawSkeleton::Joint* at = &raw.roots.back();
  for (int i = 0; i < 5; ++i) {
    at->transform = {poses[i].translation, poses[i].rotation, poses[i].scale};
    if (i < 4) {
      at->children.push_back(Named(std::to_string(i + 1)));
      at = &at->children.back();
    }
  }
  const auto skeleton = Rig::SkeletonBuilder::Build(raw);
  ASSERT_NE(skeleton, nullptr);
  const auto rest = skeleton->JointRestPoses();
  ASSERT_EQ(rest.size(), 2u);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const Rig::SoaTransform& soa = rest[static_cast<size_t>(i / 4)];
    const Rig::Float3 t = Rig::GetLane(soa.translation, i % 4), s = Rig::GetLane(soa.scale, i % 4);
    const Rig::Quaternion q = Rig::GetLane(soa.rotation, i % 4);
    // Five joints fill two elements of four lanes, leaving lanes 5 to 7 as padding that must hold
    // the identity transform.
    const JointPose expected = i < 5 ? poses[i] : JointPose{{0, 0, 0}, {}, {1, 1, 1}, {0, 0, 0, 1}};
    // Translation and scale are compared exactly, even the negative scale; only rotations get a
    // tolerance, since normalising rounds.
    EXPECT_EQ(t, expected.translation);
    EXPECT_EQ(s, expected.scale);
    EXPECT_NEAR(q.x, expected.expectedRotation.x, 1e-6f);
    EXPECT_NEAR(q.y, expected.expectedRotation.y, 1e-6f);
    EXPECT_NEAR(q.z, expected.expectedRotation.z, 1e-6f);
    EXPECT_NEAR(q.w, expected.expectedRotation.w, 1e-6f);
  }
}

}  // namespace
