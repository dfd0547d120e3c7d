#include "Animation/Face.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "Animation/Ease.h"
#include "Platform/Hooks.h"
#include "Platform/SmallWorld.h"
#include "support/AllocationCounter.h"
#include "support/Workload.h"

namespace {

using Animation::Face::AttachFace;
using Animation::Face::EyeTargetNodes;
using Animation::Face::FaceAnimationRegistry;
using Animation::Face::GraphStub;
using Animation::Face::GraphStubPtr;
using Face = RE::BSFaceGenAnimationData;
using Weights = Face::Weights;

constexpr std::size_t kMorphs = Face::kMorphCount;

// ---- the face handlers, installed at the game's call sites the way the plug-in's hooks work
FaceAnimationRegistry* gRegistry = nullptr;
Game::FaceUpdateFn gGameFace = nullptr;
Game::UpdateBlinkingFn gGameBlink = nullptr;

// What the game computed for one face in the last face update, before the registry's turn.
const Face* gWatched = nullptr;
std::array<Face::Weights, 2> gFresh{};

bool FaceUpdateHandler(Face* face, float dt, bool flag) {
  const bool result = gGameFace(face, dt, flag);
  if (face == gWatched) gFresh = face->weights;
  gRegistry->OnFaceUpdate(*face, dt);
  return result;
}
void BlinkHandler(Face* face, float dt) {
  if (!gRegistry->OnBlinkUpdate(*face)) gGameBlink(face, dt);
}

template <class F>
F PatchCall(std::uintptr_t site, F hook) {
  std::uintptr_t previous = 0;
  EXPECT_TRUE(Host::PatchCallSite(site, Host::FunctionAddress(hook), &previous));
  return reinterpret_cast<F>(previous);
}

// A small world whose face updates run through the handlers and a registry of its own.
struct FaceWorld {
  FaceWorld() {
    gRegistry = &registry;
    gGameFace = PatchCall(Host::GetCallSiteAddress(Game::kFaceUpdateCallerID, Game::kFaceUpdateOffset), &FaceUpdateHandler);
    gGameBlink = PatchCall(Host::GetCallSiteAddress(Game::kFaceUpdateBodyID, Game::kUpdateBlinkingOffset), &BlinkHandler);
  }
  ~FaceWorld() {
    gRegistry = nullptr;
    gWatched = nullptr;
  }

  test::SmallWorld w;  // constructed first: a new world puts the game's functions back
  FaceAnimationRegistry registry;
};

Face* FaceOf(const RE::NiPointer<RE::Actor>& actor) { return RE::GetFaceAnimationData(actor->Get3D().get()); }

// Distinct, easily told apart animation weights.
Weights AnimationWeights() {
  Weights m{};
  for (std::size_t i = 0; i < kMorphs; ++i) m[i] = 0.5f + 0.004f * static_cast<float>(i);
  return m;
}

double Lerp(double a, double b, double c) { return a + c * (b - a); }

void ExpectWeights(const Face& face, const std::array<Weights, 2>& expected, const char* what) {
  SCOPED_TRACE(what);
  for (std::size_t a = 0; a < 2; ++a)
    for (std::size_t i = 0; i < kMorphs; ++i) ASSERT_NEAR(face.weights[a][i], expected[a][i], 1e-6) << a << ' ' << i;
}

// ---- fades, through the game's face update

TEST(FaceAnimation, FadesInHoldsTheAnimationAndFadesBackToTheGame) {
  FaceWorld fw;
  RE::NiPointer<RE::Actor> actor = fw.w.Spawn(0x700);
  Face* face = FaceOf(actor);
  ASSERT_NE(face, nullptr);
  gWatched = face;
  fw.w.world.RunFrame(0.7f);  // the game's breathing is under way
  ASSERT_GT(face->weights[0][43], 0.f);

  const Weights m = AnimationWeights();
  const Weights start = face->weights[0];
  GraphStubPtr faceStub;
  AttachFace(faceStub, face, true, 1.f, fw.registry);
  ASSERT_NE(faceStub, nullptr);
  EXPECT_EQ(fw.registry.FindStub(face), faceStub);
  faceStub->Lock()->morphWeights = m;

  // Fade-in over 1 s in quarter steps: ease(0.25) = 4/64, ease(0.5) = 1/2, ease(0.75) = 1 - 0.5³/2.
  // It starts from the weights shown when it began, whatever the game computes meanwhile.
  for (const double c : {0.0625, 0.5, 0.9375}) {
    fw.w.world.RunFrame(0.25f);
    ASSERT_NE(gFresh[0][43], start[43]);
    std::array<Weights, 2> expected;
    for (std::size_t i = 0; i < kMorphs; ++i)
      expected[0][i] = expected[1][i] = static_cast<float>(Lerp(start[i], m[i], c));
    ExpectWeights(*face, expected, "fading in");
  }
  fw.w.world.RunFrame(0.25f);
  ExpectWeights(*face, {m, m}, "fade-in done");
  fw.w.world.RunFrame(0.25f);
  ExpectWeights(*face, {m, m}, "steady");

  // Detaching hands the stub to the registry, which fades it out towards the game's fresh weights.
  const Animation::Face::GuardedGraphStub* stub = faceStub.get();
  AttachFace(faceStub, face, false, 0.5f, fw.registry);
  EXPECT_EQ(faceStub, nullptr);
  EXPECT_EQ(fw.registry.FindStub(face).get(), stub);
  for (const double c : {0.0625, 0.5, 0.9375}) {
    fw.w.world.RunFrame(0.125f);
    std::array<Weights, 2> expected;
    for (std::size_t a = 0; a < 2; ++a)
      for (std::size_t i = 0; i < kMorphs; ++i) expected[a][i] = static_cast<float>(Lerp(m[i], gFresh[a][i], c));
    ExpectWeights(*face, expected, "fading out");
  }
  fw.w.world.RunFrame(0.125f);
  EXPECT_EQ(fw.registry.FindStub(face), nullptr);
  ExpectWeights(*face, gFresh, "back to the game");
  fw.w.world.RunFrame(0.3f);
  ExpectWeights(*face, gFresh, "the game alone");
}

TEST(FaceAnimation, FadesWithoutLengthEndAtTheNextUpdate) {
  const Weights m = AnimationWeights();
  for (const float duration : {0.f, -1.f, std::numeric_limits<float>::quiet_NaN(),
                               std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(duration);
    Face face;
    face.weights[0].fill(0.25f);
    face.weights[1].fill(0.125f);
    GraphStub stub;
    stub.morphWeights = m;
    stub.StartFadeIn(duration, face);
    EXPECT_FALSE(stub.Apply(1.f / 60, face));
    ExpectWeights(face, {m, m}, "fade-in");
    EXPECT_EQ(stub.state, GraphStub::kSteady);

    face.weights[0].fill(0.25f);
    face.weights[1].fill(0.125f);
    stub.StartFadeOut(duration);
    EXPECT_TRUE(stub.Apply(1.f / 60, face));
    EXPECT_EQ(face.weights[0][7], 0.25f);  // the game's weights stay
    EXPECT_EQ(face.weights[1][7], 0.125f);
  }
}

// Weights of both signs, zeros of both signs, equal and near-equal pairs, at fade points that include
// one whose ease rounds to exactly 1 (0.9999): every weight is std::lerp's, bit for bit.
TEST(FaceAnimation, FadeWeightsAreTheStandardExactLerp) {
  test::SplitMix64 rng(5);
  Weights from{}, to{}, fresh0{}, fresh1{};
  for (std::size_t i = 0; i < kMorphs; ++i) {
    from[i] = rng.Uniform(-1.f, 1.f);
    to[i] = rng.Uniform(-1.f, 1.f);
    fresh0[i] = rng.Uniform(-1.f, 1.f);
    fresh1[i] = rng.Uniform(0.f, 1.f);
  }
  const float specials[][2] = {{0.f, 1.f}, {-0.f, 0.5f}, {0.3f, 0.3f}, {-0.2f, -0.2f}, {1.f, 1.f + 1e-7f},
                               {0.7f, 0.f}, {-1e-30f, 1e-30f}, {0.f, -0.f}, {0.25f, -0.75f}, {1e-8f, 1.f},
                               // a + 1·(b − a) misses b here: the end must be exactly b
                               {0.60959965f, 0.00201164931f}, {-0.60959965f, -0.00201164931f},
                               {0.00201164931f, 0.60959965f}, {-0.0613820031f, -0.00119404308f}};
  for (std::size_t k = 0; k < std::size(specials); ++k) {
    from[k] = fresh0[k + 20] = specials[k][0];
    to[k] = to[k + 20] = specials[k][1];
  }
  for (const float x : {1e-4f, 0.25f, 0.4f, 0.5f, 0.75f, 0.97f, 0.98f, 0.99f, 0.995f, 0.9999f}) {
    SCOPED_TRACE(x);
    const float c = Animation::Ease(x);
    Face face;
    face.weights[0] = from;
    GraphStub stub;
    stub.morphWeights = to;
    stub.StartFadeIn(1.f, face);
    ASSERT_FALSE(stub.Apply(x, face));
    for (std::size_t i = 0; i < kMorphs; ++i) {
      ASSERT_EQ(face.weights[0][i], std::lerp(from[i], to[i], c)) << i;
      ASSERT_EQ(face.weights[1][i], face.weights[0][i]) << i;
    }
    face.weights = {fresh0, fresh1};
    stub.StartFadeOut(1.f);
    ASSERT_FALSE(stub.Apply(x, face));
    for (std::size_t i = 0; i < kMorphs; ++i) {
      ASSERT_EQ(face.weights[0][i], std::lerp(to[i], fresh0[i], c)) << i;
      ASSERT_EQ(face.weights[1][i], std::lerp(to[i], fresh1[i], c)) << i;
    }
  }
}

// ---- the registry as the handlers and graphs use it

TEST(FaceAnimation, AnimatedFacesDoNotBlinkWhetherOrNotTheirWeightsAreAnimated) {
  FaceWorld fw;
  RE::NiPointer<RE::Actor> actor = fw.w.Spawn(0x710);
  Face* face = FaceOf(actor);
  ASSERT_NE(face, nullptr);
  auto runIntoABlink = [&] {
    face->blinkSeconds = 3.95f;  // the game's blink cycle is 4 s, closing in its first 0.2 s
    fw.w.world.RunFrame(0.15f);
  };
  runIntoABlink();
  ASSERT_GT(face->weights[0][Face::kBlinkLeft], 0.f);

  fw.registry.AddAnimatedFace(face);
  runIntoABlink();
  for (std::size_t a = 0; a < 2; ++a) {
    EXPECT_EQ(face->weights[a][Face::kBlinkLeft], 0.f);
    EXPECT_EQ(face->weights[a][Face::kBlinkRight], 0.f);
  }
  EXPECT_GT(face->weights[0][43], 0.f);  // no stub: the game's own expression stays

  {
    test::AllocationScope allocations;
    EXPECT_TRUE(fw.registry.OnBlinkUpdate(*face));
    fw.registry.OnFaceUpdate(*face, 0.01f);
    EXPECT_EQ(allocations.Count(), 0u);
  }

  // Its graph lost the 3D: the face blinks again.
  fw.registry.Rekey(face, nullptr);
  runIntoABlink();
  EXPECT_GT(face->weights[0][Face::kBlinkLeft], 0.f);
}

TEST(FaceAnimation, RekeyMovesStubAndBlinkSuppressionToTheNewFace) {
  FaceAnimationRegistry registry;
  Face a, b, c;
  GraphStubPtr stub1 = std::make_shared<Animation::Face::GuardedGraphStub>();
  GraphStubPtr stub2 = std::make_shared<Animation::Face::GuardedGraphStub>();
  registry.RegisterStub(&a, stub1);
  registry.AddAnimatedFace(&a);
  registry.RegisterStub(&b, stub2);

  {
    test::AllocationScope allocations;
    registry.Rekey(&a, &b);  // takes a's entries; b's older stub is replaced
    EXPECT_EQ(allocations.Count(), 0u);
  }
  EXPECT_EQ(registry.FindStub(&a), nullptr);
  EXPECT_FALSE(registry.IsAnimatedFace(&a));
  EXPECT_EQ(registry.FindStub(&b), stub1);
  EXPECT_TRUE(registry.IsAnimatedFace(&b));
  EXPECT_EQ(stub2.use_count(), 1);

  registry.Rekey(nullptr, &c);  // nothing to take
  EXPECT_EQ(registry.FindStub(&c), nullptr);
  EXPECT_FALSE(registry.IsAnimatedFace(&c));
  EXPECT_EQ(registry.FindStub(&b), stub1);

  registry.Rekey(&b, &c);
  registry.Rekey(&c, nullptr);  // no owner any more: forgotten at once
  EXPECT_EQ(registry.FindStub(&c), nullptr);
  EXPECT_FALSE(registry.IsAnimatedFace(&c));
  EXPECT_EQ(stub1.use_count(), 1);

  // A fade-out started on a face without a stub, and Clear, leave nothing behind.
  registry.StartFadeOut(&c, 1.f);
  registry.RegisterStub(&a, stub1);
  registry.AddAnimatedFace(&b);
  registry.Clear();
  EXPECT_EQ(registry.FindStub(&a), nullptr);
  EXPECT_FALSE(registry.IsAnimatedFace(&b));
}

TEST(FaceAnimation, AFinishedFadeOutKeepsAStubRegisteredForTheFaceMeanwhile) {
  FaceAnimationRegistry registry;
  Face face;
  GraphStubPtr oldGraph, newGraph;
  AttachFace(oldGraph, &face, true, 0.f, registry);
  const GraphStubPtr fading = registry.FindStub(&face);
  AttachFace(oldGraph, &face, false, 0.f, registry);

  // The face update found the fade-out finished and dropped its shared lock; before it erases, a
  // new graph registers its own stub for the same face.
  const GraphStubPtr finished = registry.ApplyStub(face, 1.f / 60);
  ASSERT_EQ(finished, fading);
  AttachFace(newGraph, &face, true, 0.5f, registry);
  registry.EraseFinishedStub(&face, finished);
  EXPECT_EQ(registry.FindStub(&face), newGraph);

  // With nobody in between, a finished stub is erased.
  AttachFace(newGraph, &face, false, 0.f, registry);
  registry.OnFaceUpdate(face, 1.f / 60);
  EXPECT_EQ(registry.FindStub(&face), nullptr);
}

TEST(FaceAnimation, AStubKeptThroughAFacelessThreeDAnimatesTheNextFace) {
  FaceWorld fw;
  RE::NiPointer<RE::Actor> actor = fw.w.Spawn(0x720);
  const RE::NiPointer<RE::NiAVObject> firstRoot = actor->Get3D();
  Face* first = FaceOf(actor);
  ASSERT_NE(first, nullptr);
  const Weights m = AnimationWeights();

  // As the graph does on each 3D change: re-key, mark the face animated, attach the face again.
  GraphStubPtr faceStub;
  Face* faceKey = nullptr;
  auto newThreeD = [&](Face* key) {
    fw.registry.Rekey(faceKey, key);
    faceKey = key;
    fw.registry.AddAnimatedFace(key);
    AttachFace(faceStub, faceKey, true, 0.f, fw.registry);
  };
  newThreeD(first);
  faceStub->Lock()->morphWeights = m;
  fw.w.world.RunFrame(0.1f);
  ExpectWeights(*first, {m, m}, "first face");

  fw.w.world.Set3D(actor.get(), test::MakeNode("Root"));
  ASSERT_EQ(FaceOf(actor), nullptr);
  newThreeD(nullptr);
  EXPECT_EQ(fw.registry.FindStub(first), nullptr);
  ASSERT_NE(faceStub, nullptr);  // the graph keeps its stub and its generator keeps writing it

  ASSERT_TRUE(fw.w.world.Load3D(actor.get()));
  Face* second = FaceOf(actor);
  ASSERT_TRUE(second && second != first);
  newThreeD(second);
  EXPECT_EQ(fw.registry.FindStub(second), faceStub);
  fw.w.world.RunFrame(0.1f);
  ExpectWeights(*second, {m, m}, "second face");
}

// ---- eyes

TEST(EyeTargets, OnlyTheHumanRaceSkeletonInAnyCase) {
  struct Case {
    std::string_view name;
    bool redirected;
  };
  for (const Case& c : {Case{"HumanRace", true}, Case{"humanrace", true}, Case{"HUMANRACE", true},
                        Case{"hUmAnRaCe", true}, Case{"HumanRaceChild", false}, Case{"Human Race", false},
                        Case{"HumanRac", false}, Case{"DEFAULT", false}, Case{"", false}}) {
    EXPECT_EQ(Animation::Face::UsesEyeTargets(c.name), c.redirected) << c.name;
  }
}

TEST(EyeTargets, RedirectAndRestoreKeepTheEyeNodesAlive) {
  test::SmallWorld w;
  RE::NiPointer<RE::Actor> actor = w.Spawn(0x730);
  Game::EyeTrackingTable& table = w.world.EyeTable();
  const RE::NiPointer<RE::NiAVObject> root = actor->Get3D();
  const RE::NiPointer<RE::NiAVObject> left(root->GetObjectByName("L_Eye"));
  const RE::NiPointer<RE::NiAVObject> right(root->GetObjectByName("R_Eye"));
  const RE::NiPointer<RE::NiAVObject> target(root->GetObjectByName("Eye_Target"));
  RE::NiNode* head = left->GetParent();
  // References: the head's child list, the table's entry (the eyes), ours above.
  ASSERT_EQ(left->GetRefCount(), 3u);
  ASSERT_EQ(target->GetRefCount(), 2u);

  EyeTargetNodes eyes;
  ASSERT_TRUE(eyes.Lookup(root.get()));
  EXPECT_EQ(eyes.left, left);
  EXPECT_EQ(eyes.right, right);
  EXPECT_EQ(eyes.target, target);
  EXPECT_EQ(left->GetRefCount(), 4u);

  ASSERT_TRUE(Animation::Face::ApplyEyeTargets(&eyes, &table));
  EXPECT_EQ(table.Lock().Find(left.get(), right.get()), nullptr);
  EXPECT_NE(table.Lock().Find(target.get(), target.get()), nullptr);
  EXPECT_EQ(left->GetRefCount(), 3u);
  EXPECT_EQ(target->GetRefCount(), 5u);
  EXPECT_FALSE(Animation::Face::ApplyEyeTargets(&eyes, &table));  // nothing left to redirect

  // The eyes leave the model: only the lookup's references keep them.
  head->DetachChild(left.get());
  head->DetachChild(right.get());
  EXPECT_EQ(left->GetRefCount(), 2u);

  ASSERT_TRUE(Animation::Face::RestoreEyeTargets(&eyes, &table));
  {
    Game::EyeTrackingTable::Locked locked = table.Lock();
    Game::EyeTrackingTable::Entry* entry = locked.Find(left.get(), right.get());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->owner, actor.get());
    EXPECT_EQ(entry->first->GetName(), "L_Eye");
    EXPECT_EQ(entry->second->GetName(), "R_Eye");
  }
  EXPECT_EQ(target->GetRefCount(), 3u);
  EXPECT_FALSE(Animation::Face::RestoreEyeTargets(&eyes, &table));  // nothing redirected any more

  eyes.Lookup(nullptr);
  EXPECT_EQ(eyes.left, nullptr);
  EXPECT_EQ(left->GetRefCount(), 2u);  // the entry and ours
  EXPECT_EQ(target->GetRefCount(), 2u);
}

TEST(EyeTargets, WithoutAllNodesOrAnEntryTheTableIsUntouched) {
  test::SmallWorld w;
  Game::EyeTrackingTable& table = w.world.EyeTable();
  auto snapshot = [&table] {
    std::vector<const RE::NiAVObject*> nodes;
    Game::EyeTrackingTable::Locked locked = table.Lock();
    for (const Game::EyeTrackingTable::Entry& e : locked.Entries()) {
      nodes.push_back(e.first.get());
      nodes.push_back(e.second.get());
    }
    return nodes;
  };

  // A model without an eye target: nothing to point the eyes at.
  RE::NiPointer<RE::Actor> noTarget = w.Spawn(0x740);
  RE::NiPointer<RE::NiAVObject> root = noTarget->Get3D();
  RE::NiAVObject* target = root->GetObjectByName("Eye_Target");
  target->GetParent()->DetachChild(target);
  EyeTargetNodes eyes;
  EXPECT_FALSE(eyes.Lookup(root.get()));
  EXPECT_NE(eyes.left, nullptr);
  EXPECT_EQ(eyes.target, nullptr);
  const auto before = snapshot();
  EXPECT_FALSE(Animation::Face::ApplyEyeTargets(&eyes, &table));
  EXPECT_FALSE(Animation::Face::RestoreEyeTargets(&eyes, &table));
  EXPECT_FALSE(Animation::Face::ApplyEyeTargets(nullptr, &table));
  EXPECT_FALSE(Animation::Face::ApplyEyeTargets(&eyes, nullptr));
  EXPECT_EQ(snapshot(), before);

  // A full table gave a later actor no entry: its eyes are found but nothing is redirected.
  RE::NiPointer<RE::NiNode> stand = test::MakeNode("Eye");
  std::vector<RE::NiPointer<RE::Actor>> owners;
  while (table.Count() < Game::EyeTrackingTable::kCapacity) {
    owners.push_back(w.Spawn(0x1000'0000 + static_cast<std::uint32_t>(owners.size()), false, false));
    ASSERT_TRUE(table.Add(owners.back().get(), stand, stand));
  }
  RE::NiPointer<RE::Actor> late = w.Spawn(0x741);
  ASSERT_TRUE(eyes.Lookup(late->Get3D().get()));
  const auto full = snapshot();
  EXPECT_FALSE(Animation::Face::ApplyEyeTargets(&eyes, &table));
  EXPECT_FALSE(Animation::Face::RestoreEyeTargets(&eyes, &table));
  EXPECT_EQ(snapshot(), full);
}

}  // namespace
