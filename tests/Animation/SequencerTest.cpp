#include <gtest/gtest.h>

#include <algorithm>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Animation/FileManager.h"
#include "Animation/Graph.h"
#include "Animation/GraphManager.h"
#include "Animation/OzzAnimation.h"
#include "Animation/SequenceEvents.h"
#include "Animation/Sequencer.h"
#include "Platform/Tasks.h"
#include "Platform/World.h"
#include "Rig/AnimationBuilder.h"
#include "Settings/Skeletons.h"
#include "support/TaskPump.h"

namespace {

using Animation::AnimID;
using Animation::FileID;
using Animation::Graph;
using Animation::Sequencer;
namespace fs = std::filesystem;

constexpr std::string_view kModelPath = "Meshes/SequencerTestRace.nif";
constexpr std::uint32_t kRaceID = 0x7400, kCellID = 0x7401;

// A one-joint clip of `seconds`, for the one-joint default skeleton the test race gets.
Rig::RawAnimation Clip(float seconds) {
  Rig::RawAnimation raw;
  raw.duration = seconds;
  raw.tracks.resize(1);
  raw.tracks[0].translations = {{0.f, {0, 0, 0}}, {seconds, {0, 1, 0}}};
  return raw;
}

// The fake loader: "a", "b", "c" are 1 s clips; a name ending in "gate.glb" holds the worker until
// the gate opens; anything else fails to load.
class Loader {
 public:
  std::unique_ptr<Animation::IAnimationFile> Load(const AnimID& key) {
    const std::string name = fs::path(key.file).filename().string();
    {
      std::lock_guard lock(mutex_);
      loads_.push_back(name);
      changed_.notify_all();
    }
    if (name.ends_with("gate.glb")) {
      std::unique_lock lock(mutex_);
      entered_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
    }
    if (name != "a.glb" && name != "b.glb" && name != "c.glb" && name != "bgate.glb") return nullptr;
    auto clip = std::make_unique<Animation::OzzAnimation>();
    clip->animation = Rig::AnimationBuilder::Build(Clip(1.f));
    return clip;
  }
  void WaitUntilGateEntered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return entered_; });
  }
  void OpenGate() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // The files loaded so far, in order, once `name` has been among them.
  std::vector<std::string> LoadsUntil(const std::string& name) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return std::find(loads_.begin(), loads_.end(), name) != loads_.end(); });
    return loads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false, entered_ = false;
  std::vector<std::string> loads_;
};

// Holds the worker at the gate with a request of its own.
class Bystander final : public Animation::FileRequesterBase {
 public:
  void OnAnimationLoaded(const FileID&, std::shared_ptr<Animation::IAnimationFile>) override {}
  void OnAnimationRequested(const FileID&) override {}
};

class EventLog final : public Util::Event::ListenerBase<Animation::SequencePhaseChangeEvent> {
 public:
  bool OnEvent(const Animation::SequencePhaseChangeEvent& event) override {
    if (event.actor.get() == actor) seen.push_back(event.ended ? "end" : "phase " + std::to_string(event.phase));
    if (!event.name.empty()) seen.push_back("named");
    return false;
  }
  const RE::Actor* actor = nullptr;
  std::vector<std::string> seen;
};

class SequencerTest : public ::testing::Test {
 public:  // for the cases of the tables below
  void SetUp() override {
    world_ = std::make_unique<Game::World>();
    RE::NiPointer<RE::NiNode> root(new RE::NiNode("Root"));
    ASSERT_TRUE(world_->Models().Register(kModelPath, root));
    ASSERT_NE(world_->AddRace(kRaceID, "SequencerTestRace", kModelPath), nullptr);
    cell_ = world_->AddCell(kCellID, "SequencerCell", "Sequencer cell");
    Settings::BuildDefaultSkeleton();
    Animation::GraphManager::GetSingleton().AddListener(&events_);
    SetUpActor();
  }

  void TearDown() override {
    // The loads let through finish here, not while the process exits.
    loader_->OpenGate();
    Animation::FileManager::GetSingleton().WaitUntilIdle();
    Animation::GraphManager::GetSingleton().RemoveListener(&events_);
    graph_.reset();
    Animation::FileManager::GetSingleton().SetLoaders({}, {});
    world_.reset();
  }

  // A fresh actor with 3D, its graph in graph_, a loader with its gate shut and no event seen. What
  // an earlier actor had going is finished first.
  void SetUpActor() {
    if (loader_) {
      loader_->OpenGate();
      Animation::FileManager::GetSingleton().WaitUntilIdle();
    }
    graph_.reset();
    Host::RunMainThreadTasks();
    loader_ = std::make_shared<Loader>();
    Animation::FileManager::GetSingleton().SetLoaders(
        [loader = loader_](const fs::path&, const AnimID& key) { return loader->Load(key); }, {});

    Game::ActorDesc desc;
    desc.formID = nextFormID_++;
    desc.race = RE::TESForm::LookupByID<RE::TESRace>(kRaceID);
    desc.cell = cell_;
    desc.load3D = true;
    actor_ = world_->SpawnActor(desc);
    ASSERT_TRUE(actor_ && actor_->Get3D());
    graph_ = Graph::Create(actor_.get());
    ASSERT_NE(graph_, nullptr);
    events_.actor = actor_.get();
    events_.seen.clear();
  }

  // The actor's 3D, as the graph sees it, goes or comes back.
  void Set3D(bool present) {
    std::lock_guard lock(graph_->mutex);
    graph_->OnSet3D(present ? actor_->Get3D().get() : nullptr);
  }

  FileID Id(std::string_view name) const {
    return FileID(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/" +
                      std::string(name),
                  "");
  }
  Sequencer::PhaseData Phase(std::string_view name, int32_t loops, float transition = 0.f) const {
    return {Id(name), loops, transition};
  }

  void Install(std::vector<Sequencer::PhaseData> phases) {
    std::lock_guard lock(graph_->mutex);
    ASSERT_TRUE(Sequencer::Install(*graph_, std::move(phases)));
  }
  void Frame(float dt = 0.25f) {
    std::lock_guard lock(graph_->mutex);
    graph_->Update(dt, true);
  }
  Sequencer* Seq() const { return graph_->sequencer.get(); }
  std::string Playing() const {
    return graph_->generator ? fs::path(graph_->generator->GetSourceFile()).filename().string() : "";
  }
  // The current phase is playing and the next one's preload has arrived (or there is none).
  bool Settled() const { return Seq() && !Seq()->HasRequestInFlight() && graph_->HasFlag(Graph::HasGenerator); }

  std::unique_ptr<Game::World> world_;
  RE::TESObjectCELL* cell_ = nullptr;
  std::shared_ptr<Loader> loader_;
  RE::NiPointer<RE::Actor> actor_;
  std::shared_ptr<Graph> graph_;
  EventLog events_;
  std::uint32_t nextFormID_ = 0x9400;
};

TEST_F(SequencerTest, APhasePlaysItsClipLoopCountPlusOneTimes) {
  // A 1 s clip at 0.25 s per frame wraps every 4 frames.
  for (const int32_t loops : {0, 1, 2}) {
    SCOPED_TRACE(loops);
    Install({Phase("a.glb", loops), Phase("b.glb", 0)});
    ASSERT_TRUE(test::TasksUntil([this] { return Settled() && Seq()->loadedFile; }));
    EXPECT_EQ(Playing(), "a.glb");
    int frames = 0;
    while (Seq()->CurrentPhase() == 0 && frames < 100) {
      Frame();
      ++frames;
    }
    EXPECT_EQ(frames, 4 * (loops + 1));
    EXPECT_EQ(Playing(), "b.glb");  // the preload made the change immediate
    EXPECT_FALSE(Seq()->HasFlag(Sequencer::WaitingForPhaseFile));
    EXPECT_EQ(Seq()->loopsRemaining, 0);
    graph_->DetachSequencer(false);
  }
}

TEST_F(SequencerTest, NegativeLoopsRepeatUntilAdvancedAtOnceOrAtTheLoopEnd) {
  struct Case {
    bool smooth;
    int framesToChange;  // after the request, made 1 frame into the 11th loop
  };
  for (const Case c : {Case{false, 1}, Case{true, 3}}) {
    SCOPED_TRACE(c.smooth);
    Install({Phase("a.glb", -1), Phase("b.glb", 0)});
    ASSERT_TRUE(test::TasksUntil([this] { return Settled() && Seq()->loadedFile; }));
    for (int i = 0; i < 41; ++i) Frame();
    EXPECT_EQ(Seq()->CurrentPhase(), 0u);
    EXPECT_EQ(Seq()->loopsRemaining, -1);
    Seq()->RequestAdvance(c.smooth);
    int frames = 0;
    while (Seq()->CurrentPhase() == 0 && frames < 10) {
      Frame();
      ++frames;
    }
    EXPECT_EQ(frames, c.framesToChange);
    EXPECT_EQ(Playing(), "b.glb");
    EXPECT_FALSE(Seq()->HasFlag(Sequencer::AdvanceRequested | Sequencer::WaitForLoopEnd));
    graph_->DetachSequencer(false);
  }
}

TEST_F(SequencerTest, PostsEachPhaseAndTheEndOnTheMainThreadAndBlendsBackToTheGame) {
  Install({Phase("a.glb", 0, 0.5f), Phase("b.glb", 0, 0.25f)});
  EXPECT_TRUE(graph_->HasFlag(Graph::SequencerLoadPending));  // a graph awaiting its phase is not idle
  EXPECT_FALSE(graph_->IsIdle());
  ASSERT_TRUE(test::TasksUntil([this] { return Settled(); }));
  EXPECT_FLOAT_EQ(graph_->loadedData->transitionDuration, 0.5f);
  for (int i = 0; i < 4; ++i) Frame();
  ASSERT_EQ(Playing(), "b.glb");
  EXPECT_FLOAT_EQ(graph_->loadedData->transitionDuration, 0.25f);
  for (int i = 0; i < 4; ++i) Frame();
  EXPECT_EQ(graph_->sequencer, nullptr);
  // The last clip holds its last frame while the actor blends back over one second.
  ASSERT_NE(graph_->generator, nullptr);
  EXPECT_TRUE(graph_->generator->paused);
  EXPECT_FLOAT_EQ(graph_->generator->localTime, Sequencer::kLastFrameRatio);
  EXPECT_TRUE(graph_->HasFlag(Graph::InTransition));
  EXPECT_FLOAT_EQ(graph_->loadedData->transitionDuration, 1.f);
  EXPECT_EQ(graph_->loadedData->incomingLayer, -1);
  // Nothing reaches a listener before the main thread runs its tasks.
  const size_t before = events_.seen.size();
  ASSERT_GT(Host::PendingMainThreadTasks(), 0u);
  EXPECT_EQ(events_.seen.size(), before);
  Host::RunMainThreadTasks();
  EXPECT_EQ(events_.seen, (std::vector<std::string>{"phase 0", "phase 1", "end"}));
}

TEST_F(SequencerTest, WithoutThePreloadTheLastFrameHoldsUntilTheFileArrives) {
  Install({Phase("a.glb", 0), Phase("bgate.glb", 0)});
  ASSERT_TRUE(test::TasksUntil([this] { return graph_->HasFlag(Graph::HasGenerator); }));
  ASSERT_TRUE(Seq()->HasFlag(Sequencer::PreloadInFlight));  // held at the gate
  for (int i = 0; i < 6; ++i) Frame();
  EXPECT_EQ(Seq()->CurrentPhase(), 1u);
  EXPECT_TRUE(Seq()->HasFlag(Sequencer::WaitingForPhaseFile));
  EXPECT_EQ(Playing(), "a.glb");
  EXPECT_TRUE(graph_->generator->paused);
  EXPECT_FLOAT_EQ(graph_->generator->localTime, Sequencer::kLastFrameRatio);
  loader_->OpenGate();
  ASSERT_TRUE(test::TasksUntil([this] { return Playing() == "bgate.glb"; }));
  EXPECT_FALSE(graph_->generator->paused);
  EXPECT_FALSE(Seq()->HasRequestInFlight());
  EXPECT_FALSE(graph_->HasFlag(Graph::SequencerLoadPending));
}

TEST_F(SequencerTest, AFileThatFailsToLoadEndsTheSequence) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> events;
    bool blendsBack;  // a clip was playing
  };
  const Case cases[] = {
      {{"missing.glb"}, {"end"}, false},                     // the first phase
      {{"a.glb", "missing.glb", "b.glb"}, {"phase 0", "end"}, true},  // a preload, while a plays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files.size());
    Host::RunMainThreadTasks();
    events_.seen.clear();
    std::vector<Sequencer::PhaseData> phases;
    for (const std::string& file : c.files) phases.push_back(Phase(file, 0));
    Install(std::move(phases));
    ASSERT_TRUE(test::TasksUntil([this] { return graph_->sequencer == nullptr; }));
    Host::RunMainThreadTasks();
    EXPECT_EQ(events_.seen, c.events);
    EXPECT_FALSE(graph_->HasFlag(Graph::SequencerLoadPending));
    EXPECT_EQ(graph_->HasFlag(Graph::InTransition), c.blendsBack);
    if (c.blendsBack) {
      EXPECT_TRUE(graph_->generator->paused);
      EXPECT_FLOAT_EQ(graph_->generator->localTime, Sequencer::kLastFrameRatio);
    }
  }
}

TEST_F(SequencerTest, SetPhase) {
  struct Case {
    const char* name;
    size_t index;
    size_t expectedPhase;
    bool waits;               // the phase's file is requested and the clip paused meanwhile
    const char* playingAfter;  // right after the call
  };
  const Case cases[] = {
      {"past the end", 3, 0, false, "a.glb"},
      {"the current one", 0, 0, false, "a.glb"},
      {"the next, preloaded", 1, 1, false, "b.glb"},
      {"another", 2, 2, true, "a.glb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host::RunMainThreadTasks();  // the end of the previous case's sequence
    events_.seen.clear();
    Install({Phase("a.glb", 3), Phase("b.glb", 0), Phase("c.glb", 0)});
    ASSERT_TRUE(test::TasksUntil([this] { return Settled() && Seq()->loadedFile; }));
    Frame();
    Seq()->RequestAdvance(true);
    const float timeBefore = graph_->generator->localTime;
    Seq()->SetPhase(c.index);
    EXPECT_EQ(Seq()->CurrentPhase(), c.expectedPhase);
    EXPECT_EQ(Playing(), c.playingAfter);
    EXPECT_EQ(Seq()->HasFlag(Sequencer::WaitingForPhaseFile), c.waits);
    EXPECT_EQ(graph_->generator->paused, c.waits);
    if (c.expectedPhase == 0) {
      // Nothing changed: the advance request and the loops left survive.
      EXPECT_TRUE(Seq()->HasFlag(Sequencer::AdvanceRequested));
      EXPECT_EQ(Seq()->loopsRemaining, 3);
      EXPECT_EQ(graph_->generator->localTime, timeBefore);
    } else {
      EXPECT_FALSE(Seq()->HasFlag(Sequencer::AdvanceRequested | Sequencer::WaitForLoopEnd));
      EXPECT_EQ(Seq()->loopsRemaining, 0);
    }
    if (c.waits) {
      ASSERT_TRUE(test::TasksUntil([this] { return Playing() == "c.glb"; }));
      EXPECT_FALSE(graph_->generator->paused);
    }
    Host::RunMainThreadTasks();
    const std::vector<std::string> expected =
        c.expectedPhase == 0 ? std::vector<std::string>{"phase 0"}
                             : std::vector<std::string>{"phase 0", "phase " + std::to_string(c.expectedPhase)};
    EXPECT_EQ(events_.seen, expected);
    graph_->DetachSequencer(false);
  }
}

TEST_F(SequencerTest, SetPhaseToTheNextBeforeItsPreloadArrivedWaitsForIt) {
  Install({Phase("a.glb", 0), Phase("bgate.glb", 0)});
  ASSERT_TRUE(test::TasksUntil([this] { return graph_->HasFlag(Graph::HasGenerator); }));
  Seq()->SetPhase(1);
  EXPECT_TRUE(Seq()->HasFlag(Sequencer::WaitingForPhaseFile));
  EXPECT_TRUE(graph_->generator->paused);
  EXPECT_EQ(Playing(), "a.glb");
  loader_->OpenGate();
  ASSERT_TRUE(test::TasksUntil([this] { return Playing() == "bgate.glb"; }));
  EXPECT_EQ(Seq()->CurrentPhase(), 1u);
}

TEST_F(SequencerTest, AJumpForgetsThePreloadOfThePhaseItSkipped) {
  Install({Phase("a.glb", 0), Phase("b.glb", 0), Phase("cgate.glb", 0), Phase("c.glb", 0)});
  ASSERT_TRUE(test::TasksUntil([this] { return Settled() && Seq()->loadedFile; }));  // b preloaded
  Seq()->SetPhase(2);  // its file is held at the gate
  Seq()->RequestAdvance(false);
  Frame();
  EXPECT_EQ(Seq()->CurrentPhase(), 3u);
  EXPECT_EQ(Playing(), "a.glb");  // not b, which belongs to no phase now
  EXPECT_TRUE(Seq()->HasFlag(Sequencer::WaitingForPhaseFile));
  loader_->OpenGate();
  ASSERT_TRUE(test::TasksUntil([this] { return Playing() == "c.glb"; }));
}

TEST_F(SequencerTest, AFileItNoLongerAwaitsIsRefusedAndLeftToTheGraph) {
  Install({Phase("a.glb", 0), Phase("bgate.glb", 0)});
  ASSERT_TRUE(test::TasksUntil([this] { return graph_->HasFlag(Graph::HasGenerator); }));
  ASSERT_TRUE(Seq()->HasFlag(Sequencer::PreloadInFlight));  // bgate, held at the gate
  auto stale = std::make_shared<Animation::OzzAnimation>();
  stale->animation = Rig::AnimationBuilder::Build(Clip(1.f));
  EXPECT_FALSE(Seq()->OnAnimationLoaded(Id("a.glb"), stale));
  EXPECT_EQ(Seq()->loadedFile, nullptr);
  EXPECT_TRUE(Seq()->HasFlag(Sequencer::PreloadInFlight));
  EXPECT_TRUE(Seq()->OnAnimationLoaded(Id("bgate.glb"), stale));
  EXPECT_EQ(Seq()->loadedFile, stale);  // a preload is kept for later, not started
  EXPECT_EQ(Playing(), "a.glb");
  EXPECT_FALSE(Seq()->HasRequestInFlight());
}

TEST_F(SequencerTest, ADroppedSequencerWithdrawsItsQueuedRequest) {
  // The worker is held at the gate, so the sequencer's requests stay queued behind it.
  const auto bystander = std::make_shared<Bystander>();
  Animation::FileManager::GetSingleton().RequestAnimation(Id("xgate.glb"), "DEFAULT", bystander);
  loader_->WaitUntilGateEntered();
  Install({Phase("b.glb", 0)});
  ASSERT_TRUE(graph_->HasFlag(Graph::SequencerLoadPending));
  Install({Phase("a.glb", 0)});  // replaces the first, withdrawing b
  graph_->DetachSequencer(false);
  EXPECT_FALSE(graph_->HasFlag(Graph::SequencerLoadPending));
  // Were the abandoned request still queued, this one would be taken for its duplicate and never
  // set LoadPending.
  graph_->LoadAndStart(Id("a.glb"), 0.f);
  EXPECT_TRUE(graph_->HasFlag(Graph::LoadPending));
  loader_->OpenGate();
  ASSERT_TRUE(test::TasksUntil([this] { return Playing() == "a.glb"; }));
  EXPECT_EQ(graph_->sequencer, nullptr);
  Host::RunMainThreadTasks();
  // One end for the replaced sequence, one for its replacement.
  EXPECT_EQ(events_.seen, (std::vector<std::string>{"end", "end"}));
}

TEST_F(SequencerTest, ADestroyedGraphWithdrawsItsSequencersQueuedRequest) {
  const auto bystander = std::make_shared<Bystander>();
  Animation::FileManager::GetSingleton().RequestAnimation(Id("xgate.glb"), "DEFAULT", bystander);
  loader_->WaitUntilGateEntered();
  Install({Phase("b.glb", 0)});
  ASSERT_TRUE(graph_->HasFlag(Graph::SequencerLoadPending));
  graph_.reset();
  Animation::FileManager::GetSingleton().RequestAnimation(Id("c.glb"), "DEFAULT", bystander);
  loader_->OpenGate();
  EXPECT_EQ(loader_->LoadsUntil("c.glb"), (std::vector<std::string>{"xgate.glb", "c.glb"}));
}

TEST_F(SequencerTest, WithoutThe3DNothingIsRequestedAndThePhaseWaitsForIt) {
  Install({Phase("a.glb", 0), Phase("b.glb", 0)});
  ASSERT_TRUE(test::TasksUntil([this] { return Settled() && Seq()->loadedFile; }));
  Set3D(false);
  EXPECT_FALSE(Seq()->HasRequestInFlight());
  EXPECT_EQ(Seq()->loadedFile, nullptr);
  EXPECT_TRUE(Seq()->awaitedFile.file.empty());
  EXPECT_FALSE(graph_->HasFlag(Graph::SequencerLoadPending));
  // The phase is the sequencer's to restart: no file of it is saved for the graph to start alone.
  ASSERT_NE(graph_->savedAnimation, nullptr);
  EXPECT_TRUE(graph_->savedAnimation->file.empty());
  Seq()->SetPhase(1);
  EXPECT_EQ(Seq()->CurrentPhase(), 1u);
  EXPECT_FALSE(Seq()->HasRequestInFlight());
  EXPECT_TRUE(graph_->savedAnimation->file.empty());
  Set3D(true);
  ASSERT_TRUE(test::TasksUntil([this] { return Playing() == "b.glb"; }));
  EXPECT_EQ(Seq()->CurrentPhase(), 1u);
}

// The actor's 3D goes at some point of a sequence [a, b] and comes back: the sequence goes on at
// the phase it was in, each phase begins once, and it ends with exactly one end event.
TEST_F(SequencerTest, ASequenceResumesAtItsPhaseWhenThe3DReturnsAndEndsOnce) {
  // Once the first phase plays (and, with `preloaded`, the next phase's file is there), frames
  // until `done`.
  const auto frameUntil = [](SequencerTest& t, bool preloaded, const std::function<bool()>& done) {
    const bool started = test::TasksUntil([&t, preloaded] {
      return preloaded ? t.Settled() && t.Seq()->loadedFile : t.graph_->HasFlag(Graph::HasGenerator);
    });
    if (!started) return false;
    for (int i = 0; i < 40 && !done(); ++i) {
      Host::RunMainThreadTasks();
      t.Frame();
    }
    return done();
  };
  struct Case {
    const char* name;
    const char* second;  // the second phase's file ("*gate.glb": its load waits for the gate)
    bool holdFirstLoad;  // a bystander holds the worker, so the first phase's file stays queued
    // Runs with the 3D present until the moment it goes; null: the sequence starts without 3D.
    std::function<bool(SequencerTest&)> untilLoss;
    size_t phaseAtReturn;
    const char* playingAtReturn;  // once the resumed phase's file arrived
    float blendAtReturn;          // a phase that had begun restarts with the short blend
  };
  const std::vector<Case> cases = {
      {"started without 3D", "b.glb", false, nullptr, 0, "a.glb", 0.5f},
      {"lost before the first phase file arrives", "b.glb", true,
       [](SequencerTest& t) { return t.Seq()->HasFlag(Sequencer::WaitingForPhaseFile); }, 0, "a.glb", 0.5f},
      {"lost while the held clip waits for the next phase's file", "bgate.glb", false,
       [frameUntil](SequencerTest& t) {
         return frameUntil(t, false, [&t] {
           return t.Seq()->CurrentPhase() == 1 && t.Seq()->HasFlag(Sequencer::WaitingForPhaseFile);
         });
       },
       1, "bgate.glb", 0.5f},
      {"lost during the blend between the phases", "b.glb", false,
       [frameUntil](SequencerTest& t) {
         return frameUntil(t, true,
                           [&t] { return t.Playing() == "b.glb" && t.graph_->HasFlag(Graph::InTransition); });
       },
       1, "b.glb", Graph::kRestartBlendSeconds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUpActor();
    const auto bystander = std::make_shared<Bystander>();
    if (c.holdFirstLoad) {
      Animation::FileManager::GetSingleton().RequestAnimation(Id("xgate.glb"), "DEFAULT", bystander);
      loader_->WaitUntilGateEntered();
    }
    if (!c.untilLoss) Set3D(false);
    Install({Phase("a.glb", 0, 0.5f), Phase(c.second, 1, 0.5f)});
    if (c.untilLoss) {
      ASSERT_TRUE(c.untilLoss(*this));
      Set3D(false);
    }
    EXPECT_FALSE(Seq()->HasRequestInFlight());
    EXPECT_FALSE(graph_->HasFlag(Graph::SequencerLoadPending | Graph::LoadPending | Graph::HasGenerator));

    Set3D(true);
    // Nothing plays yet, but the phase's file is awaited: the graph is not idle.
    EXPECT_EQ(Seq()->CurrentPhase(), c.phaseAtReturn);
    EXPECT_TRUE(Seq()->HasFlag(Sequencer::WaitingForPhaseFile));
    EXPECT_FALSE(graph_->IsIdle());
    loader_->OpenGate();
    ASSERT_TRUE(test::TasksUntil([&] { return Playing() == c.playingAtReturn && Settled(); }));
    EXPECT_EQ(Seq()->CurrentPhase(), c.phaseAtReturn);
    EXPECT_FLOAT_EQ(graph_->loadedData->transitionDuration, c.blendAtReturn);
    EXPECT_FALSE(graph_->HasFlag(Graph::LoadPending));

    // Played to its end: the second phase loops once more, then the actor blends back.
    for (int i = 0; i < 40 && graph_->sequencer; ++i) {
      Host::RunMainThreadTasks();
      Frame();
    }
    EXPECT_EQ(graph_->sequencer, nullptr);
    for (int i = 0; i < 8; ++i) Frame();
    EXPECT_TRUE(graph_->IsIdle());
    Host::RunMainThreadTasks();
    EXPECT_EQ(events_.seen, (std::vector<std::string>{"phase 0", "phase 1", "end"}));
  }
}

// Every way a sequence stops ends it with exactly one end event.
TEST_F(SequencerTest, EverySequenceEndsWithOneEndEvent) {
  struct Case {
    const char* name;
    std::function<void(SequencerTest&)> stop;
  };
  const std::vector<Case> cases = {
      {"replaced by another sequence", [](SequencerTest& t) { t.Install({t.Phase("b.glb", -1)}); }},
      {"replaced by a play", [](SequencerTest& t) { t.graph_->LoadAndStart(t.Id("b.glb"), 0.f); }},
      {"stopped", [](SequencerTest& t) { t.graph_->DetachSequencer(true); }},
      {"its graph goes", [](SequencerTest& t) { t.graph_.reset(); }},
      {"its graph goes without 3D",
       [](SequencerTest& t) {
         t.Set3D(false);
         t.graph_.reset();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUpActor();
    Install({Phase("a.glb", -1)});
    ASSERT_TRUE(test::TasksUntil([this] { return Settled(); }));
    c.stop(*this);
    Animation::FileManager::GetSingleton().WaitUntilIdle();
    Host::RunMainThreadTasks();
    ASSERT_FALSE(events_.seen.empty());
    EXPECT_EQ(events_.seen.front(), "phase 0");
    EXPECT_EQ(std::count(events_.seen.begin(), events_.seen.end(), "end"), 1);
  }
}

// Only the latest request counts: a sequence withdraws a single play still awaited, also of the
// same file, and no flag of it outlives the sequence.
TEST_F(SequencerTest, ASequenceWithdrawsAPlayStillAwaited) {
  struct Case {
    const char* name;
    const char* play;
    bool with3D;
  };
  for (const Case c : {Case{"another file", "b.glb", true}, Case{"the same file", "a.glb", true},
                       Case{"without 3D", "b.glb", false}}) {
    SCOPED_TRACE(c.name);
    SetUpActor();
    const auto bystander = std::make_shared<Bystander>();
    Animation::FileManager::GetSingleton().RequestAnimation(Id("xgate.glb"), "DEFAULT", bystander);
    loader_->WaitUntilGateEntered();
    if (!c.with3D) Set3D(false);
    graph_->LoadAndStart(Id(c.play), 0.f);
    Install({Phase("a.glb", 0)});
    EXPECT_FALSE(graph_->HasFlag(Graph::LoadPending));
    if (!c.with3D) {
      EXPECT_TRUE(graph_->savedAnimation->file.empty());
      Set3D(true);
    }
    loader_->OpenGate();
    ASSERT_TRUE(test::TasksUntil([this] { return Playing() == "a.glb"; }));
    EXPECT_NE(graph_->sequencer, nullptr);
    for (int i = 0; i < 20 && graph_->sequencer; ++i) {
      Host::RunMainThreadTasks();
      Frame();
      EXPECT_TRUE(Playing() == "a.glb" || Playing().empty()) << Playing();
    }
    EXPECT_EQ(graph_->sequencer, nullptr);
    for (int i = 0; i < 8; ++i) Frame();
    Host::RunMainThreadTasks();
    EXPECT_TRUE(graph_->IsIdle());
    EXPECT_EQ(events_.seen, (std::vector<std::string>{"phase 0", "end"}));
  }
}

TEST_F(SequencerTest, AWrapOfTheClipHeldWhileAPhaseAwaitsItsFileIsNotOneOfItsLoops) {
  // The clip that holds while a phase's file loads has just wrapped (a short pose clip wraps every
  // frame). The phase has not begun: it must not be counted as played, skipped or ended.
  struct Case {
    const char* name;
    bool jump;  // by SetPhase within a sequence, else a sequence started over a play
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"a sequence started over a clip", false, {"phase 0"}},
      {"a jump to a later phase", true, {"phase 0", "phase 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUpActor();
    if (c.jump) {
      Install({Phase("a.glb", -1), Phase("b.glb", 0), Phase("bgate.glb", 0)});
      ASSERT_TRUE(test::TasksUntil([this] { return Settled() && Seq()->loadedFile; }));
    } else {
      {
        std::lock_guard lock(graph_->mutex);
        graph_->LoadAndStart(Id("a.glb"), 0.f);
      }
      ASSERT_TRUE(test::TasksUntil([this] { return Playing() == "a.glb"; }));
    }
    // A 1 s clip at 0.25 s per frame wraps on the fourth frame.
    for (int i = 0; i < 4; ++i) Frame();
    ASSERT_TRUE(graph_->generator->looped);
    if (c.jump) {
      std::lock_guard lock(graph_->mutex);
      Seq()->SetPhase(2);
    } else {
      Install({Phase("bgate.glb", 0), Phase("b.glb", 0)});
    }
    const size_t awaited = c.jump ? 2 : 0;
    for (int i = 0; i < 3; ++i) Frame();  // its file is held at the gate meanwhile
    ASSERT_NE(Seq(), nullptr);
    EXPECT_EQ(Seq()->CurrentPhase(), awaited);
    EXPECT_TRUE(Seq()->HasFlag(Sequencer::WaitingForPhaseFile));
    loader_->OpenGate();
    ASSERT_TRUE(test::TasksUntil([this] { return Playing() == "bgate.glb"; }));
    EXPECT_EQ(Seq()->CurrentPhase(), awaited);
    Host::RunMainThreadTasks();
    EXPECT_EQ(events_.seen, c.events);
    graph_->DetachSequencer(false);
  }
}

}  // namespace
