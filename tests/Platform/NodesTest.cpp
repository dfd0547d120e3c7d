#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "SmallWorld.h"

namespace {

using test::MakeNode;

void ExpectColumn(const Rig::Float4x4& m, int c, Rig::Float3 expected, float w) {
  SCOPED_TRACE("column " + std::to_string(c));
  EXPECT_NEAR(Rig::simd::Lane(m.cols[c], 0), expected.x, 1e-5f);
  EXPECT_NEAR(Rig::simd::Lane(m.cols[c], 1), expected.y, 1e-5f);
  EXPECT_NEAR(Rig::simd::Lane(m.cols[c], 2), expected.z, 1e-5f);
  EXPECT_NEAR(Rig::simd::Lane(m.cols[c], 3), w, 1e-5f);
}

TEST(NiAVObject, FindByNameIsCaseInsensitivePreOrderFirstMatch) {
  //   Root -> Spine -> Head -> Eye
  //        -> Arm -> EYE          (shallower, but later in pre-order)
  auto root = MakeNode("Root");
  auto spine = MakeNode("Spine");
  auto head = MakeNode("Head");
  auto eye = MakeNode("Eye");
  auto arm = MakeNode("Arm");
  auto armEye = MakeNode("EYE");
  head->AttachChild(eye);
  spine->AttachChild(head);
  root->AttachChild(spine);
  arm->AttachChild(armEye);
  root->AttachChild(arm);

  struct Case { RE::NiAVObject* from; const char* name; RE::NiAVObject* found; };
  const Case cases[] = {
      {root.get(), "root", root.get()},    // the root itself counts
      {root.get(), "HEAD", head.get()},
      {root.get(), "eye", eye.get()},      // pre-order, not breadth-first
      {arm.get(), "eye", armEye.get()},
      {arm.get(), "Spine", nullptr},       // descendants only
      {root.get(), "Hea", nullptr},        // whole names only
      {root.get(), "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.from->GetObjectByName(c.name), c.found);
  }
  EXPECT_EQ(eye->GetParent(), head.get());
  EXPECT_EQ(root->GetParent(), nullptr);
}

TEST(NiTransform, HasTheLayoutOfAFloat4x4) {
  // Column r of the matrix is game row r; column 3 holds translation and, in w, the scale.
  const Rig::Float4x4 m = {{Rig::simd::Load(1, 2, 3, 4), Rig::simd::Load(5, 6, 7, 8), Rig::simd::Load(9, 10, 11, 12),
                            Rig::simd::Load(13, 14, 15, 16)}};
  auto node = MakeNode("Bone");
  std::memcpy(&node->local, &m, sizeof(m));  // how a pose is written into the game
  const float rows[3][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(node->local.rotate[r][c], rows[r][c]) << r << "," << c;
  EXPECT_EQ(node->local.translate[0], 13);
  EXPECT_EQ(node->local.translate[1], 14);
  EXPECT_EQ(node->local.translate[2], 15);
  EXPECT_EQ(node->local.scale, 16);

  // As an affine transform the scale multiplies the axes and column 3 gets w = 1.
  const Rig::Float4x4 affine = node->local.ToAffine();
  ExpectColumn(affine, 0, {16, 32, 48}, 64);
  ExpectColumn(affine, 3, {13, 14, 15}, 1);
}

// Hand-worked cases of the actor placement T(p) * Rz(z) * Rx(x) * Ry(y) applied to a root whose
// local translation is t. With 90-degree turns: Rx maps y->z, z->-y; Ry maps z->x, x->-z; Rz maps
// x->y, y->-x.
TEST(WorldTransforms, PlacementRotatesRollThenPitchThenHeading) {
  constexpr float q = 1.5707963267948966f;
  struct Case { const char* name; RE::NiPoint3 angle; Rig::Float3 expected; };
  const Case cases[] = {
      {"none", {0, 0, 0}, {1, 2, 3}},
      {"heading", {0, 0, q}, {-2, 1, 3}},
      {"pitch", {q, 0, 0}, {1, -3, 2}},
      {"roll", {0, q, 0}, {3, 2, -1}},
      // Ry: (1,2,3) -> (3,2,-1); Rx: -> (3,1,2); Rz: -> (-1,3,2).
      {"all three", {q, q, q}, {-1, 3, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::SmallWorld w;
    Game::ActorDesc desc;
    desc.formID = 0x400;
    desc.race = w.race;
    desc.cell = w.cell;
    desc.position = {10, 20, 30};
    desc.angle = c.angle;
    desc.load3D = false;
    RE::NiPointer<RE::Actor> actor = w.world.SpawnActor(desc);
    w.world.Set3D(actor.get(), MakeNode("Root", {1, 2, 3}));
    w.world.RunFrame(0.f);
    ExpectColumn(actor->Get3D()->world, 3, {10 + c.expected.x, 20 + c.expected.y, 30 + c.expected.z}, 1);
  }
}

TEST(WorldTransforms, ComposeAChainWithUniformScales) {
  constexpr float q = 1.5707963267948966f;
  test::SmallWorld w;
  Game::ActorDesc desc;
  desc.formID = 0x401;
  desc.race = w.race;
  desc.cell = w.cell;
  desc.position = {10, 20, 30};
  desc.angle = {q, 0, q};  // placement rotation R = Rz(90) Rx(90): (a, b, c) -> (c, a, b)
  desc.load3D = false;
  RE::NiPointer<RE::Actor> actor = w.world.SpawnActor(desc);

  auto root = MakeNode("Root", {1, 0, 0});
  root->local.scale = 2;
  auto child = MakeNode("Child", {0, 1, 0});
  child->local.rotate[0][0] = 0, child->local.rotate[0][1] = 1;  // column 0 = (0, 1, 0)
  child->local.rotate[1][0] = -1, child->local.rotate[1][1] = 0;  // column 1 = (-1, 0, 0): Rz(90)
  auto grandchild = MakeNode("Grandchild", {1, 0, 0});
  grandchild->local.scale = 0.5f;
  child->AttachChild(grandchild);
  root->AttachChild(child);
  for (RE::NiAVObject* n : {static_cast<RE::NiAVObject*>(root.get()), static_cast<RE::NiAVObject*>(child.get()),
                            static_cast<RE::NiAVObject*>(grandchild.get())})
    n->restLocal = n->local;  // the game's own pose keeps these locals
  w.world.Set3D(actor.get(), root);
  w.world.RunFrame(0.f);

  // Root: origin R(1,0,0) + p = (10,21,30); axes 2R.
  ExpectColumn(root->world, 0, {0, 2, 0}, 0);
  ExpectColumn(root->world, 1, {0, 0, 2}, 0);
  ExpectColumn(root->world, 3, {10, 21, 30}, 1);
  // Child: origin = root origin + 2R(0,1,0) = (10,21,32); axes 2 R Rz90.
  ExpectColumn(child->world, 0, {0, 0, 2}, 0);
  ExpectColumn(child->world, 1, {0, -2, 0}, 0);
  ExpectColumn(child->world, 2, {2, 0, 0}, 0);
  ExpectColumn(child->world, 3, {10, 21, 32}, 1);
  // Grandchild: origin = child origin + 2 R Rz90 (1,0,0) = (10,21,34); axes 2 R Rz90 * 0.5.
  ExpectColumn(grandchild->world, 0, {0, 0, 1}, 0);
  ExpectColumn(grandchild->world, 1, {0, -1, 0}, 0);
  ExpectColumn(grandchild->world, 2, {1, 0, 0}, 0);
  ExpectColumn(grandchild->world, 3, {10, 21, 34}, 1);

  // The next frame first keeps this frame's world as the previous world.
  actor->SetPosition({0, 0, 0});
  w.world.RunFrame(0.f);
  ExpectColumn(grandchild->previousWorld, 3, {10, 21, 34}, 1);
  ExpectColumn(grandchild->world, 3, {0, 1, 4}, 1);
}

TEST(ModelStore, EachLoadIsAnIndependentDeepCopy) {
  test::SmallWorld w;
  RE::NiPointer<RE::NiAVObject> a = RE::LoadModel(test::kHumanModelPath);
  RE::NiPointer<RE::NiAVObject> b = RE::LoadModel("actors/human/characterassets/SKELETON.NIF");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(RE::LoadModel("actors\\human\\other.nif"), nullptr);

  RE::NiAVObject* headA = a->GetObjectByName("Head");
  RE::NiAVObject* headB = b->GetObjectByName("Head");
  ASSERT_TRUE(headA && headB);
  EXPECT_NE(headA, headB);
  EXPECT_EQ(headA->GetParent(), a->GetObjectByName("Spine"));  // parents point inside the copy
  EXPECT_FLOAT_EQ(headB->local.translate[2], 0.5f);
  EXPECT_FLOAT_EQ(headB->restLocal.translate[2], 0.5f);

  headA->local.translate[2] = 9;
  RE::BSFaceGenAnimationData* faceA = RE::GetFaceAnimationData(a.get());
  RE::BSFaceGenAnimationData* faceB = RE::GetFaceAnimationData(b.get());
  ASSERT_TRUE(faceA && faceB);
  EXPECT_NE(faceA, faceB);
  faceA->weights[0][5] = 1;
  EXPECT_FLOAT_EQ(headB->local.translate[2], 0.5f);
  EXPECT_EQ(faceB->weights[0][5], 0.f);
  RE::NiPointer<RE::NiAVObject> c = RE::LoadModel(test::kHumanModelPath);
  EXPECT_FLOAT_EQ(c->GetObjectByName("Head")->local.translate[2], 0.5f);  // the prototype is untouched
  EXPECT_EQ(RE::GetFaceAnimationData(c.get())->weights[0][5], 0.f);
  EXPECT_EQ(RE::GetFaceAnimationData(c->GetObjectByName("LThigh")), nullptr);
}

TEST(FaceData, MorphNameTableIsDistinctWithBlinksAt25And26) {
  const auto names = RE::BSFaceGenAnimationData::GetMorphNames();
  ASSERT_EQ(names.size(), 104u);
  EXPECT_EQ(names[25], "EyeBlinkLeft");
  EXPECT_EQ(names[26], "EyeBlinkRight");
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_FALSE(names[i].empty()) << i;
    for (std::size_t j = i + 1; j < names.size(); ++j) EXPECT_NE(names[i], names[j]) << i << " " << j;
  }
}

// A chain far deeper than any stack holds frames for: built, copied, searched, posed, moved into
// world space and released without one call per level.
TEST(DeepTrees, AChainOfAHundredThousandNodesWorksWithoutRecursion) {
  constexpr int kDepth = 100000;
  test::SmallWorld w;
  Game::ActorDesc desc;
  desc.formID = 0x402;
  desc.race = w.race;
  desc.cell = w.cell;
  desc.position = {0, 0, 5};
  desc.load3D = false;
  RE::NiPointer<RE::Actor> actor = w.world.SpawnActor(desc);
  RE::NiPointer<RE::NiNode> root = MakeNode("Link0", {0, 0, 0});
  RE::NiNode* tip = root.get();
  // Built from the tip down, each link attached to a parentless node: no walk up the chain.
  std::vector<RE::NiPointer<RE::NiNode>> links{root};
  for (int i = 1; i < kDepth; ++i) links.push_back(MakeNode(fmt::format("Link{}", i), {0, 0, 0.001f}));
  for (int i = kDepth - 1; i > 0; --i)
    ASSERT_TRUE(links[static_cast<size_t>(i - 1)]->AttachChild(RE::NiPointer<RE::NiAVObject>(links[static_cast<size_t>(i)].get())));
  tip = links.back().get();
  links.clear();

  const std::string deepest = fmt::format("link{}", kDepth - 1);
  EXPECT_EQ(root->GetObjectByName(deepest), tip);
  int visited = 0;
  RE::ForEachPreOrder(*root, [&visited](RE::NiAVObject&) { return ++visited < 10; });
  EXPECT_EQ(visited, 10);  // the walk stops when asked

  const RE::NiPointer<RE::NiAVObject> copy = root->Clone();
  RE::NiAVObject* copyTip = copy->GetObjectByName(deepest);
  ASSERT_NE(copyTip, nullptr);
  EXPECT_NE(copyTip, tip);
  int depth = 0;
  for (const RE::NiAVObject* up = copyTip; up->GetParent(); up = up->GetParent()) ++depth;
  EXPECT_EQ(depth, kDepth - 1);

  tip->local.translate[2] = 0.5f;
  w.world.Set3D(actor.get(), root);
  w.world.RunFrame(0.f);
  // The rest pose went back in and the world update reached the tip: 5 + 0.001 per link below the root.
  EXPECT_FLOAT_EQ(tip->local.translate[2], 0.001f);
  EXPECT_NEAR(Rig::Column3(tip->world, 3).z, 5.f + 0.001f * float(kDepth - 1), 0.05f);
  // Both trees go here and with the actor's 3D: one release at a time.
  w.world.Set3D(actor.get(), nullptr);
}

// A wide tree keeps its children's order through a copy, and release leaves a child that is still
// held elsewhere whole and parentless.
TEST(DeepTrees, CopiesKeepChildOrderAndReleaseKeepsHeldSubtrees) {
  RE::NiPointer<RE::NiNode> root = MakeNode("Root");
  for (int i = 0; i < 50; ++i) {
    auto child = MakeNode(fmt::format("C{}", i));
    child->AttachChild(MakeNode(fmt::format("G{}", i)));
    root->AttachChild(child);
  }
  const RE::NiPointer<RE::NiAVObject> copy = root->Clone();
  std::vector<std::string> order;
  RE::ForEachPreOrder(*copy, [&order](RE::NiAVObject& node) {
    order.emplace_back(node.GetName().view());
    return true;
  });
  ASSERT_EQ(order.size(), 101u);
  EXPECT_EQ(order[0], "Root");
  EXPECT_EQ(order[1], "C0");
  EXPECT_EQ(order[2], "G0");
  EXPECT_EQ(order[100], "G49");

  RE::NiPointer<RE::NiAVObject> kept(root->GetObjectByName("C7"));
  root = nullptr;
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->GetParent(), nullptr);
  const RE::NiAVObject* grandchild = kept->GetObjectByName("G7");
  ASSERT_NE(grandchild, nullptr);
  EXPECT_EQ(grandchild->GetParent(), kept.get());
}

TEST(DeepTrees, AttachingANodeBelowItselfIsRefused) {
  auto root = MakeNode("Root");
  auto child = MakeNode("Child");
  auto grandchild = MakeNode("Grandchild");
  ASSERT_TRUE(child->AttachChild(grandchild));
  ASSERT_TRUE(root->AttachChild(child));
  EXPECT_FALSE(grandchild->AttachChild(root));
  EXPECT_FALSE(grandchild->AttachChild(child));
  EXPECT_FALSE(root->AttachChild(root));
  EXPECT_FALSE(root->AttachChild(nullptr));
  EXPECT_EQ(child->GetParent(), root.get());
  EXPECT_EQ(root->GetParent(), nullptr);
  // A node moved under a sibling's subtree leaves its old parent.
  auto leaf = MakeNode("Leaf");
  ASSERT_TRUE(root->AttachChild(leaf));
  ASSERT_TRUE(grandchild->AttachChild(leaf));
  EXPECT_EQ(leaf->GetParent(), grandchild.get());
  EXPECT_EQ(root->GetChildren().size(), 1u);
}

}  // namespace
