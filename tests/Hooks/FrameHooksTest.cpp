#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Animation/Face.h"
#include "Animation/FileManager.h"
#include "Animation/GraphManager.h"
#include "Animation/SequenceEvents.h"
#include "Hooks/Hooks.h"
#include "Hooks/ClipWorld.h"
#include "API/UserGenerator.h"
#include "Hooks/Probe.h"
#include "Platform/SmallWorld.h"
#include "Platform/Tasks.h"
#include "support/AllocationCounter.h"

namespace {

using Animation::Graph;
using Animation::GraphManager;

GraphManager& Manager() { return GraphManager::GetSingleton(); }

class FrameHooksTest : public test::ClipWorldTest {
 protected:
  explicit FrameHooksTest(unsigned threads = 1) : ClipWorldTest(Game::WorldOptions{threads, {}}) {}
  void SetUp() override {
    ClipWorldTest::SetUp();
    Animation::Face::FaceAnimationRegistry::GetSingleton().Clear();
    ASSERT_TRUE(Hooks::InstallAll());
  }
  // Frames (tasks included) until `done` holds; false after five seconds.
  bool FramesUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      w_.world.RunFrame(1.f / 60.f);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
};

TEST_F(FrameHooksTest, InstallingPutsEveryHandlerInItsHookPointOnce) {
  const std::pair<std::uintptr_t, std::uintptr_t> points[] = {
      {Host::GetCallSiteAddress(Game::kActorUpdateID, Game::kUpdateAnimationGraphOffset),
       Host::FunctionAddress(&Hooks::OnAnimationUpdate)},
      {Host::GetVirtualSlotAddress(Game::kActorVtableID, Game::kSet3DSlot), Host::FunctionAddress(&Hooks::OnSet3D)},
      {Host::GetVirtualSlotAddress(Game::kEyeTrackingVtableID, Game::kPerspectiveSwitchSlot),
       Host::FunctionAddress(&Hooks::OnPerspectiveSwitch)},
      {Host::GetVirtualSlotAddress(Game::kScriptMachineVtableID, Game::kDropAllRunningDataSlot),
       Host::FunctionAddress(&Hooks::OnScriptReset)},
      {Host::GetCallSiteAddress(Game::kFaceUpdateBodyID, Game::kUpdateBlinkingOffset),
       Host::FunctionAddress(&Hooks::OnUpdateBlinking)},
      {Host::GetCallSiteAddress(Game::kFaceUpdateCallerID, Game::kFaceUpdateOffset),
       Host::FunctionAddress(&Hooks::OnFaceUpdate)},
  };
  for (const auto& [address, handler] : points) EXPECT_EQ(Host::ReadHookPoint(address), handler);
  // A second installation keeps the game's function as the original: a frame still runs the
  // game's own update exactly once instead of recursing.
  ASSERT_TRUE(Hooks::InstallAll());
  auto actor = w_.Spawn(0x20);
  int gameUpdates = 0;
  actor->SetIdlePoseProvider([&](RE::Actor&, RE::NiAVObject&, float) { ++gameUpdates; });
  w_.world.RunFrame(1.f / 60.f);
  EXPECT_EQ(gameUpdates, 1);

}

TEST_F(FrameHooksTest, TheGameComputesOnlyPosesTheGraphUsesAndItsSkipFlagStillAdvancesTime) {
  auto animated = w_.Spawn(0x20), plain = w_.Spawn(0x21);
  int animatedGame = 0, plainGame = 0;
  animated->SetIdlePoseProvider([&](RE::Actor&, RE::NiAVObject&, float) { ++animatedGame; });
  plain->SetIdlePoseProvider([&](RE::Actor&, RE::NiAVObject&, float) { ++plainGame; });
  auto counts = std::make_shared<test::ProbeCounts>();
  ASSERT_TRUE(Manager().AttachGenerator(animated.get(), test::Probe(counts, false), 0.f));

  // Frame 1 blends in from the game's pose (needed); afterwards the generator needs none.
  w_.world.RunFrame(0.1f);
  w_.world.RunFrame(0.1f);
  w_.world.RunFrame(0.1f);
  EXPECT_EQ(animatedGame, 1);
  EXPECT_EQ(plainGame, 3);
  EXPECT_EQ(counts->advances, 3);
  EXPECT_EQ(counts->generates, 3);

  // The game skips the actor itself: time goes on, no new pose is generated.
  animated->SetGameSkipsPose(true);
  w_.world.RunFrame(0.1f);
  EXPECT_EQ(counts->advances, 4);
  EXPECT_EQ(counts->generates, 3);
  const auto graph = Manager().GetGraph(animated.get(), false);
  ASSERT_TRUE(graph);
  EXPECT_NEAR(graph->generator->localTime, 0.4f, 1e-6f);
}

TEST_F(FrameHooksTest, TheUpdateHandlerAllocatesNothingWithOrWithoutAGraph) {
  auto animated = w_.Spawn(0x20), plain = w_.Spawn(0x21);
  auto counts = std::make_shared<test::ProbeCounts>();
  Manager().AttachGenerator(animated.get(), test::Probe(counts, true), 0.f);
  w_.world.RunFrame(0.1f);
  w_.world.RunFrame(0.1f);
  for (RE::Actor* actor : {animated.get(), plain.get()}) {
    RE::BSAnimationUpdateData data;
    data.deltaTime = 0.1f;
    const test::AllocationScope scope;
    Hooks::OnAnimationUpdate(actor->AsGraphHolder(), &data, nullptr);
    EXPECT_EQ(scope.Count(), 0u);
  }
  EXPECT_EQ(counts->generates, 3);

  // Nor in the call where the graph falls idle and leaves the tables and the frame's index.
  ASSERT_TRUE(Manager().DetachGenerator(animated.get(), 0.f));
  RE::BSAnimationUpdateData data;
  data.deltaTime = 0.1f;
  {
    const test::AllocationScope scope;
    Hooks::OnAnimationUpdate(animated->AsGraphHolder(), &data, nullptr);
    EXPECT_EQ(scope.Count(), 0u);
  }
  EXPECT_EQ(Manager().GetGraph(animated.get(), false), nullptr);
  EXPECT_EQ(counts->destroyed, 1);
}

TEST_F(FrameHooksTest, AGraphIsErasedInTheFrameItFallsIdle) {
  auto actor = w_.Spawn(0x20);
  auto counts = std::make_shared<test::ProbeCounts>();
  Manager().AttachGenerator(actor.get(), test::Probe(counts), 0.f);
  w_.world.RunFrame(0.1f);
  ASSERT_TRUE(Manager().DetachGenerator(actor.get(), 0.25f));
  w_.world.RunFrame(0.1f);
  w_.world.RunFrame(0.1f);
  EXPECT_NE(Manager().GetGraph(actor.get(), false), nullptr);  // 0.2 s of a 0.25 s blend back
  w_.world.RunFrame(0.1f);
  EXPECT_EQ(Manager().GetGraph(actor.get(), false), nullptr);
  EXPECT_EQ(counts->destroyed, 1);
  EXPECT_EQ(counts->advances, 4);
}

// A failure inside the graph's update ends at the hook: the game's frame goes on, the graph's
// lock is released (an outside operation still reaches it), and the next frames update again.
TEST_F(FrameHooksTest, AFailureInsideTheUpdateEndsAtTheHook) {
  auto actor = w_.Spawn(0x20);
  auto counts = std::make_shared<test::ProbeCounts>();
  auto probe = test::Probe(counts);
  int failures = 1;
  probe->onGenerate = [&failures] {
    if (failures-- > 0) throw std::runtime_error("a generator failed");
  };
  Manager().AttachGenerator(actor.get(), std::move(probe), 0.f);
  EXPECT_NO_THROW(w_.world.RunFrame(0.1f));
  EXPECT_EQ(counts->generates, 1);
  EXPECT_TRUE(Manager().SetAnimationSpeed(actor.get(), 2.f));
  w_.world.RunFrame(0.1f);
  EXPECT_EQ(counts->generates, 2);
  EXPECT_EQ(counts->advances, 2);
}

// Two actors updated at once: A's graph falls idle while B is inside the game's update (holding
// the table lock shared), so A's erase must wait; meanwhile a script thread gives A a new
// generator. The erase, re-checked under the exclusive lock, must keep A's graph.
class IdleRaceTest : public FrameHooksTest {
 protected:
  IdleRaceTest() : FrameHooksTest(2) {}
};

TEST_F(IdleRaceTest, ARequestArrivingWhileAGraphFallsIdleIsKept) {
  auto a = w_.Spawn(0x20), b = w_.Spawn(0x21);
  auto countsA = std::make_shared<test::ProbeCounts>(), countsB = std::make_shared<test::ProbeCounts>(),
       late = std::make_shared<test::ProbeCounts>();
  std::mutex m;
  std::condition_variable cv;
  bool aIdle = false, bInGame = false, armed = false;
  const auto waitFor = [&](bool& flag) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return flag; });
  };
  const auto raise = [&](bool& flag) {
    std::lock_guard lock(m);
    flag = true;
    cv.notify_all();
  };

  auto probeA = test::Probe(countsA);
  probeA->onDestroy = [&] {
    if (!armed) return;
    raise(aIdle);
    waitFor(bInGame);
  };
  Manager().AttachGenerator(a.get(), std::move(probeA), 0.f);
  Manager().AttachGenerator(b.get(), test::Probe(countsB, true), 0.f);  // B keeps the game posing it
  w_.world.RunFrame(0.1f);
  ASSERT_TRUE(Manager().DetachGenerator(a.get(), 0.f));  // A falls idle in the next frame

  bool visited = false;
  b->SetIdlePoseProvider([&](RE::Actor&, RE::NiAVObject&, float) {
    if (!armed) return;
    raise(bInGame);
    if (!waitFor(aIdle)) return;
    // The script thread reaches A between its idle update and its erase.
    std::thread script([&] {
      visited = Manager().VisitGraph(
          a.get(),
          [&](Graph* graph) {
            graph->StartTransition(test::Probe(late), 0.f);
            return true;
          },
          false);
    });
    script.join();
  });
  armed = true;
  w_.world.RunFrame(0.1f);
  armed = false;

  ASSERT_TRUE(aIdle && bInGame) << "the two updates did not overlap";
  EXPECT_TRUE(visited);
  const auto graph = Manager().GetGraph(a.get(), false);
  ASSERT_NE(graph, nullptr) << "the request was lost with the idle graph";
  EXPECT_TRUE(graph->HasFlag(Graph::HasGenerator));
  w_.world.RunFrame(0.1f);
  EXPECT_EQ(late->generates, 1);
}

TEST_F(FrameHooksTest, Losing3DParksTheGraphAndItsReturnRestartsTheFile) {
  auto actor = w_.Spawn(0x20);
  ASSERT_TRUE(Manager().LoadAndStartAnimation(actor.get(), "Anims/Walk.glb", "", 0.f));
  const auto graph = Manager().GetGraph(actor.get(), false);
  ASSERT_TRUE(graph);
  ASSERT_TRUE(FramesUntil([&] { return graph->HasFlag(Graph::HasGenerator); }));

  ASSERT_TRUE(w_.world.Set3D(actor.get(), nullptr));
  EXPECT_EQ(Manager().CountGraphs(), std::make_pair(size_t{0}, size_t{1}));
  EXPECT_TRUE(graph->HasFlag(Graph::NoActor3D));
  ASSERT_TRUE(graph->savedAnimation);
  EXPECT_EQ(graph->savedAnimation->file, "anims/walk.glb");
  for (int i = 0; i < 3; ++i) w_.world.RunFrame(0.1f);  // parked: never updated, never erased
  EXPECT_EQ(Manager().GetGraph(actor.get(), false), graph);

  ASSERT_TRUE(w_.world.Load3D(actor.get()));
  EXPECT_EQ(Manager().CountGraphs(), std::make_pair(size_t{1}, size_t{0}));
  EXPECT_FALSE(graph->HasFlag(Graph::NoActor3D));
  EXPECT_TRUE(graph->HasFlag(Graph::LoadPending));
  EXPECT_TRUE(FramesUntil([&] { return graph->HasFlag(Graph::HasGenerator); }));
  EXPECT_EQ(graph->generator->GetSourceFile(), "anims/walk.glb");
}

// The sequence-ended events of one actor, as a script listening for them would count them.
class SequenceEnds final : public Util::Event::ListenerBase<Animation::SequencePhaseChangeEvent> {
 public:
  explicit SequenceEnds(const RE::Actor* who) : actor(who) { Manager().AddListener(this); }
  ~SequenceEnds() override { Manager().RemoveListener(this); }
  bool OnEvent(const Animation::SequencePhaseChangeEvent& event) override {
    if (event.ended && event.actor.get() == actor) ++count;
    return false;
  }
  const RE::Actor* actor;
  int count = 0;
};

TEST_F(FrameHooksTest, ASequenceStartedWithout3DPlaysOnceItIsSetAndEndsOnce) {
  auto actor = w_.Spawn(0x20, false, false);
  SequenceEnds ends(actor.get());
  Manager().StartSequence(actor.get(), {{Animation::FileID("seq/a.glb", ""), 0, 0.f}});
  const auto graph = Manager().GetGraph(actor.get(), false);
  ASSERT_TRUE(graph);
  for (int i = 0; i < 3; ++i) w_.world.RunFrame(0.1f);  // parked without 3D, the sequence kept
  EXPECT_NE(graph->sequencer, nullptr);

  ASSERT_TRUE(w_.world.Load3D(actor.get()));
  EXPECT_TRUE(graph->HasFlag(Graph::SequencerLoadPending));
  ASSERT_TRUE(FramesUntil([&] { return graph->HasFlag(Graph::HasGenerator); }));
  EXPECT_EQ(graph->generator->GetSourceFile(), "seq/a.glb");
  EXPECT_EQ(Manager().GetSequencePhase(actor.get()), 0u);
  // A half-second clip, then a one-second blend back: the graph goes once it is idle.
  ASSERT_TRUE(FramesUntil([&] { return Manager().GetGraph(actor.get(), false) == nullptr; }));
  Host::RunMainThreadTasks();
  EXPECT_EQ(ends.count, 1);
}

TEST_F(FrameHooksTest, PlayStopPlayBeforeTheFileLoadsStillPlays) {
  auto busy = w_.Spawn(0x20), actor = w_.Spawn(0x21);
  test::ClipGate().Close();
  Manager().LoadAndStartAnimation(busy.get(), "pspp/gate.glb", "", 0.f);
  ASSERT_TRUE(test::ClipGate().WaitEntered());
  // Queued behind the gate: stopping must withdraw it, or the second play is taken for a duplicate.
  Manager().LoadAndStartAnimation(actor.get(), "pspp/big.glb", "", 0.f);
  ASSERT_TRUE(Manager().DetachGenerator(actor.get(), 0.f));
  Manager().LoadAndStartAnimation(actor.get(), "pspp/big.glb", "", 0.f);
  const auto graph = Manager().GetGraph(actor.get(), false);
  ASSERT_TRUE(graph);
  EXPECT_TRUE(graph->HasFlag(Graph::LoadPending));
  test::ClipGate().Open();
  EXPECT_TRUE(FramesUntil([&] { return graph->HasFlag(Graph::HasGenerator); }));
}

TEST_F(FrameHooksTest, ScriptResetDropsGraphsFacesAndRegistrationsBeforeTheGameResets) {
  auto actor = w_.Spawn(0x20);
  auto counts = std::make_shared<test::ProbeCounts>();
  Manager().AttachGenerator(actor.get(), test::Probe(counts), 0.f);
  w_.world.RunFrame(0.1f);
  RE::BSFaceGenAnimationData* face = RE::GetFaceAnimationData(actor->Get3D().get());
  ASSERT_TRUE(face);
  auto& registry = Animation::Face::FaceAnimationRegistry::GetSingleton();
  ASSERT_TRUE(registry.IsAnimatedFace(face));

  static std::atomic<int> cleared{0};
  cleared = 0;
  Hooks::SetScriptEventsClear([] { ++cleared; });
  bool gameRan = false;
  w_.world.SetScriptResetCallback([&] {
    gameRan = true;
    EXPECT_EQ(Manager().CountGraphs(), std::make_pair(size_t{0}, size_t{0}));
    EXPECT_FALSE(registry.IsAnimatedFace(face));
    EXPECT_EQ(cleared, 1);
  });
  EXPECT_TRUE(w_.world.ResetScriptMachine(nullptr));
  EXPECT_TRUE(gameRan);
  EXPECT_EQ(counts->destroyed, 1);
  Hooks::SetScriptEventsClear(nullptr);
}

TEST_F(FrameHooksTest, PerspectiveSwitchMakesThePlayersGraphRedoItsEyes) {
  auto player = w_.Spawn(0x14, true);
  auto other = w_.Spawn(0x20);
  auto counts = std::make_shared<test::ProbeCounts>();
  Manager().AttachGenerator(player.get(), test::Probe(counts), 0.f);
  Manager().AttachGenerator(other.get(), test::Probe(counts), 0.f);
  w_.world.RunFrame(0.1f);
  const auto playerGraph = Manager().GetGraph(player.get(), false);
  const auto otherGraph = Manager().GetGraph(other.get(), false);
  ASSERT_TRUE(playerGraph && otherGraph);
  ASSERT_FALSE(playerGraph->HasFlag(Graph::EyeRedirectPending));
  EXPECT_TRUE(w_.world.SwitchPlayerPerspective());
  EXPECT_TRUE(playerGraph->HasFlag(Graph::EyeRedirectPending));
  EXPECT_FALSE(otherGraph->HasFlag(Graph::EyeRedirectPending));
  // No graph for the player: the switch creates none.
  Manager().Reset();
  EXPECT_TRUE(w_.world.SwitchPlayerPerspective());
  EXPECT_EQ(Manager().GetGraph(player.get(), false), nullptr);
}

TEST_F(FrameHooksTest, AnimatedActorsNeverBlinkAndTheirStubOverwritesTheFace) {
  auto animated = w_.Spawn(0x20), plain = w_.Spawn(0x21);
  auto counts = std::make_shared<test::ProbeCounts>();
  Manager().AttachGenerator(animated.get(), test::Probe(counts), 0.f);  // no face animation of its own
  RE::BSFaceGenAnimationData* animatedFace = RE::GetFaceAnimationData(animated->Get3D().get());
  RE::BSFaceGenAnimationData* plainFace = RE::GetFaceAnimationData(plain->Get3D().get());
  ASSERT_TRUE(animatedFace && plainFace);

  float plainBlinkMax = 0.f, animatedBlinkMax = 0.f;
  for (int frame = 0; frame < 100; ++frame) {  // 5 s: the game blinks once every 4 s
    w_.world.RunFrame(0.05f);
    for (int array = 0; array < 2; ++array)
      for (int entry : {25, 26}) {
        plainBlinkMax = std::max(plainBlinkMax, plainFace->weights[array][entry]);
        animatedBlinkMax = std::max(animatedBlinkMax, animatedFace->weights[array][entry]);
      }
  }
  EXPECT_GT(plainBlinkMax, 0.5f);
  EXPECT_EQ(animatedBlinkMax, 0.f);

  // A stub showing its weights replaces what the game computed for that face only.
  auto stub = std::make_shared<Animation::Face::GuardedGraphStub>();
  stub->Lock()->morphWeights[3] = 0.75f;
  Animation::Face::FaceAnimationRegistry::GetSingleton().RegisterStub(animatedFace, stub);
  w_.world.RunFrame(0.05f);
  EXPECT_EQ(animatedFace->weights[0][3], 0.75f);
  EXPECT_EQ(animatedFace->weights[1][3], 0.75f);
  EXPECT_NE(plainFace->weights[0][3], 0.75f);
}

// Parallel updates of 50 actors on 4 threads, two script threads calling the manager at random,
// 3D loss and return between frames, the file worker and the task pump, all at once. Bounded:
// each script thread makes a fixed number of calls. Afterwards nothing may be lost: the tables
// agree with the actors' 3D, and a generator attached to every actor plays in the next frame.
class StressTest : public FrameHooksTest {
 protected:
  StressTest() : FrameHooksTest(4) {}
  // Frames until the script threads are done (at least 20), one actor losing or regaining its 3D
  // after each; then every actor has 3D again.
  void FramesWith3DChanges(const std::atomic<int>& running, const std::vector<RE::NiPointer<RE::Actor>>& actors,
                           std::uint64_t seed) {
    std::mt19937_64 random(seed);
    int frames = 0;
    while (running > 0 || frames < 20) {
      w_.world.RunFrame(1.f / 60.f);
      ++frames;
      RE::Actor* actor = actors[random() % actors.size()].get();
      if (actor->Get3D())
        w_.world.Set3D(actor, nullptr);
      else
        w_.world.Load3D(actor);
      ASSERT_LT(frames, 100000) << "the script threads made no progress";
    }
  }
};

TEST_F(StressTest, ParallelFramesScriptsAnd3DChangesNeverDeadlockNorLoseWork) {
  constexpr int kActors = 50, kCallsPerThread = 4000;
  std::vector<RE::NiPointer<RE::Actor>> actors;
  for (int i = 0; i < kActors; ++i) actors.push_back(w_.Spawn(0x100 + static_cast<std::uint32_t>(i)));
  auto counts = std::make_shared<test::ProbeCounts>();
  std::atomic<int> created{0};
  std::atomic<int> running{2};

  const auto script = [&](std::uint64_t seed) {
    std::mt19937_64 random(seed);
    const auto pick = [&] { return actors[random() % kActors].get(); };
    // Fixed pairs, the even actor owning: a follower locks its owner's graph, and a group whose
    // owner changes over the frames (a follower taking a group over) reverses that order from one
    // frame to the next, which ThreadSanitizer reports though no single frame takes both orders.
    const auto pair = [&](RE::Actor* any) {
      const size_t owner = static_cast<size_t>(any->GetFormID() - 0x100) & ~size_t{1};
      return std::vector<RE::Actor*>{actors[owner].get(), actors[owner + 1].get()};
    };
    GraphManager::GraphListing listing;
    for (int call = 0; call < kCallsPerThread; ++call) {
      RE::Actor* actor = pick();
      switch (random() % 12) {
        case 0: Manager().LoadAndStartAnimation(actor, "stress/clip" + std::to_string(random() % 3) + ".glb", "", 0.1f); break;
        case 1:
          ++created;
          Manager().AttachGenerator(actor, test::Probe(counts), 0.05f);
          break;
        case 2: Manager().DetachGenerator(actor, 0.05f); break;
        case 3: Manager().SetAnimationSpeed(actor, 1.5f); break;
        case 4: Manager().GetAnimationSpeed(actor); break;
        case 5: Manager().StartSequence(actor, {{Animation::FileID("stress/a.glb", ""), 0, 0.f},
                                                {Animation::FileID("stress/b.glb", ""), 1, 0.f}}); break;
        case 6: Manager().AdvanceSequence(actor, (random() & 1) != 0); break;
        case 7: Manager().SyncGraphs(pair(actor)); break;
        case 8: Manager().StopSyncing(actor); break;
        case 9: Manager().GetAllGraphs(listing); break;
        case 10: Manager().SetGraphControlsPosition(actor, (random() & 1) != 0); break;
        default: Manager().GetSequencePhase(actor); break;
      }
      if (call % 64 == 0) std::this_thread::yield();
    }
    --running;
  };
  std::thread first(script, 1), second(script, 2);
  FramesWith3DChanges(running, actors, 3);
  first.join();
  second.join();
  for (auto& actor : actors)
    if (!actor->Get3D()) {
      ASSERT_TRUE(w_.world.Load3D(actor.get()));
    }

  // The tables agree with the actors' 3D.
  GraphManager::GraphListing listing;
  Manager().GetAllGraphs(listing);
  const auto [loaded, unloaded] = Manager().CountGraphs();
  EXPECT_EQ(unloaded, 0u);
  EXPECT_EQ(listing.size(), loaded);
  for (const auto& [ref, weak] : listing) {
    const auto graph = weak.lock();
    ASSERT_TRUE(graph && ref);
    std::lock_guard lock(graph->mutex);
    EXPECT_FALSE(graph->HasFlag(Graph::NoActor3D));
  }

  // Nothing lost: a generator attached to every actor now plays in the next frame.
  auto last = std::make_shared<test::ProbeCounts>();
  for (auto& actor : actors) ASSERT_TRUE(Manager().AttachGenerator(actor.get(), test::Probe(last), 0.f));
  w_.world.RunFrame(1.f / 60.f);
  EXPECT_EQ(last->generates, kActors);
  EXPECT_EQ(Manager().CountGraphs().first, static_cast<size_t>(kActors));
  Manager().Reset();
  Host::RunMainThreadTasks();
  // Every generator handed over was destroyed exactly once, none leaked into a lost graph.
  EXPECT_EQ(counts->destroyed, created.load());
  EXPECT_EQ(last->destroyed, kActors);
}

// Custom generators of the C interface attached, replaced and detached from two script threads
// while 20 actors update on 4 threads and lose and regain their 3D: each is told exactly once,
// on the main thread, whichever way it ended. Bounded by a fixed number of calls.
std::atomic<int> gOffMainThread{0};
std::thread::id gMainThread;
void CountDetach(void* userData, void*, float, VYRAPI_TransformArray*) {
  ++*static_cast<std::atomic<int>*>(userData);
  if (std::this_thread::get_id() != gMainThread) ++gOffMainThread;
}
void Generate(void*, void*, float, VYRAPI_TransformArray*) {}

TEST_F(StressTest, EveryCustomGeneratorIsToldOnceUnderParallelFramesAnd3DChanges) {
  constexpr int kActors = 20, kCallsPerThread = 1500;
  gMainThread = std::this_thread::get_id();
  gOffMainThread = 0;
  std::vector<RE::NiPointer<RE::Actor>> actors;
  for (int i = 0; i < kActors; ++i) actors.push_back(w_.Spawn(0x300 + static_cast<std::uint32_t>(i)));
  // One counter per generator: told[i] is generator i's user data.
  std::vector<std::atomic<int>> told(2 * kCallsPerThread);
  std::atomic<int> next{0};
  std::atomic<int> running{2};
  const auto script = [&](std::uint64_t seed) {
    std::mt19937_64 random(seed);
    for (int call = 0; call < kCallsPerThread; ++call) {
      RE::Actor* actor = actors[random() % kActors].get();
      switch (random() % 4) {
        case 0:
        case 1: {
          const int index = next++;
          Manager().AttachGenerator(
              actor, std::make_unique<VYRAPI_UserGenerator>(&told[static_cast<size_t>(index)], &Generate, &CountDetach),
              0.05f);
          break;
        }
        case 2: Manager().DetachGenerator(actor, 0.05f); break;
        default: Manager().LoadAndStartAnimation(actor, "stress/clip.glb", "", 0.05f); break;
      }
      if (call % 64 == 0) std::this_thread::yield();
    }
    --running;
  };
  std::thread first(script, 11), second(script, 12);
  FramesWith3DChanges(running, actors, 13);
  first.join();
  second.join();
  Manager().Reset();
  for (int i = 0; i < 3; ++i) w_.world.RunFrame(1.f / 60.f);
  const int created = next.load();
  ASSERT_GT(created, 0);
  int once = 0;
  for (int i = 0; i < created; ++i) once += told[static_cast<size_t>(i)].load() == 1;
  EXPECT_EQ(once, created);
  EXPECT_EQ(gOffMainThread.load(), 0);
}

}  // namespace
