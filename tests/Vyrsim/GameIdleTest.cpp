// The game's own idle under 3D churn: many actors' trees replaced and dropped between frames while
// their updates run in parallel. A freed tree's memory is handed straight to the next tree of the
// same shape, so an idle that remembered the old tree by address would keep writing into it (and
// leave the new tree at rest); ThreadSanitizer sees such writes as a use after free.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Animation/OzzAnimation.h"
#include "Platform/SmallWorld.h"
#include "Rig/AnimationBuilder.h"
#include "Rig/SkeletonBuilder.h"
#include "game/GameIdle.h"

namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kRounds = 120;
#else
constexpr int kRounds = 1500;
#endif
constexpr int kActors = 48;
constexpr float kHeadLow = 2.f;  // the idle holds the head between 2 and 3 (its rest is 0.5)

// The SmallWorld model's chain down to the head.
std::shared_ptr<Animation::OzzSkeleton> ChainSkeleton() {
  Rig::RawSkeleton raw;
  Rig::RawSkeleton::Joint head{"Head", Rig::Transform::Identity(), {}};
  Rig::RawSkeleton::Joint spine{"Spine", Rig::Transform::Identity(), {head}};
  Rig::RawSkeleton::Joint pelvis{"Pelvis", Rig::Transform::Identity(), {spine}};
  raw.roots.push_back({"Root", Rig::Transform::Identity(), {pelvis}});
  auto skeleton = std::make_shared<Animation::OzzSkeleton>();
  skeleton->data = Rig::SkeletonBuilder::Build(raw);
  skeleton->name = "HumanRace";
  return skeleton;
}

// One second: the head rises from 2 to 3; the other joints stay at the origin.
std::shared_ptr<Animation::OzzAnimation> HeadClip() {
  Rig::RawAnimation raw;
  raw.duration = 1.f;
  raw.tracks.resize(4);
  raw.tracks[3].translations = {{0.f, {0, 0, kHeadLow}}, {1.f, {0, 0, kHeadLow + 1.f}}};
  auto clip = std::make_shared<Animation::OzzAnimation>();
  clip->animation = Rig::AnimationBuilder::Build(raw);
  return clip;
}

TEST(GameIdle, ReplacedAndDropped3DIsWrittenOnlyThroughTheCurrentTreeWhileUpdatesRunInParallel) {
  Game::WorldOptions options;
  options.animationThreads = 4;
  test::SmallWorld small(options);
  const auto skeleton = ChainSkeleton();
  const auto clip = HeadClip();
  ASSERT_TRUE(skeleton->data && clip->animation);
  std::vector<RE::NiPointer<RE::Actor>> actors;
  for (int i = 0; i < kActors; ++i) {
    actors.push_back(small.Spawn(0x100 + static_cast<std::uint32_t>(i)));
    ASSERT_TRUE(actors.back() && actors.back()->Get3D());
    vyrsim::SetGameIdle(*actors.back(), clip, skeleton);
  }
  int wrongHeads = 0;
  for (int round = 0; round < kRounds; ++round) {
    // A third of the actors change 3D each round: none; none and at once a fresh tree (made in
    // the memory the old one just gave back, its root at the old root's address); a fresh tree.
    for (int i = round % 3; i < kActors; i += 3) {
      RE::Actor* actor = actors[static_cast<size_t>(i)].get();
      const int mode = (round / 3 + i) % 3;
      if (mode < 2) small.world.Set3D(actor, nullptr);
      if (mode > 0) {
        ASSERT_TRUE(small.world.Load3D(actor));
      }
    }
    small.world.RunFrame(1.f / 60.f);
    for (const RE::NiPointer<RE::Actor>& actor : actors) {
      const RE::NiPointer<RE::NiAVObject> root = actor->Get3D();
      if (!root) continue;
      const RE::NiAVObject* head = root->GetObjectByName("Head");
      ASSERT_NE(head, nullptr);
      if (!(head->local.translate[2] >= kHeadLow - 0.01f)) ++wrongHeads;
    }
  }
  EXPECT_EQ(wrongHeads, 0) << "heads left at rest: the idle wrote somewhere else";
}

}  // namespace
