#pragma once
// A sync group: actors that play in step. One member graph is the owner; every other member (a
// follower) copies, each frame, the owner's playback position, sequence phase and, within the
// same cell, its locked position (the follower's step is supplied by Graph::Update).
//
// Shared by its members through shared_ptr (Graph::syncInstance) and never keeps a graph alive:
// members are held by weak pointer, keyed by address. Thread: every member function takes
// `mutex`, which is never held while a graph's mutex is taken. Lock order: the follower's graph,
// then `mutex` (released first), then the owner's graph.

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace Animation {

class Graph;

class SyncInstance {
 public:
  using Member = std::pair<Graph*, std::weak_ptr<Graph>>;
  // The follower's step: (owner graph, locked for the call; whether the owner already ran its own
  // step this frame).
  using Step = std::function<void(Graph* owner, bool ownerUpdated)>;

  // Appends `graph` to `members` unless it is there; `asOwner` also makes it the owner. A graph not
  // owned by a shared_ptr is kept as a member whose pointer never locks (so it never owns).
  void AddGraph(Graph* graph, bool asOwner);
  // Removes `graph` from `members` (the others keep their order); the owner leaving leaves the
  // group without one.
  void RemoveGraph(Graph* graph);
  // The per-frame step of member `graph`, run with graph's mutex held. False (nothing run) when
  // the group has no living owner. The owner only marks itself updated; a follower gets `step`
  // run with the owner's mutex held (taken after `mutex` is released). The second appearance of
  // any member in `updatedThisCycle` starts a new frame.
  bool SyncGraph(Graph* graph, const Step& step);

  // ---- Fields (guarded by `mutex`)
  Member owner{nullptr, {}};
  std::vector<Graph*> updatedThisCycle;
  std::vector<Member> members;  // joining order, owner included, each at most once
  bool ownerUpdated = false;
  std::mutex mutex;
};

}  // namespace Animation
