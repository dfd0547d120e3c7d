#include "Animation/GraphManager.h"

#include <atomic>
#include <cmath>

#include "Animation/FileManager.h"
#include "Animation/SyncInstance.h"
#include "Platform/Tasks.h"
#include "Settings/Skeletons.h"

namespace Animation {

namespace {

std::atomic<GraphManager::ProceduralSetter> gProceduralSetter{nullptr};
std::atomic<GraphManager::ProceduralGetter> gProceduralGetter{nullptr};
std::atomic<std::uint64_t> gSequenceSession{0};

// A generator handed to a graph replaces what it plays or was about to play: a sequence, and a
// play whose file is still loading, which would otherwise replace the newer generator on arrival.
void StartGenerator(Graph& graph, std::unique_ptr<Generator> generator, float transitionTime) {
  graph.DetachSequencer(false);
  if (graph.loadedData) graph.WithdrawPendingPlay();
  graph.StartTransition(std::move(generator), transitionTime);
}

}  // namespace

std::uint64_t SequenceSession() noexcept { return gSequenceSession.load(std::memory_order_acquire); }

void PostSequenceEvent(SequencePhaseChangeEvent event) {
  Host::PostMainThreadTask([event = std::move(event)] {
    if (event.session == SequenceSession()) GraphManager::GetSingleton().DispatchEvent(event);
  });
}

GraphManager& GraphManager::GetSingleton() {
  // Never destroyed: graphs released during process exit (tasks, the file worker) still find it.
  static GraphManager* instance = new GraphManager();
  return *instance;
}

std::shared_ptr<Graph>* GraphManager::FindEntryLocked(GraphKey key) const {
  if (const auto found = maps_->loadedGraphs.find(key); found != maps_->loadedGraphs.end()) return &found->second;
  if (const auto found = maps_->unloadedGraphs.find(key); found != maps_->unloadedGraphs.end()) return &found->second;
  return nullptr;
}

template <class Predicate>
std::shared_ptr<Graph> GraphManager::EraseIfStill(GraphKey key, const Graph* graph, Predicate stillIdle) {
  std::unique_lock exclusive(lock_);
  for (GraphMap* map : {&maps_->loadedGraphs, &maps_->unloadedGraphs}) {
    const auto found = map->find(key);
    if (found == map->end()) continue;
    if (found->second.get() != graph) return nullptr;
    {
      std::lock_guard graphLock(found->second->mutex);
      if (!stillIdle(*found->second)) return nullptr;
    }
    std::shared_ptr<Graph> removed = std::move(found->second);
    map->erase(found);
    if (map == &maps_->loadedGraphs) maps_->loadedIndex.Erase(key);
    return removed;
  }
  return nullptr;
}

std::shared_ptr<Graph> GraphManager::GetOrCreateLocked(RE::Actor* actor) {
  if (actor == nullptr) return nullptr;
  const GraphKey key = KeyOf(actor);
  if (const std::shared_ptr<Graph>* entry = FindEntryLocked(key)) return *entry;
  std::shared_ptr<Graph> graph = Graph::Create(actor);
  if (!graph) return graph;
  if (graph->HasFlag(Graph::NoActor3D)) {
    maps_->unloadedGraphs.emplace(key, graph);
  } else {
    const auto entry = maps_->loadedGraphs.emplace(key, graph).first;
    try {
      maps_->loadedIndex.Insert(key, graph.get());
    } catch (...) {
      // Never a graph the frame cannot find: a graph without its index entry is not filed at all.
      maps_->loadedGraphs.erase(entry);
      throw;
    }
  }
  return graph;
}

std::shared_ptr<Graph> GraphManager::GetGraph(RE::Actor* actor, bool create) {
  if (actor == nullptr) return nullptr;
  if (!create) {
    std::shared_lock shared(lock_);
    const std::shared_ptr<Graph>* entry = FindEntryLocked(KeyOf(actor));
    return entry ? *entry : nullptr;
  }
  std::unique_lock exclusive(lock_);
  return GetOrCreateLocked(actor);
}

bool GraphManager::EraseGraph(RE::Actor* actor) {
  if (actor == nullptr) return false;
  const GraphKey key = KeyOf(actor);
  std::shared_ptr<Graph> removed;
  {
    std::unique_lock exclusive(lock_);
    for (GraphMap* map : {&maps_->loadedGraphs, &maps_->unloadedGraphs}) {
      const auto found = map->find(key);
      if (found == map->end()) continue;
      removed = std::move(found->second);
      map->erase(found);
      if (map == &maps_->loadedGraphs) maps_->loadedIndex.Erase(key);
      break;
    }
  }
  // The graph (unless a visit still holds it) is destroyed here, outside the table lock.
  return removed != nullptr;
}

void GraphManager::SetGraphLoaded(GraphKey key, bool loaded) {
  std::unique_lock exclusive(lock_);
  GraphMap& from = loaded ? maps_->unloadedGraphs : maps_->loadedGraphs;
  GraphMap& to = loaded ? maps_->loadedGraphs : maps_->unloadedGraphs;
  const auto found = from.find(key);
  if (found == from.end()) return;
  // Every growth first (the target table's buckets, then the index): when one fails nothing has
  // moved, where an insert failing after the extract would destroy the graph and leave the index
  // pointing at it. The node then moves without allocating; the table lock stays short.
  to.reserve(to.size() + 1);
  if (loaded)
    maps_->loadedIndex.Insert(key, found->second.get());
  else
    maps_->loadedIndex.Erase(key);
  to.insert(from.extract(found));
}

void GraphManager::OnActor3DChanged(RE::Actor* actor, RE::NiAVObject* root) {
  const std::shared_ptr<Graph> graph = GetGraph(actor, false);
  if (!graph) return;
  bool loaded;
  {
    std::lock_guard graphLock(graph->mutex);
    graph->OnSet3D(root);
    loaded = !graph->HasFlag(Graph::NoActor3D);
  }
  SetGraphLoaded(KeyOf(actor), loaded);
}

void GraphManager::SyncGraphs(const std::vector<RE::Actor*>& actors) {
  if (actors.size() < 2) return;
  std::unique_lock exclusive(lock_);
  const std::shared_ptr<Graph> owner = GetOrCreateLocked(actors.front());
  if (!owner) return;
  std::shared_ptr<SyncInstance> group;
  {
    std::lock_guard ownerLock(owner->mutex);
    owner->SyncWithSelfAsOwner();
    // Copied while the owner is locked: a StopSyncing on it cannot race with the followers' reads.
    group = owner->syncInstance;
  }
  for (size_t i = 1; i < actors.size(); ++i) {
    const std::shared_ptr<Graph> follower = GetOrCreateLocked(actors[i]);
    if (!follower) continue;
    std::lock_guard followerLock(follower->mutex);
    if (follower == owner) {
      follower->LeaveSync();
      // The group lost its owner: actors listed after this join none (they only leave theirs).
      group.reset();
    } else {
      follower->SyncTo(group);
    }
  }
}

void GraphManager::GetAllGraphs(GraphListing& out) const {
  std::shared_lock shared(lock_);
  out.clear();
  out.reserve(maps_->loadedGraphs.size() + maps_->unloadedGraphs.size());
  for (const GraphMap* map : {&maps_->loadedGraphs, &maps_->unloadedGraphs})
    for (const auto& [key, graph] : *map)
      out.emplace_back(RE::NiPointer<RE::TESObjectREFR>(RE::Actor::FromGraphHolder(key)), graph);
}

std::pair<size_t, size_t> GraphManager::CountGraphs() const {
  std::shared_lock shared(lock_);
  return {maps_->loadedGraphs.size(), maps_->unloadedGraphs.size()};
}

void GraphManager::Reset() {
  std::unique_ptr<GraphMaps> old = std::make_unique<GraphMaps>();
  // The old graphs' events (their ends as they go, here or later) stay with the old session.
  gSequenceSession.fetch_add(1, std::memory_order_acq_rel);
  {
    std::unique_lock exclusive(lock_);
    maps_.swap(old);
  }
  // Released outside the lock: a graph's destructor takes the face, eye and file locks.
}

void GraphManager::OnSkeletonsLoaded() {
  // The tables do not change (a graph keeps its 3D): shared, then each graph, as the frame does.
  std::shared_lock shared(lock_);
  for (const GraphMap* map : {&maps_->loadedGraphs, &maps_->unloadedGraphs})
    for (const auto& [key, graph] : *map) {
      std::lock_guard graphLock(graph->mutex);
      graph->OnSkeletonsLoaded();
    }
}

void GraphManager::DispatchEvent(const SequencePhaseChangeEvent& event) { events_.Send(event); }

void GraphManager::RunAnimationUpdate(RE::IAnimationGraphManagerHolder* holder, RE::BSAnimationUpdateData* data,
                                      void* context, Game::UpdateAnimationGraphFn gameUpdate) {
  std::shared_lock shared(lock_);
  Graph* graph = maps_->loadedIndex.Find(holder);
  if (graph == nullptr) {
    shared.unlock();
    gameUpdate(holder, data, context);
    return;
  }
  // Locked before the game's function, not after it: the game writes the actor's nodes there, and
  // an outside operation (a transition's snapshot) reads them under this mutex.
  std::unique_lock graphLock(graph->mutex);
  const bool skip = data->ShouldSkipPose();
  data->SetSkipPose(skip || !graph->gamePoseRequired.load(std::memory_order_relaxed));
  gameUpdate(holder, data, context);
  graph->Update(data->GetDeltaTime(), !skip);
  if (!graph->IsIdle()) return;
  graphLock.unlock();
  shared.unlock();
  // Between the two locks a visit may have given the graph something to do (or a new graph may
  // have taken the key): only a graph that is still this one and still idle goes.
  const std::shared_ptr<Graph> removed =
      EraseIfStill(holder, graph, [](const Graph& g) { return g.IsIdle(); });
}

// ---------------------------------------------------------------------------------------------
// Outside operations

bool GraphManager::LoadAndStartAnimation(RE::Actor* actor, std::string_view path, std::string_view animationId,
                                         float transitionTime) {
  return VisitGraph(
      actor,
      [&](Graph* graph) {
        graph->LoadAndStart(FileID(path, animationId), transitionTime);
        return true;
      },
      true);
}

bool GraphManager::AttachGenerator(RE::Actor* actor, std::unique_ptr<Generator> generator, float transitionTime) {
  return VisitGraph(
      actor,
      [&](Graph* graph) {
        StartGenerator(*graph, std::move(generator), transitionTime);
        return true;
      },
      true);
}

bool GraphManager::AttachGeneratorForJoints(RE::Actor* actor, std::unique_ptr<Generator> generator,
                                            float transitionTime, size_t joints) {
  if (actor == nullptr) return false;
  bool visited = false;
  // Checked under the graph's mutex: the graph's own skeleton decides, whatever the race's is.
  const auto attach = [&](Graph* graph) {
    visited = true;
    if (static_cast<size_t>(graph->skeleton->NumJoints()) != joints) return false;
    StartGenerator(*graph, std::move(generator), transitionTime);
    return true;
  };
  const bool attached = VisitGraph(actor, attach, false);
  if (visited) return attached;
  // No graph yet: one is made only for a generator the actor's skeleton can play.
  if (static_cast<size_t>(Settings::GetSkeleton(actor)->NumJoints()) != joints) return false;
  return VisitGraph(actor, attach, true);
}

bool GraphManager::DetachGenerator(RE::Actor* actor, float transitionTime) {
  bool erase = false;
  const Graph* visited = nullptr;
  const bool result = VisitGraph(
      actor,
      [&](Graph* graph) {
        // An abandoned request must be withdrawn too: left queued, a later identical request would
        // be taken for a duplicate and never start.
        if (graph->HasFlag(Graph::LoadPending) && graph->loadedData)
          FileManager::GetSingleton().CancelRequest(graph->loadedData->pendingAnimation, graph->weak_from_this());
        graph->SetFlag(Graph::LoadPending, false);
        graph->DetachSequencer(false);
        if (graph->HasFlag(Graph::NoActor3D)) {
          graph->savedAnimation.reset();
          erase = true;
          visited = graph;
        } else {
          graph->StartTransition(nullptr, transitionTime);
        }
        return true;
      },
      false);
  if (erase) {
    // Only the visited graph, and only while nothing came back to it in between (its 3D, a file
    // to play, a sequence).
    const std::shared_ptr<Graph> removed = EraseIfStill(KeyOf(actor), visited, [](const Graph& g) {
      return g.HasFlag(Graph::NoActor3D) && !g.savedAnimation && !g.sequencer && g.IsIdle();
    });
  }
  return result;
}

void GraphManager::StartSequence(RE::Actor* actor, std::vector<Sequencer::PhaseData> phases) {
  if (phases.empty()) return;
  VisitGraph(
      actor, [&](Graph* graph) { return Sequencer::Install(*graph, std::move(phases)); }, true);
}

bool GraphManager::AdvanceSequence(RE::Actor* actor, bool smooth) {
  return VisitGraph(
      actor,
      [smooth](Graph* graph) {
        if (!graph->sequencer) return false;
        graph->sequencer->RequestAdvance(smooth);
        return true;
      },
      false);
}

bool GraphManager::SetSequencePhase(RE::Actor* actor, size_t index) {
  return VisitGraph(
      actor,
      [index](Graph* graph) {
        if (!graph->sequencer) return false;
        graph->sequencer->SetPhase(index);
        return true;
      },
      false);
}

size_t GraphManager::GetSequencePhase(RE::Actor* actor) {
  size_t phase = kNoSequencePhase;
  VisitGraph(
      actor,
      [&phase](Graph* graph) {
        if (!graph->sequencer) return false;
        phase = graph->sequencer->CurrentPhase();
        return true;
      },
      false);
  return phase;
}

void GraphManager::StopSyncing(RE::Actor* actor) {
  VisitGraph(
      actor,
      [](Graph* graph) {
        graph->LeaveSync();
        return true;
      },
      false);
}

bool GraphManager::SetAnimationSpeed(RE::Actor* actor, float speed) {
  return VisitGraph(
      actor, [speed](Graph* graph) { return graph->generator && graph->generator->SetSpeed(speed); }, false);
}

float GraphManager::GetAnimationSpeed(RE::Actor* actor) {
  float speed = 0.f;
  VisitGraph(
      actor,
      [&speed](Graph* graph) {
        if (!graph->generator) return false;
        speed = graph->generator->speed;
        return true;
      },
      false);
  return speed;
}

void GraphManager::SetGraphControlsPosition(RE::Actor* actor, bool controls) {
  VisitGraph(
      actor,
      [controls](Graph* graph) {
        graph->SetFlag(Graph::ControlsPosition, controls);
        return true;
      },
      false);
}

void GraphManager::SetProceduralAccess(ProceduralSetter setter, ProceduralGetter getter) {
  gProceduralSetter.store(setter);
  gProceduralGetter.store(getter);
}

bool GraphManager::SetProceduralVariable(RE::Actor* actor, std::string_view name, float value) {
  const ProceduralSetter setter = gProceduralSetter.load();
  // A NaN variable would flow through the blend graph's nodes into the pose.
  if (setter == nullptr || !std::isfinite(value)) return false;
  return VisitGraph(
      actor,
      [&](Graph* graph) {
        if (!graph->generator || graph->generator->GetType() != GeneratorType::Procedural) return false;
        return setter(*graph->generator, name, value);
      },
      false);
}

float GraphManager::GetProceduralVariable(RE::Actor* actor, std::string_view name) {
  const ProceduralGetter getter = gProceduralGetter.load();
  float value = 0.f;
  if (getter == nullptr) return value;
  VisitGraph(
      actor,
      [&](Graph* graph) {
        if (!graph->generator || graph->generator->GetType() != GeneratorType::Procedural) return false;
        value = getter(*graph->generator, name);
        return true;
      },
      false);
  return value;
}

}  // namespace Animation
