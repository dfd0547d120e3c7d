#pragma once
// The single entry point to the animation runtime: maps actors to their graphs, creates a graph
// the first time an operation needs one, hands graphs to the per-frame and 3D hooks, removes idle
// graphs, and dispatches sequence phase events.
//
// Two tables keyed by the address of the actor's graph-holder part: `loadedGraphs` (the actor has
// 3D; only these are updated) and `unloadedGraphs`. A graph is in exactly one of them.
//
// Thread: any. Lock order: the table lock → a graph's `mutex` → (what the graph takes). Every
// visit locks the graph while the table lock is still held and releases the table lock before the
// visitor runs (hand-over-hand), so the per-frame hook's idle check, which re-checks under the
// exclusive table lock, always sees what a visit did: a request arriving while a graph falls idle
// is never lost with the graph. A visitor must not call the manager for the same actor (the
// graph's mutex is not recursive). The event listeners have their own lock, independent of the
// table lock; events are dispatched on the main thread only.

#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Animation/Graph.h"
#include "Animation/GraphIndex.h"
#include "Animation/SequenceEvents.h"
#include "Animation/Sequencer.h"
#include "Platform/AnimationUpdate.h"
#include "Platform/Forms.h"
#include "Platform/Hooks.h"
#include "Util/Event.h"

namespace Animation {

class GraphManager {
 public:
  using GraphKey = RE::IAnimationGraphManagerHolder*;
  using GraphMap = std::unordered_map<GraphKey, std::shared_ptr<Graph>>;
  struct GraphMaps {
    GraphMap loadedGraphs;    // the actor has 3D
    GraphMap unloadedGraphs;  // the actor has none
    // loadedGraphs again, flat, for the per-frame lookup; changed with it.
    FlatPointerIndex<RE::IAnimationGraphManagerHolder, Graph> loadedIndex;
  };
  // A listed graph with a counted reference to its actor, so the actor stays readable for as long
  // as the entry is held, whatever happens to the graph.
  using GraphListing = std::vector<std::pair<RE::NiPointer<RE::TESObjectREFR>, std::weak_ptr<Graph>>>;

  // Procedural-variable access, registered by the blend-graph engine (which lives above this
  // room). Each is called under the graph's mutex with a generator whose type is Procedural.
  using ProceduralSetter = bool (*)(Generator& generator, std::string_view name, float value);
  using ProceduralGetter = float (*)(Generator& generator, std::string_view name);

  static constexpr size_t kNoSequencePhase = std::numeric_limits<size_t>::max();

  // Created on first use (thread-safe), never destroyed.
  static GraphManager& GetSingleton();
  GraphManager() = default;
  GraphManager(const GraphManager&) = delete;
  GraphManager& operator=(const GraphManager&) = delete;

  // The key of `actor` (null for null).
  static GraphKey KeyOf(RE::Actor* actor) noexcept { return actor ? actor->AsGraphHolder() : nullptr; }

  // ---- Core operations
  // The actor's graph; with `create`, one is made (Graph::Create) and filed by its NoActor3D flag
  // when there is none. Null for a null actor or when there is none and `create` is false.
  std::shared_ptr<Graph> GetGraph(RE::Actor* actor, bool create);
  // Runs `visitor(Graph*) -> bool` under the graph's mutex and returns its result; false (visitor
  // not run) for a null actor or when there is no graph and `create` is false.
  template <class Visitor>
  bool VisitGraph(RE::Actor* actor, Visitor&& visitor, bool create);
  // Removes the actor's graph from whichever table holds it; true when one was removed.
  bool EraseGraph(RE::Actor* actor);
  // Moves key's entry to the table `loaded` names; nothing when it is not in the other one.
  void SetGraphLoaded(GraphKey key, bool loaded);
  // The actor's 3D was set (root) or cleared (null): rebinds its graph, if any, and refiles it.
  void OnActor3DChanged(RE::Actor* actor, RE::NiAVObject* root);
  // Puts the actors' graphs (created if missing) into one sync group owned by the first actor's;
  // the others follow it in order (the first listed again leaves the group it founded, and the
  // actors listed after that join no group). Fewer than two actors change nothing; null actors
  // are skipped. Holds the table lock exclusively throughout.
  void SyncGraphs(const std::vector<RE::Actor*>& actors);
  // Every graph, loaded ones first, with a counted reference to its actor. Clears `out` first.
  void GetAllGraphs(GraphListing& out) const;
  // Releases every graph.
  void Reset();
  // After the skeletons load: graphs made before, still on the default skeleton, take their race's
  // (Graph::OnSkeletonsLoaded).
  void OnSkeletonsLoaded();
  // Hands `event` to each listener in registration order; one returning true is removed at once.
  // Main thread.
  void DispatchEvent(const SequencePhaseChangeEvent& event);
  void AddListener(Util::Event::ListenerBase<SequencePhaseChangeEvent>* listener) { events_.AddListener(listener); }
  bool RemoveListener(Util::Event::ListenerBase<SequencePhaseChangeEvent>* listener) {
    return events_.RemoveListener(listener);
  }

  // The per-frame work of the animation update hook for `holder`: calls `gameUpdate` exactly once
  // (with the skip flag also set while the graph needs no game pose), then updates the holder's
  // loaded graph, and erases the graph if it fell idle (re-checked under the exclusive lock).
  // Allocates nothing. Holds the table lock shared and the graph's mutex across the game's
  // function and the update (the game writes the nodes an outside operation may read), so
  // different actors update at once; the game's function must not call into the manager.
  void RunAnimationUpdate(RE::IAnimationGraphManagerHolder* holder, RE::BSAnimationUpdateData* data, void* context,
                          Game::UpdateAnimationGraphFn gameUpdate);

  // Number of graphs in each table (for tests and the panel).
  std::pair<size_t, size_t> CountGraphs() const;

  // ---- Outside operations (null actor or no graph: the value given)
  // Creates. Starts file `path`, animation `animationId` (both lower-cased) over transitionTime s.
  bool LoadAndStartAnimation(RE::Actor* actor, std::string_view path, std::string_view animationId,
                             float transitionTime);
  // Creates. Drops the sequencer and blends into `generator` (destroyed when there is no actor).
  bool AttachGenerator(RE::Actor* actor, std::unique_ptr<Generator> generator, float transitionTime);
  // As AttachGenerator, for a generator made for exactly `joints` joints: only a graph whose
  // skeleton has that many takes it, and a graph is created only when the actor's skeleton has
  // them. Otherwise false, nothing changes and the generator is destroyed.
  bool AttachGeneratorForJoints(RE::Actor* actor, std::unique_ptr<Generator> generator, float transitionTime,
                                size_t joints);
  // Returns the actor to the game's animation (withdrawing a pending file); a graph without 3D is
  // removed instead. False without a graph.
  bool DetachGenerator(RE::Actor* actor, float transitionTime);
  // Creates. Installs a sequencer playing `phases` (an empty list does nothing, creates nothing).
  void StartSequence(RE::Actor* actor, std::vector<Sequencer::PhaseData> phases);
  // False without a sequencer; else asks for the next phase (with `smooth`, at the loop's end).
  bool AdvanceSequence(RE::Actor* actor, bool smooth);
  // False without a sequencer; else jumps to phase `index` (ignored when out of range or current).
  bool SetSequencePhase(RE::Actor* actor, size_t index);
  // The current phase, kNoSequencePhase without a sequencer.
  size_t GetSequencePhase(RE::Actor* actor);
  // The graph leaves its sync group.
  void StopSyncing(RE::Actor* actor);
  bool SetAnimationSpeed(RE::Actor* actor, float speed);  // false without a generator or for a non-finite speed
  float GetAnimationSpeed(RE::Actor* actor);              // 0 without a generator
  void SetGraphControlsPosition(RE::Actor* actor, bool controls);
  // False unless procedural, and for a value that is not finite (nothing changes).
  bool SetProceduralVariable(RE::Actor* actor, std::string_view name, float value);
  float GetProceduralVariable(RE::Actor* actor, std::string_view name);              // 0 unless procedural
  static void SetProceduralAccess(ProceduralSetter setter, ProceduralGetter getter);

 private:
  // key's entry in loadedGraphs, else in unloadedGraphs, else null; the caller holds `lock_`.
  std::shared_ptr<Graph>* FindEntryLocked(GraphKey key) const;
  // The actor's graph, created and filed when missing; the caller holds `lock_` exclusively.
  std::shared_ptr<Graph> GetOrCreateLocked(RE::Actor* actor);
  // Under the exclusive lock: erases key's entry only while it is `graph` and `stillIdle(graph)`
  // holds with the graph locked. The removed reference is returned, to be dropped unlocked.
  template <class Predicate>
  std::shared_ptr<Graph> EraseIfStill(GraphKey key, const Graph* graph, Predicate stillIdle);

  Util::Event::Source<SequencePhaseChangeEvent> events_;
  mutable std::shared_mutex lock_;
  std::unique_ptr<GraphMaps> maps_ = std::make_unique<GraphMaps>();
};

// ---------------------------------------------------------------------------------------------

template <class Visitor>
bool GraphManager::VisitGraph(RE::Actor* actor, Visitor&& visitor, bool create) {
  if (actor == nullptr) return false;
  const GraphKey key = KeyOf(actor);
  std::shared_ptr<Graph> graph;
  std::unique_lock<std::mutex> graphLock;
  {
    std::shared_lock shared(lock_, std::defer_lock);
    std::unique_lock exclusive(lock_, std::defer_lock);
    if (create)
      exclusive.lock();
    else
      shared.lock();
    if (create) {
      graph = GetOrCreateLocked(actor);
      if (!graph) return false;
    } else if (const std::shared_ptr<Graph>* entry = FindEntryLocked(key)) {
      graph = *entry;
    } else {
      return false;
    }
    graphLock = std::unique_lock(graph->mutex);
  }
  return static_cast<bool>(visitor(graph.get()));
}

}  // namespace Animation
