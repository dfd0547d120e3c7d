#pragma once
// The per-actor animation runtime: one graph for each actor this system animates. It owns the
// actor's current generator, blends from the pose on screen into a new generator (or back to the
// game's own animation) over a transition, writes the joints its skeleton controls into the
// actor's scene nodes once per frame, and holds the actor at a locked position. It also requests
// animation files and starts them when they arrive.
//
// Thread: every member runs with `mutex` held by the caller (the per-frame hook around Update,
// the 3D hook around OnSet3D, GraphManager::VisitGraph around outside operations), except
// OnAnimationLoaded, which arrives on the main thread and takes `mutex` itself, and Create, which
// runs before anyone else can see the graph. `mutex` is never taken twice by one thread. Whatever
// the graph hands to the main thread carries counted actor references, never a graph pointer.
//
// Per frame (Update) nothing is allocated: pose buffers come from the graph's pool, blend layers
// and matrices live in LoadedData, node pointers are resolved once per 3D change.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "Animation/Face.h"
#include "Animation/FileID.h"
#include "Animation/FileRequester.h"
#include "Animation/Generator.h"
#include "Animation/SequenceEvents.h"
#include "Platform/FixedString.h"
#include "Platform/Forms.h"
#include "Platform/Nodes.h"
#include "Rig/BlendingJob.h"
#include "Rig/Math.h"
#include "Settings/OzzSkeleton.h"

namespace Physics {
class RootMotionTracker;
}

namespace Animation {

class Sequencer;
class SyncInstance;

// Unique owner of an object whose type the graph knows by name only (its sequencer, its
// root-motion tracker): whoever creates one sees the whole type and supplies its destruction
// (MakeOwned), so the graph can hold, move and release it without the definition.
template <class T>
struct OwnedDeleter {
  void (*destroy)(T*) noexcept = nullptr;
  void operator()(T* object) const noexcept { destroy(object); }
};
template <class T>
using Owned = std::unique_ptr<T, OwnedDeleter<T>>;
template <class T, class... Args>
Owned<T> MakeOwned(Args&&... args) {
  return Owned<T>(new T(std::forward<Args>(args)...), OwnedDeleter<T>{[](T* object) noexcept { delete object; }});
}

// The graph's working state while the actor has 3D. Pose buffers (gamePose, blendFrom,
// blendOutput and the generator's) all come from `pool`; the handles are declared after it, so
// they are released before it goes.
struct LoadedData {
  LoadedData() = default;
  LoadedData(const LoadedData&) = delete;
  LoadedData& operator=(const LoadedData&) = delete;

  std::function<void()> onTransitionEnd;  // run when the current transition ends; may be empty
  int32_t outgoingLayer = -1;             // blend layer whose weight falls 1 → 0, -1 none
  int32_t incomingLayer = -1;             // blend layer whose weight rises 0 → 1, -1 none
  float transitionElapsed = 0.f;          // seconds
  float transitionDuration = 0.f;         // seconds
  float pendingTransitionTime = 0.f;      // seconds: for the awaited file, and the face fade
  // Layer 0: the current generator's output; layer 1: the frozen snapshot in blendFrom. No joint
  // weights.
  std::array<Rig::BlendingLayer, 2> blendLayers{};
  // Stands in for a joint the actor's 3D lacks; never written, so it always reads as zeros.
  RE::NiTransform scratchTransform{};
  FileID pendingAnimation;  // the file this graph requested and awaits
  PoseBufferPool pool;
  std::vector<std::pair<RE::BSFixedString, RE::BSFixedString>> events;  // this frame's (name, payload)
  // Per joint: the local matrices last written to the nodes, once composed (MaterializeLastPose);
  // between the generators' setups also their scratch.
  std::vector<Rig::Float4x4> localMatrices;
  // The pose last written while localMatrices does not hold it yet, else empty. It lies in the
  // generator's output or blendOutput, unchanged until the next Generate: whatever replaces,
  // destroys or sets up the generator composes it first.
  std::span<const Rig::SoaTransform> lastPose;
  OzzSkeleton::JointMask controlledJoints;   // only set joints are written
  PoseBufferHandle gamePose;     // the game's own pose of this frame, read from the nodes
  PoseBufferHandle blendFrom;    // frozen snapshot a transition fades out of
  PoseBufferHandle blendOutput;  // result of the transition blend
  Face::GraphStubPtr faceStub;                     // face morph state shared with the face update, or null
  std::unique_ptr<Face::EyeTargetNodes> eyes;      // only for the skeleton named "HumanRace" (any case)
  Owned<Physics::RootMotionTracker> rootMotion;    // while the generator requires root motion
  RE::NiPointer<RE::NiAVObject> root;              // the actor's current 3D root (kept alive while bound)
  RE::BSFaceGenAnimationData* faceKey = nullptr;   // face data of the current 3D, or null
};

class Graph final : public FileRequesterBase, public IAnimEventHandler {
 public:
  // Bits of `flags`.
  enum GraphFlags : uint16_t {
    NoActor3D = 0x0002,
    InTransition = 0x0008,
    HasGenerator = 0x0010,
    LoadPending = 0x0020,
    SequencerLoadPending = 0x0080,
    ControlsPosition = 0x0100,
    EyeRedirectPending = 0x2000,
    Actor3DChanged = 0x4000,
    PoseWritten = 0x8000,
  };

  // What a transition blends between; see StartTransition.
  enum class TRANSITION_TYPE : uint8_t {
    GameToGenerator = 1,        // no generator, none in transition; one arrives: fade in from the game's pose
    GeneratorToGame = 2,        // a generator is current, none arrives: fade back to the game's pose
    TransitionToGame = 3,       // a transition runs, none arrives: fade from the snapshot to the game's pose
    SnapshotToGenerator = 4,    // one arrives while a generator is current or a transition runs
  };

  // The graph of `actor` (null for a null actor): skeleton from the actor's race (the default
  // skeleton without one), the position lock captured where the actor stands, and, when the actor
  // has loaded 3D, bound to it (OnSet3D under the actor's 3D read lock).
  static std::shared_ptr<Graph> Create(RE::Actor* actor);
  // Use Create; public only for make_shared. Initial flags NoActor3D | ControlsPosition.
  explicit Graph(RE::Actor* actor);
  // Leaves the sync group, forgets the face key, restores the eye nodes, and destroys the
  // generator before LoadedData, so its pose buffer goes back to a living pool.
  ~Graph() override;

  // ---- File requests (FileRequesterBase)
  // Main thread; takes `mutex`. The awaited file (the latest request) starts with a transition of
  // pendingTransitionTime; a null file (failed load) only clears LoadPending; others are ignored.
  void OnAnimationLoaded(const FileID& id, std::shared_ptr<IAnimationFile> file) override;
  // Synchronous inside FileManager::RequestAnimation: only the latest request counts, an older one
  // still queued is cancelled.
  void OnAnimationRequested(const FileID& id) override;

  // ---- Events (IAnimEventHandler): collected for the frame and dropped at the end of Update.
  // Nothing without LoadedData.
  void QueueEvent(RE::BSFixedString name, RE::BSFixedString payload) override;

  // ---- Operations
  // Makes `next` current, blending over `durationSeconds` (a value that is not finite counts as
  // 0); a null `next` returns the actor to the game's own animation. Without LoadedData `next` is
  // destroyed and nothing changes. See TRANSITION_TYPE.
  void StartTransition(std::unique_ptr<Generator> next, float durationSeconds);
  // The per-frame step. `dtSeconds` advances time; `updatePose` false (the game does not pose the
  // actor this frame) writes the last pose again instead of generating one.
  void Update(float dtSeconds, bool updatePose);
  // The actor's 3D changed (null = removed): rebinds the skeleton's joints to the nodes of the new
  // root by name (a joint without a node is bound to the scratch transform), or saves the current
  // animation's file and drops LoadedData.
  void OnSet3D(RE::NiAVObject* root);
  // The skeletons have loaded (after the game's data): a graph still on the default skeleton takes
  // its race's now when nothing plays, blends or is sequenced, else at its next OnSet3D.
  void OnSkeletonsLoaded();
  // Starts `id` (drops a sequencer first): requests it now, or, without 3D, remembers it to start
  // with a 0.2 s blend once the 3D is set.
  void LoadAndStart(const FileID& id, float transitionSeconds);
  // Drops the sequencer (a request it had in flight is cancelled), optionally with a one-second
  // return to the game's animation, and announces the end of the sequence on the main thread.
  // May be called from inside the sequencer's own step: the sequencer is gone when it returns.
  void DetachSequencer(bool transitionOut);
  // Withdraws the single play still awaited: its queued request (and LoadPending), or the file
  // saved to start once the 3D is set. A newer request (a sequence) then is the only one counting.
  void WithdrawPendingPlay();
  // The position lock, applied after every Update: while ControlsPosition is clear the lock
  // follows the actor; when set, the actor is held at the locked heading and position (re-captured
  // when the actor changed cell). `poseUpdated` false moves the character controller through a
  // main-thread task instead of moving by axis.
  void PushRootOutput(bool poseUpdated);

  // ---- Steps (public for the collaborators of the same frame: sequencer, sync group, face)
  void SetHas3D(bool has3D);
  void AdvanceTransition(float dtSeconds);
  // The blend factor m of the frame: ease(elapsed / duration); 1 for a zero-length transition.
  float GetTransitionWeight() const;
  // gamePose = the nodes' current local transforms, decomposed (a missing joint reads as
  // translation 0, identity rotation, scale 0).
  void ReadGamePose();
  // blendFrom = the pose last written (PoseWritten), else the game's pose.
  void SnapshotPose();
  // Composes `pose` (when it holds the skeleton's records) and copies the controlled joints'
  // matrices into their nodes, keeping the pose as lastPose; an empty pose writes the last one
  // again. A skeleton of fewer than 2 joints is never written (PoseWritten is still set). A matrix
  // that is not finite is never copied: that node keeps what the game gave it this frame.
  void ApplyPose(float dtSeconds, std::span<const Rig::SoaTransform> pose);
  // localMatrices = the pose last written: composes lastPose, if pending, and forgets it.
  void MaterializeLastPose();
  // Asks for the cache lines ApplyPose writes (needs LoadedData).
  void PrefetchPoseTargets() const;

  void AttachFace(bool attach, float durationSeconds);
  void ApplyEyeTargets();
  void RestoreEyeTargets();
  // What the current generator learns at OnGraphSetup. Needs LoadedData.
  GraphSetupInfo MakeSetupInfo();
  // lockedCell, lockedRotation and lockedPosition from the actor as it stands.
  void CaptureLock();

  // ---- Sync groups (SyncInstance.h). With `mutex` held; each takes only the group's mutex.
  // Makes this graph the owner of its group, founding one when it has none (a follower thus takes
  // over the group it is in).
  void SyncWithSelfAsOwner();
  // Leaves the current group, then joins `ownerGroup` as a follower (null: stays in none). Take
  // the owner's group pointer while the owner is locked and hand that copy here, so a concurrent
  // StopSyncing on the owner cannot race with the read.
  void SyncTo(std::shared_ptr<SyncInstance> ownerGroup);
  // The same with the group read from `owner`, whose mutex this takes for the read (never call it
  // holding owner.mutex); `owner` may be this graph, which then only leaves its group.
  void SyncTo(Graph& owner);
  // Leaves the group, if any (StopSyncing, an owner gone, destruction).
  void LeaveSync();

  bool HasFlag(uint16_t flag) const { return (flags & flag) != 0; }
  void SetFlag(uint16_t flag, bool on = true) { flags = on ? uint16_t(flags | flag) : uint16_t(flags & ~flag); }
  // Nothing plays, blends or is awaited: the per-frame hook removes such a graph.
  bool IsIdle() const { return !HasFlag(InTransition | HasGenerator | LoadPending | SequencerLoadPending); }

  // ---- Fields (guarded by `mutex`)
  std::mutex mutex;
  uint16_t flags = NoActor3D | ControlsPosition;
  RE::NiPointer<RE::Actor> actor;
  // The game session the graph was made in; its sequence events carry it.
  const std::uint64_t session = SequenceSession();
  // The race's skeleton, never null. A graph made before the skeletons loaded has the default one
  // and takes its race's once (OnSkeletonsLoaded, or its next 3D change); otherwise fixed.
  std::shared_ptr<OzzSkeleton> skeleton;
  RE::NiPoint3 lockedRotation;            // radians (x, y, z), captured for the position lock
  RE::NiPoint3 lockedPosition;            // game units, captured for the position lock
  std::vector<RE::NiTransform*> nodes;    // per joint: the node's local transform, or the scratch
  std::shared_ptr<SyncInstance> syncInstance;
  Owned<Sequencer> sequencer;
  std::unique_ptr<Generator> generator;
  std::unique_ptr<LoadedData> loadedData;   // while the actor has 3D
  std::unique_ptr<FileID> savedAnimation;   // while it has none: the file to restart when 3D returns
  RE::TESObjectCELL* lockedCell = nullptr;  // where the lock was captured
  // Blend of an animation restarted when the 3D returns (the saved file, a sequence's phase).
  static constexpr float kRestartBlendSeconds = 0.2f;

  // The game must keep computing its own pose because the graph reads it. Read by the per-frame
  // hook before it takes `mutex`.
  std::atomic<bool> gamePoseRequired{true};

 private:
  void CreateLoadedData();
  void CancelPendingRequest();
  // On the default skeleton while the actor's race now has its own.
  bool WaitsForRaceSkeleton() const;
  // Takes the race's skeleton. With 3D, what was bound to the old one goes as when the 3D is lost
  // (the file playing or awaited is saved, to be requested again for the new skeleton); the
  // caller binds the 3D again.
  void AdoptRaceSkeleton();

  // Collaborators with files of their own. The graph reaches each of them only here, so wiring
  // one in changes these functions and nothing else.
  // Sequencer (Sequencer.h): its per-frame step (may replace the generator or drop the sequencer);
  // whether `id` is the file it awaits; offering it a file (true = taken); telling it the 3D is
  // gone, and that it is back; cancelling its request in flight before it is dropped.
  void SequencerStep();
  bool SequencerAwaits(const FileID& id) const;
  bool SequencerTakesFile(const FileID& id, const std::shared_ptr<IAnimationFile>& file);
  void SequencerGraphUnloaded();
  void SequencerGraphLoaded();
  void SequencerCancelRequest();
  // The sequence-ended notification, dispatched by the graph manager on the main thread.
  void PostSequenceEnded();
  // Sync group (SyncInstance.h): this graph's per-frame step (leaving a group whose owner is
  // gone), and what a follower copies from its owner (run with the owner's mutex held too).
  void SyncStep(float dtSeconds);
  void FollowOwner(Graph& owner, bool ownerUpdated, float dtSeconds);
  // Root-motion tracker (Physics): created (zeroed) or dropped as the new generator requires, and
  // updated once per posed frame from the root's world transforms.
  void SetRootMotionRequired(bool required);
  void UpdateRootMotion(float dtSeconds);
};

}  // namespace Animation
