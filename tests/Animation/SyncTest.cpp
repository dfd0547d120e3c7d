#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Animation/Graph.h"
#include "Animation/OzzAnimation.h"
#include "Animation/Sequencer.h"
#include "Animation/SyncInstance.h"
#include "Platform/Tasks.h"
#include "Platform/World.h"
#include "Rig/AnimationBuilder.h"
#include "Settings/Skeletons.h"
#include "support/AllocationCounter.h"

namespace {

using Animation::Graph;
using Animation::Sequencer;
using Animation::SyncInstance;

constexpr std::string_view kModelPath = "Meshes/SyncTestRace.nif";
constexpr std::uint32_t kRaceID = 0x7500, kCellA = 0x7501, kCellB = 0x7502;

// A one-joint clip of `seconds`, for the one-joint default skeleton the test race gets.
std::unique_ptr<Animation::Generator> Clip(float seconds) {
  Rig::RawAnimation raw;
  raw.duration = seconds;
  raw.tracks.resize(1);
  raw.tracks[0].translations = {{0.f, {0, 0, 0}}, {seconds, {0, 1, 0}}};
  auto clip = std::make_shared<Animation::OzzAnimation>();
  clip->animation = Rig::AnimationBuilder::Build(raw);
  return clip->CreateGenerator();
}

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = std::make_unique<Game::World>();
    RE::NiPointer<RE::NiNode> root(new RE::NiNode("Root"));
    ASSERT_TRUE(world_->Models().Register(kModelPath, root));
    ASSERT_NE(world_->AddRace(kRaceID, "SyncTestRace", kModelPath), nullptr);
    cellA_ = world_->AddCell(kCellA, "SyncCellA", "Sync cell A");
    cellB_ = world_->AddCell(kCellB, "SyncCellB", "Sync cell B");
    Settings::BuildDefaultSkeleton();
  }
  void TearDown() override {
    graphs_.clear();
    world_.reset();
  }

  // A graph for a new actor in `cell`, playing a clip of `clipSeconds` (none for 0).
  Graph* Add(RE::TESObjectCELL* cell, float clipSeconds, RE::NiPoint3 position) {
    Game::ActorDesc desc;
    desc.formID = nextFormID_++;
    desc.race = RE::TESForm::LookupByID<RE::TESRace>(kRaceID);
    desc.cell = cell;
    desc.position = position;
    desc.angle = {0.f, 0.f, position.x * 0.01f};
    desc.load3D = true;
    actors_.push_back(world_->SpawnActor(desc));
    graphs_.push_back(Graph::Create(actors_.back().get()));
    Graph* graph = graphs_.back().get();
    if (clipSeconds > 0.f) graph->StartTransition(Clip(clipSeconds), 0.f);
    return graph;
  }
  static void Frame(Graph* graph, float dt) {
    std::lock_guard lock(graph->mutex);
    graph->Update(dt, true);
  }
  // Owner o (1 s clip at speed 2) and follower f (2 s clip), both in cell A.
  void MakePair() {
    o_ = Add(cellA_, 1.f, {100, 0, 0});
    f_ = Add(cellA_, 2.f, {300, 0, 0});
    ASSERT_TRUE(o_->generator->SetSpeed(2.f));
    o_->SyncWithSelfAsOwner();
    f_->SyncTo(o_->syncInstance);
  }

  std::unique_ptr<Game::World> world_;
  RE::TESObjectCELL* cellA_ = nullptr;
  RE::TESObjectCELL* cellB_ = nullptr;
  std::vector<RE::NiPointer<RE::Actor>> actors_;
  std::vector<std::shared_ptr<Graph>> graphs_;
  std::uint32_t nextFormID_ = 0x9500;
  Graph* o_ = nullptr;
  Graph* f_ = nullptr;
};

TEST_F(SyncTest, MembersJoinOnceInOrderAndTheOwnerLeavingLeavesNoOwner) {
  Graph* a = Add(cellA_, 0.f, {});
  Graph* b = Add(cellA_, 0.f, {});
  Graph* c = Add(cellA_, 0.f, {});
  SyncInstance group;
  group.AddGraph(a, false);
  group.AddGraph(b, true);
  group.AddGraph(a, false);
  group.AddGraph(c, false);
  ASSERT_EQ(group.members.size(), 3u);
  EXPECT_EQ(group.members[0].first, a);
  EXPECT_EQ(group.members[1].first, b);
  EXPECT_EQ(group.members[2].first, c);
  EXPECT_EQ(group.owner.first, b);
  EXPECT_EQ(group.owner.second.lock().get(), b);
  group.RemoveGraph(a);  // a follower: the owner stays
  EXPECT_EQ(group.owner.first, b);
  group.RemoveGraph(b);
  EXPECT_EQ(group.owner.first, nullptr);
  EXPECT_TRUE(group.owner.second.expired());
  ASSERT_EQ(group.members.size(), 1u);
  EXPECT_EQ(group.members[0].first, c);
  EXPECT_FALSE(group.SyncGraph(c, [](Graph*, bool) { ADD_FAILURE() << "no owner, no step"; }));
}

TEST_F(SyncTest, TheSecondAppearanceOfAnyMemberStartsTheNextCycle) {
  Graph* o = Add(cellA_, 0.f, {});
  Graph* f1 = Add(cellA_, 0.f, {});
  Graph* f2 = Add(cellA_, 0.f, {});
  SyncInstance group;
  group.AddGraph(o, true);
  group.AddGraph(f1, false);
  group.AddGraph(f2, false);
  // Three frames in different update orders; a follower sees ownerUpdated true only when the
  // owner already ran in the same frame.
  const std::vector<std::pair<Graph*, int>> calls = {
      {o, -1}, {f1, 1}, {f2, 1},  // frame 1: owner first
      {f1, 0}, {o, -1}, {f2, 1},  // frame 2: f1 appears again, so the owner's run is stale
      {f2, 0}, {f1, 0},           // frame 3, the owner not yet run
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    const auto& [graph, expected] = calls[i];
    int seen = -1;
    Graph* ownerSeen = nullptr;
    EXPECT_TRUE(group.SyncGraph(graph, [&](Graph* owner, bool ownerUpdated) {
      ownerSeen = owner;
      seen = ownerUpdated ? 1 : 0;
    }));
    EXPECT_EQ(seen, expected) << "call " << i;
    if (expected >= 0) {
      EXPECT_EQ(ownerSeen, o) << "call " << i;
    }
  }
}

TEST_F(SyncTest, AFollowerTakesTheOwnersTimeAndPredictsItBeforeTheOwnerRuns) {
  // Owner: 1 s clip at speed 2 advances by 0.2 of its clip per 0.1 s frame. The follower's 2 s clip
  // takes the owner's ratio plus ownerDelta (0.1 s × 2 = 0.2 s) scaled to its own length (× 0.5)
  // when it runs first, the owner's final ratio when it runs after.
  struct Case {
    bool followerFirst;
    float expected[3];  // follower's localTime after each frame
  };
  const Case cases[] = {
      {true, {0.0f + 0.1f, 0.2f + 0.1f, 0.4f + 0.1f}},
      {false, {0.2f, 0.4f, 0.6f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.followerFirst);
    MakePair();
    for (int frame = 0; frame < 3; ++frame) {
      if (c.followerFirst) {
        Frame(f_, 0.1f);
        Frame(o_, 0.1f);
      } else {
        Frame(o_, 0.1f);
        Frame(f_, 0.1f);
      }
      EXPECT_NEAR(o_->generator->localTime, 0.2f * float(frame + 1), 1e-6f);
      EXPECT_NEAR(f_->generator->localTime, c.expected[frame], 1e-6f) << "frame " << frame;
    }
  }
}

TEST_F(SyncTest, PositionsAreCopiedOnlyWithinTheOwnersCell) {
  for (const bool sameCell : {true, false}) {
    SCOPED_TRACE(sameCell);
    o_ = Add(cellA_, 1.f, {100, 10, 1});
    f_ = Add(sameCell ? cellA_ : cellB_, 1.f, {300, 30, 3});
    o_->SyncWithSelfAsOwner();
    f_->SyncTo(o_->syncInstance);
    const RE::NiPoint3 ownRotation = f_->lockedRotation, ownPosition = f_->lockedPosition;
    Frame(o_, 0.25f);
    Frame(f_, 0.25f);
    EXPECT_NEAR(f_->generator->localTime, 0.25f, 1e-6f);  // time is synced either way
    const RE::NiPoint3 wantPosition = sameCell ? RE::NiPoint3{100, 10, 1} : ownPosition;
    const RE::NiPoint3 wantRotation = sameCell ? o_->lockedRotation : ownRotation;
    EXPECT_EQ(f_->lockedPosition, wantPosition);
    EXPECT_EQ(f_->lockedRotation, wantRotation);
    EXPECT_EQ(f_->actor->GetPosition(), wantPosition);  // the lock moved the actor there
  }
}

TEST_F(SyncTest, PhasesAreSyncedBeforeTimesAndNothingWhileAPhaseFileLoads) {
  struct Case {
    const char* name;
    size_t ownerPhase, followerPhase;
    bool ownerWaits, followerWaits;
    size_t followerPhaseAfter;
    bool timeSynced;
  };
  const Case cases[] = {
      {"same phase", 1, 1, false, false, 1, true},
      {"owner ahead", 1, 0, false, false, 1, false},
      {"owner's file loading", 1, 0, true, false, 0, false},
      {"follower's file loading", 1, 1, false, true, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakePair();
    const auto attach = [](Graph* graph, size_t phase, bool waits) {
      std::vector<Sequencer::PhaseData> phases(2);
      phases[0].file = Animation::FileID("sync/zero.glb", "");
      phases[1].file = Animation::FileID("sync/one.glb", "");
      graph->sequencer = Animation::MakeOwned<Sequencer>(std::move(phases));
      graph->sequencer->graph = graph;
      graph->sequencer->current = phase;
      graph->sequencer->loopsRemaining = -1;
      graph->sequencer->SetFlag(Sequencer::WaitingForPhaseFile, waits);
    };
    attach(o_, c.ownerPhase, c.ownerWaits);
    attach(f_, c.followerPhase, c.followerWaits);
    Frame(o_, 0.1f);
    Frame(f_, 0.1f);
    EXPECT_EQ(f_->sequencer->CurrentPhase(), c.followerPhaseAfter);
    // Unsynced, the follower's 2 s clip advanced on its own: 0.1 s = 0.05 of it.
    EXPECT_NEAR(f_->generator->localTime, c.timeSynced ? 0.2f : 0.05f, 1e-6f);
    if (c.followerPhaseAfter != c.followerPhase) {
      EXPECT_TRUE(f_->sequencer->HasFlag(Sequencer::WaitingForPhaseFile));  // SetPhase requested it
    }
    for (Graph* g : {o_, f_}) {
      g->sequencer->OnGraphUnloaded();  // withdraws what SetPhase requested
      g->sequencer.reset();
    }
  }
  Host::RunMainThreadTasks();
}

TEST_F(SyncTest, APausedOwnerHasNoTimeToShareAndItsFollowerCountsOnlyItsOwnLoops) {
  // The owner holds the last frame of its clip, paused (its sequence ended and it blends back to
  // the game, say). Its time plus a prediction lies past the end: taken each frame, the follower's
  // next advance wrapped every frame, and a sequence on it ran through a loop per frame.
  for (const bool followerFirst : {true, false}) {
    SCOPED_TRACE(followerFirst);
    MakePair();
    o_->generator->localTime = 0.99999988f;
    o_->generator->paused = true;
    int wraps = 0;
    for (int frame = 0; frame < 20; ++frame) {  // two seconds: one loop of the follower's 2 s clip
      if (followerFirst) Frame(f_, 0.1f);
      Frame(o_, 0.1f);
      if (!followerFirst) Frame(f_, 0.1f);
      wraps += f_->generator->looped ? 1 : 0;
    }
    EXPECT_EQ(wraps, 1);
    EXPECT_EQ(o_->generator->localTime, 0.99999988f);
    // Unpaused, the owner's time is shared again.
    o_->generator->paused = false;
    Frame(o_, 0.1f);
    Frame(f_, 0.1f);
    EXPECT_NEAR(f_->generator->localTime, o_->generator->localTime, 1e-6f);
  }
}

TEST_F(SyncTest, FollowersOfAGoneOwnerLeaveAndPlayOnUnsynced) {
  struct Case {
    const char* name;
    bool destroyOwner;  // else the owner leaves as when listed again after its followers
  };
  for (const Case c : {Case{"destroyed", true}, Case{"listed again", false}}) {
    SCOPED_TRACE(c.name);
    MakePair();
    Graph* f2 = Add(cellA_, 2.f, {500, 0, 0});
    f2->SyncTo(*o_);
    const std::weak_ptr<SyncInstance> group = o_->syncInstance;
    Frame(o_, 0.1f);
    Frame(f_, 0.1f);
    Frame(f2, 0.1f);
    ASSERT_NEAR(f_->generator->localTime, 0.2f, 1e-6f);
    if (c.destroyOwner) {
      graphs_.erase(graphs_.begin() + (graphs_.size() - 3));  // o_, the last reference
    } else {
      o_->SyncTo(*o_);
      EXPECT_EQ(o_->syncInstance, nullptr);
    }
    ASSERT_FALSE(group.expired());
    EXPECT_EQ(group.lock()->owner.first, nullptr);
    Frame(f_, 0.1f);
    EXPECT_EQ(f_->syncInstance, nullptr);
    EXPECT_NEAR(f_->generator->localTime, 0.25f, 1e-6f);  // its own 0.05 added, nothing copied
    EXPECT_FALSE(group.expired());                         // f2 still holds it
    Frame(f2, 0.1f);
    EXPECT_TRUE(group.expired());
  }
}

TEST_F(SyncTest, AFollowerBecomingOwnerTakesOverItsGroup) {
  MakePair();
  const std::shared_ptr<SyncInstance> group = o_->syncInstance;
  f_->SyncWithSelfAsOwner();
  EXPECT_EQ(f_->syncInstance, group);
  EXPECT_EQ(group->owner.first, f_);
  EXPECT_EQ(group->members.size(), 2u);
  // The old owner now follows: its 1 s clip takes the 2 s clip's ratio.
  Frame(f_, 0.5f);
  Frame(o_, 0.5f);
  EXPECT_NEAR(o_->generator->localTime, 0.25f, 1e-6f);
  // Synced again elsewhere, a graph first leaves its old group.
  Graph* other = Add(cellA_, 1.f, {});
  other->SyncWithSelfAsOwner();
  o_->SyncTo(*other);
  EXPECT_EQ(group->members.size(), 1u);
  EXPECT_EQ(other->syncInstance->members.size(), 2u);
}

TEST_F(SyncTest, SyncedFramesAllocateNothing) {
  MakePair();
  for (int i = 0; i < 3; ++i) {
    Frame(f_, 0.1f);
    Frame(o_, 0.1f);
  }
  const test::AllocationScope scope;
  for (int i = 0; i < 10; ++i) {
    Frame(f_, 0.1f);
    Frame(o_, 0.1f);
  }
  EXPECT_EQ(scope.Count(), 0u);
}

}  // namespace
