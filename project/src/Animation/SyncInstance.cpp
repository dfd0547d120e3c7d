#include "Animation/SyncInstance.h"

#include <algorithm>

#include "Animation/Graph.h"

namespace Animation {

namespace {

std::weak_ptr<Graph> WeakOf(Graph* graph) {
  // The graph's enable_shared_from_this is its requester base's; a graph not (yet) owned by a
  // shared_ptr gives an empty pointer.
  return std::static_pointer_cast<Graph>(graph->weak_from_this().lock());
}

}  // namespace

void SyncInstance::AddGraph(Graph* graph, bool asOwner) {
  if (graph == nullptr) return;
  std::weak_ptr<Graph> weak = WeakOf(graph);
  std::lock_guard lock(mutex);
  const bool present =
      std::any_of(members.begin(), members.end(), [graph](const Member& m) { return m.first == graph; });
  if (!present) members.emplace_back(graph, weak);
  if (asOwner) owner = {graph, std::move(weak)};
}

void SyncInstance::RemoveGraph(Graph* graph) {
  std::lock_guard lock(mutex);
  const auto found =
      std::find_if(members.begin(), members.end(), [graph](const Member& m) { return m.first == graph; });
  if (found != members.end()) members.erase(found);
  if (owner.first == graph) owner = {nullptr, {}};
}

bool SyncInstance::SyncGraph(Graph* graph, const Step& step) {
  std::unique_lock lock(mutex);
  const std::shared_ptr<Graph> ownerGraph = owner.second.lock();
  if (!ownerGraph) return false;
  if (std::find(updatedThisCycle.begin(), updatedThisCycle.end(), graph) != updatedThisCycle.end()) {
    ownerUpdated = false;
    updatedThisCycle.clear();  // keeps its capacity: no allocation after the first frames
  }
  updatedThisCycle.push_back(graph);
  if (graph == owner.first) {
    ownerUpdated = true;
    // Before ownerGraph goes: a last reference would run the graph's destructor, which leaves
    // the group and so takes `mutex`.
    lock.unlock();
    return true;
  }
  const bool ownerWasUpdated = ownerUpdated;
  lock.unlock();
  std::lock_guard ownerLock(ownerGraph->mutex);
  step(ownerGraph.get(), ownerWasUpdated);
  return true;
}

}  // namespace Animation
