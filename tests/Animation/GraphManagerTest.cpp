/*
 * Drives the graph manager through its public calls and then inspects the graphs it holds, found
 * again with GetGraph or VisitGraph. The manager is a singleton, so its graphs would outlive a
 * test; the fixture resets it before and after each one. Graphs are counted in two groups, loaded
 * and unloaded, and an actor with or without 3D decides where a new graph starts. Work queued for
 * the main thread happens only when a test calls RunMainThreadTasks, so tests can look at the
 * state before and after it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "Animation/FileManager.h"
#include "Animation/GraphManager.h"
#include "Animation/OzzAnimation.h"
#include "Animation/Sequencer.h"
#include "Animation/SyncInstance.h"
#include "Hooks/Probe.h"
#include "Platform/SmallWorld.h"
#include "Platform/Tasks.h"
#include "Rig/AnimationBuilder.h"
#include "Settings/Skeletons.h"
#include "support/AllocationCounter.h"

namespace {

using Animation::Graph;
using Animation::GraphManager;

// Supplies two actors with 3D and one without. None has a graph after SetUp, not even withGraph_;
// a test gives it one by calling an operation that creates graphs.
class GraphManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings::BuildDefaultSkeleton();
    // Graphs left by an earlier test would upset the counts, which are compared as exact numbers.
    manager().Reset();
    withGraph_ = w_.Spawn(0x10);
    bare_ = w_.Spawn(0x11);
    no3D_ = w_.Spawn(0x12, false, false);
    ASSERT_TRUE(withGraph_ && bare_ && no3D_);
    ASSERT_TRUE(withGraph_->Get3D() && !no3D_->Get3D());
  }
  void TearDown() override {
    manager().Reset();
    // Tasks still queued are run here, while the world and the actors exist, so that they do not
    // reach the next test.
    Host::RunMainThreadTasks();
  }
  static GraphManager& manager() { return GraphManager::GetSingleton(); }
  // The pair is loaded graphs first, unloaded graphs second.
  static std::pair<size_t, size_t> counts() { return manager().CountGraphs(); }
  static std::vector<Animation::Sequencer::PhaseData> OnePhase() {
    return {{Animation::FileID("seq/a.glb", ""), 0, 0.f}};
  }

  // Members are destroyed in reverse order, so the actor references below are released before the
  // world.
  test::SmallWorld w_;
  RE::NiPointer<RE::Actor> withGraph_, bare_, no3D_;
};

TEST_F(GraphManagerTest, WithoutAnActorOrAGraphEveryOperationGivesItsFailureValueAndCreatesNothing) {
  // The counters are shared with the probe generators, so they can still be read after a generator
  // is gone.
  auto probe = std::make_shared<test::ProbeCounts>();
  // Bystanders: two graphs in one sync group, the first controlling its position. The operations
  // that return nothing show their failure by leaving these as they are.
  auto partner = w_.Spawn(0x13);
  // Syncing creates a graph for both actors, which gives the baseline of two that each failing
  // call must leave unchanged.
  manager().SyncGraphs({withGraph_.get(), partner.get()});
  const auto baseline = counts();
  ASSERT_EQ(baseline.first + baseline.second, 2u);
  // Reads the state of both graphs afresh at each call. The flag is taken from the first actor
  // only, synced stays true only if both graphs have a sync instance, and sequenced becomes true
  // if either has a sequencer.
  const auto bystanders = [&] {
    struct State {
      bool controls = false, synced = true, sequenced = false;
    } state;
    for (RE::Actor* actor : {withGraph_.get(), partner.get()}) {
      EXPECT_TRUE(manager().VisitGraph(
          actor,
          [&](Graph* graph) {
            if (actor == withGraph_.get()) state.controls = graph->HasFlag(Graph::ControlsPosition);
            state.synced = state.synced && graph->syncInstance != nullptr;
            state.sequenced = state.sequenced || graph->sequencer != nullptr;
            return true;
          },
          false));
    }
    return state;
  };
  // The cases below prove failure by finding this state unchanged, so it must hold before the
  // first of them; otherwise a check could fail or pass for the wrong reason.
  ASSERT_TRUE(bystanders().controls && bystanders().synced && !bystanders().sequenced);
  struct Case {
    const char* name;
    // Returns true when the operation gave its failure value, or, if it returns nothing, when the
    // bystanders kept their state.
    std::function<bool(RE::Actor*)> failsAsDocumented;
    bool createsForAnActor;  // only checked for the null actor: those that create must not for null
  };
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"LoadAndStartAnimation", [](RE::Actor* a) { return !manager().LoadAndStartAnimation(a, "x.glb", "", 0.f); },
       true},
      {"AttachGenerator", [&](RE::Actor* a) { return !manager().AttachGenerator(a, test::Probe(probe), 0.f); }, true},
      {"StartSequence",
       [&](RE::Actor* a) {
         manager().StartSequence(a, OnePhase());
         return !bystanders().sequenced;
       },
       true},
      {"DetachGenerator", [](RE::Actor* a) { return !manager().DetachGenerator(a, 1.f); }, false},
      {"AdvanceSequence", [](RE::Actor* a) { return !manager().AdvanceSequence(a, true); }, false},
      {"SetSequencePhase", [](RE::Actor* a) { return !manager().SetSequencePhase(a, 0); }, false},
      {"GetSequencePhase",
       [](RE::Actor* a) {
         const size_t phase = manager().GetSequencePhase(a);
         // The failure value is pinned in both readings: the largest size_t, and the -1 it becomes
         // as a signed number of the same width.
         return phase == std::numeric_limits<size_t>::max() && static_cast<long long>(phase) == -1;
       },
       false},
      {"SetAnimationSpeed", [](RE::Actor* a) { return !manager().SetAnimationSpeed(a, 2.f); }, false},
      {"SetAnimationSpeed NaN", [&](RE::Actor* a) { return !manager().SetAnimationSpeed(a, kNaN); }, false},
      {"GetAnimationSpeed", [](RE::Actor* a) { return manager().GetAnimationSpeed(a) == 0.f; }, false},
      {"SetGraphControlsPosition",
       [&](RE::Actor* a) {
         manager().SetGraphControlsPosition(a, false);
         return bystanders().controls;
       },
       false},
      {"StopSyncing",
       [&](RE::Actor* a) {
         manager().StopSyncing(a);
         return bystanders().synced;
       },
       false},
      {"SetProceduralVariable", [](RE::Actor* a) { return !manager().SetProceduralVariable(a, "v", 1.f); }, false},
      {"GetProceduralVariable", [](RE::Actor* a) { return manager().GetProceduralVariable(a, "v") == 0.f; }, false},
      {"VisitGraph",
       [](RE::Actor* a) {
         // Two things must hold: the call returns false, and the visitor was not run. A false
         // result alone could also come from a visitor that ran.
         bool ran = false;
         const bool result = manager().VisitGraph(
             a,
             [&ran](Graph*) {
               ran = true;
               return true;
             },
             false);
         return !result && !ran;
       },
       false},
      {"EraseGraph", [](RE::Actor* a) { return !manager().EraseGraph(a); }, false},
      {"GetGraph", [](RE::Actor* a) { return manager().GetGraph(a, false) == nullptr; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.failsAsDocumented(nullptr));
    EXPECT_EQ(counts(), baseline);
    // With a real actor these operations would create a graph and change the counts, so they stop
    // after the null check. The next test covers them with actors.
    if (c.createsForAnActor) continue;
    EXPECT_TRUE(c.failsAsDocumented(bare_.get()));
    EXPECT_EQ(counts(), baseline);
  }
  // The generator handed over for a null actor is destroyed, never attached.
  EXPECT_EQ(probe->destroyed, 1);
}

// Each case runs for one actor with 3D and one without, so a creating operation must give one
// graph on each side, and the others none.
TEST_F(GraphManagerTest, CreatingOperationsFileTheNewGraphByIts3D) {
  struct Case {
    const char* name;
    std::function<void(RE::Actor*)> run;
    bool creates;
  };
  auto probe = std::make_shared<test::ProbeCounts>();
  const Case cases[] = {
      {"LoadAndStartAnimation", [](RE::Actor* a) { manager().LoadAndStartAnimation(a, "Walk.GLB", "", 0.f); }, true},
      {"AttachGenerator", [&](RE::Actor* a) { manager().AttachGenerator(a, test::Probe(probe), 0.f); }, true},
      {"StartSequence", [](RE::Actor* a) { manager().StartSequence(a, OnePhase()); }, true},
      {"StartSequence empty", [](RE::Actor* a) { manager().StartSequence(a, {}); }, false},
      {"SyncGraphs alone", [](RE::Actor* a) { manager().SyncGraphs({a}); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from no graphs; otherwise a case that creates nothing would find those of
    // the case before it.
    manager().Reset();
    c.run(withGraph_.get());
    c.run(no3D_.get());
    // A creating case expects the pair (1, 1), one that creates nothing (0, 0).
    const size_t n = c.creates ? 1 : 0;
    EXPECT_EQ(counts(), std::make_pair(n, n));
    const auto loaded = manager().GetGraph(withGraph_.get(), false);
    const auto unloaded = manager().GetGraph(no3D_.get(), false);
    ASSERT_EQ(loaded != nullptr, c.creates);
    ASSERT_EQ(unloaded != nullptr, c.creates);
    if (!c.creates) continue;
    EXPECT_FALSE(loaded->HasFlag(Graph::NoActor3D));
    EXPECT_TRUE(unloaded->HasFlag(Graph::NoActor3D));
    // The same graph is found again, never a second one.
    EXPECT_EQ(manager().GetGraph(withGraph_.get(), true), loaded);
  }
  // The file identity reaches the graph lower-cased.
  manager().Reset();
  manager().LoadAndStartAnimation(no3D_.get(), "Dir/Walk.GLB", "Idle", 0.f);
  const auto graph = manager().GetGraph(no3D_.get(), false);
  ASSERT_TRUE(graph && graph->savedAnimation);
  EXPECT_EQ(*graph->savedAnimation, Animation::FileID("dir/walk.glb", "idle"));
  // Compares the stored text directly, so the lower-casing is proved whatever the equality of
  // FileID takes into account.
  EXPECT_EQ(graph->savedAnimation->file, "dir/walk.glb");
}

// The steps build on each other: one graph goes from a pending load to a generator, then to a
// sequence, and back to a generator. Changing their order changes what the later checks expect.
TEST_F(GraphManagerTest, OperationsReachTheGraphUnderItsLock) {
  auto probe = std::make_shared<test::ProbeCounts>();
  // Before any generator: refused, and the later generator still starts at speed 1.
  manager().LoadAndStartAnimation(withGraph_.get(), "later.glb", "", 0.f);
  EXPECT_FALSE(manager().SetAnimationSpeed(withGraph_.get(), 3.f));
  ASSERT_TRUE(manager().AttachGenerator(withGraph_.get(), test::Probe(probe), 0.f));
  EXPECT_EQ(manager().GetAnimationSpeed(withGraph_.get()), 1.f);
  EXPECT_TRUE(manager().SetAnimationSpeed(withGraph_.get(), 2.5f));
  EXPECT_FALSE(manager().SetAnimationSpeed(withGraph_.get(), std::numeric_limits<float>::infinity()));
  // The refused infinity must leave the last accepted speed in place.
  EXPECT_EQ(manager().GetAnimationSpeed(withGraph_.get()), 2.5f);
  // A clip-like generator is not procedural.
  EXPECT_FALSE(manager().SetProceduralVariable(withGraph_.get(), "v", 1.f));

  // The manager changes this same object, so flags set through it show up here without fetching
  // the graph again.
  const auto graph = manager().GetGraph(withGraph_.get(), false);
  ASSERT_TRUE(graph);
  EXPECT_TRUE(graph->HasFlag(Graph::ControlsPosition));
  manager().SetGraphControlsPosition(withGraph_.get(), false);
  EXPECT_FALSE(graph->HasFlag(Graph::ControlsPosition));

  // A sequence: phase 0 until told otherwise; jumping out of range is ignored but reaches it.
  EXPECT_FALSE(manager().AdvanceSequence(withGraph_.get(), false));
  manager().StartSequence(withGraph_.get(), {{Animation::FileID("s/a.glb", ""), 0, 0.f},
                                             {Animation::FileID("s/b.glb", ""), 0, 0.f}});
  EXPECT_EQ(manager().GetSequencePhase(withGraph_.get()), 0u);
  // True means that a sequence was reached, not that the jump took place: with two phases, 7 is
  // out of range and the phase stays 0.
  EXPECT_TRUE(manager().SetSequencePhase(withGraph_.get(), 7));
  EXPECT_EQ(manager().GetSequencePhase(withGraph_.get()), 0u);
  EXPECT_TRUE(manager().AdvanceSequence(withGraph_.get(), true));
  // Attaching a generator drops the sequencer.
  manager().AttachGenerator(withGraph_.get(), test::Probe(probe), 0.f);
  // The attach ended the sequence, so the query gives the no-phase value instead of the 0 it gave
  // before.
  EXPECT_EQ(manager().GetSequencePhase(withGraph_.get()), GraphManager::kNoSequencePhase);
}

TEST_F(GraphManagerTest, AGeneratorAttachedWhileAPlayLoadsIsNotReplacedByItsFile) {
  // A play still loading, then a generator attached (through the C interface, say): the later
  // request wins, as between two plays; the file that arrives afterwards must not replace it.
  Animation::FileManager& files = Animation::FileManager::GetSingleton();
  // The stub ignores the path and yields a valid one-second clip, so the load really succeeds. A
  // load that failed would have nothing to put in the generator's place, and the test would prove
  // little.
  files.SetLoaders([](const std::filesystem::path&, const Animation::AnimID&) -> std::unique_ptr<Animation::IAnimationFile> {
    Rig::RawAnimation raw;
    raw.duration = 1.f;
    raw.tracks.resize(1);
    raw.tracks[0].translations = {{0.f, {0, 0, 0}}, {1.f, {0, 1, 0}}};
    auto clip = std::make_unique<Animation::OzzAnimation>();
    clip->animation = Rig::AnimationBuilder::Build(raw);
    return clip;
  }, {});
  struct Case {
    const char* name;
    bool forJoints;  // the clip export's door, checked against the skeleton's joint count
  };
  for (const Case c : {Case{"AttachGenerator", false}, Case{"AttachGeneratorForJoints", true}}) {
    SCOPED_TRACE(c.name);
    auto probe = std::make_shared<test::ProbeCounts>();
    // Must come before the attach, since the test is about a play that was requested first and
    // whose file arrives second.
    manager().LoadAndStartAnimation(withGraph_.get(), "attach/while-loading.glb", "", 0.f);
    const auto graph = manager().GetGraph(withGraph_.get(), false);
    ASSERT_TRUE(graph);
    // Taken from the graph's own skeleton, so that the joint count given to the second entry point
    // matches.
    const size_t joints = static_cast<size_t>(graph->skeleton->NumJoints());
    ASSERT_TRUE(c.forJoints ? manager().AttachGeneratorForJoints(withGraph_.get(), test::Probe(probe), 0.f, joints)
                            : manager().AttachGenerator(withGraph_.get(), test::Probe(probe), 0.f));
    // The order matters: first the file work finishes, then the main-thread tasks queued by that
    // time run. Checking earlier could pass merely because the file had not arrived.
    files.WaitUntilIdle();
    Host::RunMainThreadTasks();
    {
      // The generator is read under the graph's mutex, and the block releases it before the reset
      // below.
      std::lock_guard lock(graph->mutex);
      ASSERT_NE(graph->generator, nullptr);
      // The probe reports User, whereas a generator made from the loaded clip would report
      // LinearClip, so the type tells which one is in place.
      EXPECT_EQ(graph->generator->GetType(), Animation::GeneratorType::User);
      EXPECT_FALSE(graph->HasFlag(Graph::LoadPending));
    }
    // Has to be checked before the reset, which drops the graph and its generator with it.
    EXPECT_EQ(probe->destroyed, 0);
    manager().Reset();
    Host::RunMainThreadTasks();
  }
  // The file manager is a singleton too, so the stub is taken out again before other tests use it.
  files.SetLoaders({}, {});
}

// Covers both outcomes of a detach: without 3D the graph goes at once even though a blend time of
// 0.5 is given, and with 3D it remains in transition for the blend.
TEST_F(GraphManagerTest, DetachWithout3DRemovesTheGraphAndWith3DBlendsBack) {
  auto probe = std::make_shared<test::ProbeCounts>();
  manager().LoadAndStartAnimation(no3D_.get(), "a.glb", "", 0.f);
  ASSERT_TRUE(manager().GetGraph(no3D_.get(), false));
  EXPECT_TRUE(manager().DetachGenerator(no3D_.get(), 0.5f));
  EXPECT_EQ(manager().GetGraph(no3D_.get(), false), nullptr);

  manager().AttachGenerator(withGraph_.get(), test::Probe(probe), 0.f);
  EXPECT_TRUE(manager().DetachGenerator(withGraph_.get(), 0.5f));
  const auto graph = manager().GetGraph(withGraph_.get(), false);
  ASSERT_TRUE(graph);  // stays until its blend back ends (the per-frame hook removes it)
  EXPECT_TRUE(graph->HasFlag(Graph::InTransition));
  // The generator stays flagged during the blend, so this flag alone does not show that the actor
  // is still being animated by request.
  EXPECT_TRUE(graph->HasFlag(Graph::HasGenerator));
  EXPECT_TRUE(manager().EraseGraph(withGraph_.get()));
  // The second erase finds nothing and reports false, so the result tells whether a graph was
  // removed.
  EXPECT_FALSE(manager().EraseGraph(withGraph_.get()));
}

// Moving a graph between the tables may have to grow the table it goes to and the frame's index;
// when either growth fails the graph stays where it was, in its table and the index alike, never
// lost nor left in the index alone. Table sizes cover the growth points of both.
TEST_F(GraphManagerTest, AFailedMoveBetweenTheTablesLeavesTheGraphWhereItWas) {
  auto probe = std::make_shared<test::ProbeCounts>();
  std::vector<RE::NiPointer<RE::Actor>> others;
  // These identifiers start well above those of the fixture's actors, so no two actors share one.
  for (std::uint32_t i = 0; i < 24; ++i) others.push_back(w_.Spawn(0x100 + i));
  // SetGraphLoaded takes a key, not an actor, and the same key is used for both directions.
  const GraphManager::GraphKey key = GraphManager::KeyOf(withGraph_.get());
  for (const bool toLoaded : {true, false}) {
    // Sizes from 0 to 24 for the destination table, each with 0, 1 and 2 allocations allowed and
    // in both directions, make 150 runs.
    for (size_t filled = 0; filled <= others.size(); ++filled) {
      // Raising the limit moves the failure from the first allocation to a later one, so a move
      // that needs several is interrupted at different points.
      for (size_t allowed = 0; allowed < 3; ++allowed) {
        SCOPED_TRACE(::testing::Message() << "to loaded " << toLoaded << ", " << filled << " others, " << allowed
                                          << " allocations allowed");
        manager().Reset();
        for (size_t i = 0; i < filled; ++i) {
          manager().AttachGenerator(others[i].get(), test::Probe(probe), 0.f);
          // The others fill the table the graph goes to.
          if (!toLoaded) manager().SetGraphLoaded(GraphManager::KeyOf(others[i].get()), false);
        }
        manager().AttachGenerator(withGraph_.get(), test::Probe(probe), 0.f);
        const auto graph = manager().GetGraph(withGraph_.get(), false);
        ASSERT_TRUE(graph);
        // Newly attached graphs of actors with 3D start as loaded. To test a move to loaded, the
        // graph is first put on the other side, with allocations still working.
        if (toLoaded) manager().SetGraphLoaded(key, false);
        // With 5 others, a move to loaded starts from (5, 1) and should end at (6, 0); a move to
        // unloaded starts from (1, 5) and should end at (0, 6).
        const auto before = counts();
        bool moved = false;
        try {
          // The scope ends with the try block, whether or not the move throws, so the checks that
          // follow can allocate again.
          test::FailingAllocationScope fail(allowed);
          manager().SetGraphLoaded(key, toLoaded);
          // Reached only if nothing was thrown. A move that needs fewer allocations than allowed
          // succeeds, so both outcomes occur legitimately and are judged separately.
          moved = true;
        } catch (const std::bad_alloc&) {
        }
        // Holds after success and failure alike: the lookup must give the very same graph, not a
        // replacement.
        EXPECT_EQ(manager().GetGraph(withGraph_.get(), false), graph);
        const auto after = counts();
        if (!moved) {
          EXPECT_EQ(after, before);
        } else if (toLoaded) {
          EXPECT_EQ(after, std::make_pair(filled + 1, size_t{0}));
        } else {
          EXPECT_EQ(after, std::make_pair(size_t{0}, filled + 1));
        }
        // The graph can still go either way, and out (the index agrees with the tables).
        manager().SetGraphLoaded(key, true);
        manager().SetGraphLoaded(key, false);
        manager().SetGraphLoaded(key, true);
        EXPECT_TRUE(manager().EraseGraph(withGraph_.get()));
        EXPECT_EQ(manager().GetGraph(withGraph_.get(), false), nullptr);
      }
    }
  }
}

TEST_F(GraphManagerTest, ResetReleasesEveryGraphAndListingHoldsTheActors) {
  auto probe = std::make_shared<test::ProbeCounts>();
  manager().AttachGenerator(withGraph_.get(), test::Probe(probe), 0.f);
  manager().LoadAndStartAnimation(no3D_.get(), "a.glb", "", 0.f);

  // Starts with a dummy entry, so a size of two also shows that old contents are not kept.
  GraphManager::GraphListing listing{{nullptr, {}}};  // cleared first
  manager().GetAllGraphs(listing);
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(listing[0].first.get(), withGraph_.get());  // loaded graphs first
  EXPECT_EQ(listing[1].first.get(), no3D_.get());

  // The listing's references keep an actor readable after the world and its graph dropped it.
  const std::uint32_t before = no3D_->GetRefCount();
  manager().Reset();
  // The listing holds its graphs weakly: it does not keep them alive, unlike the actors beside
  // them.
  EXPECT_TRUE(listing[0].second.expired());
  EXPECT_TRUE(listing[1].second.expired());
  // Only the first graph had a probe; the second had just a requested animation.
  EXPECT_EQ(probe->destroyed, 1);
  EXPECT_EQ(counts(), std::make_pair(size_t{0}, size_t{0}));
  EXPECT_EQ(no3D_->GetRefCount(), before - 1);  // the graph's reference went, the listing's stays
  // At least the fixture's reference and the listing's must remain.
  EXPECT_GE(no3D_->GetRefCount(), 2u);
}

TEST_F(GraphManagerTest, SyncGraphsGroupsUnderTheFirstAndAFirstListedAgainLeaves) {
  manager().SyncGraphs({withGraph_.get(), bare_.get()});
  const auto owner = manager().GetGraph(withGraph_.get(), false);
  const auto follower = manager().GetGraph(bare_.get(), false);
  ASSERT_TRUE(owner && follower);
  ASSERT_TRUE(owner->syncInstance);
  EXPECT_EQ(owner->syncInstance, follower->syncInstance);
  // The owner is compared as a plain address, which identifies the graph without holding it.
  EXPECT_EQ(owner->syncInstance->owner.first, owner.get());

  manager().StopSyncing(bare_.get());
  EXPECT_EQ(follower->syncInstance, nullptr);

  manager().Reset();
  // Listing the first actor again takes it out of its own group. The second actor remains in that
  // group, which then has no owner.
  manager().SyncGraphs({withGraph_.get(), bare_.get(), withGraph_.get()});
  const auto second = manager().GetGraph(bare_.get(), false);
  const auto first = manager().GetGraph(withGraph_.get(), false);
  ASSERT_TRUE(second && first && second->syncInstance);
  EXPECT_EQ(first->syncInstance, nullptr);
  EXPECT_EQ(second->syncInstance->owner.first, nullptr);
}

// [A, B, A, C]: once A has left the group it founded, C joins no group at once (it used to join
// the ownerless group and leave it a frame later); a group C was in before, it leaves.
TEST_F(GraphManagerTest, ActorsListedAfterTheFirstAgainJoinNoGroup) {
  for (const bool inAGroupBefore : {false, true}) {
    SCOPED_TRACE(inAGroupBefore ? "C in another group before" : "C in none before");
    manager().Reset();
    std::shared_ptr<Animation::SyncInstance> before;
    if (inAGroupBefore) {
      manager().SyncGraphs({bare_.get(), no3D_.get()});
      // Holding the old group here keeps it alive after its members leave, so its member list can
      // be examined at the end.
      before = manager().GetGraph(no3D_.get(), false)->syncInstance;
      ASSERT_TRUE(before);
    }
    manager().SyncGraphs({withGraph_.get(), bare_.get(), withGraph_.get(), no3D_.get()});
    const auto a = manager().GetGraph(withGraph_.get(), false);
    const auto b = manager().GetGraph(bare_.get(), false);
    const auto c = manager().GetGraph(no3D_.get(), false);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->syncInstance, nullptr);
    ASSERT_TRUE(b->syncInstance);
    EXPECT_EQ(b->syncInstance->owner.first, nullptr);
    EXPECT_EQ(c->syncInstance, nullptr);
    if (before) {
      const std::lock_guard lock(before->mutex);
      // Empty because both left: bare_ moved into the new group, and no3D_ left without joining
      // one.
      EXPECT_TRUE(before->members.empty());
    }
  }
}

// Writes each event to a shared log as name, phase and an e if the sequence ended, so "a:0e" is
// listener a, phase 0, ended. The value it returns tells the dispatcher whether to remove it.
class Recorder final : public Util::Event::Listener<Animation::SequencePhaseChangeEvent> {
 public:
  Recorder(std::vector<std::string>& log, std::string name, bool removeAfter)
      : log_(log), name_(std::move(name)), remove_(removeAfter) {}
  // Detaches in this destructor's body, while the name and the log reference are still usable.
  ~Recorder() override { Detach(); }
  bool OnEvent(const Animation::SequencePhaseChangeEvent& event) override {
    log_.push_back(name_ + ":" + std::to_string(event.phase) + (event.ended ? "e" : ""));
    return remove_;
  }

 private:
  std::vector<std::string>& log_;
  std::string name_;
  bool remove_;
};

TEST_F(GraphManagerTest, PostedEventsAreDispatchedOnTheMainThreadAndTrueRemovesTheListener) {
  // Declared before the listeners so that it is destroyed after them, since they refer to it.
  std::vector<std::string> log;
  Recorder a(log, "a", false), b(log, "b", true), c(log, "c", false);
  manager().AddListener(&a);
  manager().AddListener(&b);
  manager().AddListener(&c);

  Animation::PostSequenceEvent({false, withGraph_, 2, {}, Animation::SequenceSession()});
  EXPECT_TRUE(log.empty());  // only posted
  Host::RunMainThreadTasks();
  // Posted only after the first event was dispatched, so b has already asked for its removal and
  // must miss this one.
  Animation::PostSequenceEvent({true, withGraph_, 0, {}, Animation::SequenceSession()});
  Host::RunMainThreadTasks();
  // Listeners are called in the order they were added, and b appears for the first event only.
  EXPECT_EQ(log, (std::vector<std::string>{"a:2", "b:2", "c:2", "a:0e", "c:0e"}));
  EXPECT_TRUE(manager().RemoveListener(&a));
  // False because returning true from OnEvent already removed b; the other two were still
  // registered.
  EXPECT_FALSE(manager().RemoveListener(&b));
  EXPECT_TRUE(manager().RemoveListener(&c));
}

}  // namespace
