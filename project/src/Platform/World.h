#pragma once
// The simulated game world: forms (races, cells, actors, the player), skeleton models, actors' 3D,
// the eye-tracking table, the player camera, and the frame loop that drives the game's hook points.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Platform/AnimationUpdate.h"
#include "Platform/Api.h"
#include "Platform/EyeTracking.h"
#include "Platform/Forms.h"
#include "Platform/Hooks.h"
#include "Platform/Input.h"
#include "Platform/Models.h"
#include "Platform/WorkerPool.h"

namespace Game {

struct WorldOptions {
  // Threads running the per-actor animation updates, the main thread counted (1 = main thread only).
  unsigned animationThreads = 1;
  // The game executable's folder (the data folder is <folder>/Data/VYR).
  std::filesystem::path gameFolder;
};

struct ActorDesc {
  std::uint32_t formID = 0;  // unique, not 0
  std::string editorID;
  std::string displayName;
  RE::TESRace* race = nullptr;
  RE::TESObjectCELL* cell = nullptr;
  RE::NiPoint3 position;
  RE::NiPoint3 angle;  // radians: x pitch, y roll, z heading
  bool characterController = false;
  bool player = false;  // at most one player per world
  bool load3D = true;   // load the race's skeleton model as the actor's 3D (through Set3D)
};

// One world per process at a time (constructing a second while one lives throws std::logic_error).
// Constructing it starts a fresh game session: the main-thread task queue is opened empty, message
// listeners and loaded modules are forgotten, every hook point holds the game's own function again
// and no page refuses unprotection.
//
// The frame (RunFrame), in order:
//  1. input: the input callback, then the camera's PerformInputProcessing (virtual slot) with the
//     frame's queued input events;
//  2. animation updates, one per actor with 3D, on the worker pool: every node's world is copied to
//     its previous world, then the update record is filled (delta time; skip flag set when the actor
//     is marked GameSkipsPose) and UpdateAnimationGraphManager is called through its call site; the
//     game's function writes the actor's own pose unless the skip flag is set;
//  3. world transforms: world(node) = world(parent) x affine(local); a root's parent world is the
//     actor's placement T(position) x Rz(heading z) x Rx(pitch x) x Ry(roll y) (right-handed
//     rotations about the world axes; roll applies first, heading last); marks are counted and
//     cleared;
//  4. face updates, for each actor whose 3D has face data: BSFaceGenAnimationData::Update through
//     its call site (which calls UpdateBlinking through its own);
//  5. main-thread tasks;
//  6. the script-calls callback.
// Thread: the main thread for everything, except where a member says otherwise.
class VYR_GAME_API World {
 public:
  explicit World(WorldOptions options = {});
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // The live world, or null. Thread: any.
  static World* Get() noexcept;

  // Thread: any.
  std::filesystem::path GetGameFolder() const;
  void SetGameFolder(std::filesystem::path folder);

  // ---- forms (set-up; null when the form ID is 0 or already taken)
  RE::TESRace* AddRace(std::uint32_t formID, std::string_view editorID, std::string_view skeletonModelPath);
  RE::TESObjectCELL* AddCell(std::uint32_t formID, std::string_view editorID, std::string_view name);
  // Null when the form ID is 0 or taken, or for a second player. The world holds one reference.
  RE::NiPointer<RE::Actor> SpawnActor(const ActorDesc& desc);
  // Clears the actor's 3D (through Set3D), takes it out of the form table and drops the world's
  // reference; other references keep the object alive. False when it is not in this world.
  bool DeleteActor(RE::Actor* actor);
  void MoveToCell(RE::TESObjectREFR* ref, RE::TESObjectCELL* cell);
  // Actors in spawn order.
  std::span<const RE::NiPointer<RE::Actor>> GetActors() const noexcept { return actors_; }

  // Thread: any (the form table's shared lock).
  RE::TESForm* LookupByID(std::uint32_t formID) const;
  RE::TESForm* LookupByEditorID(std::string_view editorID) const;
  RE::PlayerCharacter* GetPlayer() const noexcept { return player_.load(std::memory_order_acquire); }

  // ---- models, 3D, eyes, camera
  ModelStore& Models() noexcept { return models_; }
  EyeTrackingTable& EyeTable() noexcept { return eyeTable_; }
  RE::PlayerCamera& Camera() noexcept { return camera_; }
  // Sets (or with null clears) the actor's 3D through the actor's Set3D slot, so a hook sees it.
  bool Set3D(RE::Actor* actor, RE::NiPointer<RE::NiAVObject> root);
  // Loads the race's skeleton model and sets it as the actor's 3D; false when there is no model.
  bool Load3D(RE::Actor* actor);
  // The camera's perspective switch through its slot (the game rebuilds the player's eye entry).
  bool SwitchPlayerPerspective();

  // ---- script machine moments (the machine itself lives elsewhere)
  // DropAllRunningData through its slot; the game's own function runs `onScriptReset` (if set).
  bool ResetScriptMachine(RE::BSScript::Internal::VirtualMachine* vm);
  void SetScriptResetCallback(std::function<void()> onScriptReset) { onScriptReset_ = std::move(onScriptReset); }
  // The script machine's set-up call through its call site.
  void RunScriptMachineSetup(RE::BSScript::IVirtualMachine* vm);

  // ---- frame
  void SetInputCallback(std::function<void()> callback) { onInput_ = std::move(callback); }
  void SetScriptCallsCallback(std::function<void()> callback) { onScriptCalls_ = std::move(callback); }
  // Delivered (chained in queue order) to the next frame's input processing, then dropped.
  void QueueInputEvent(const RE::InputEvent& event);
  void RunFrame(float deltaSeconds);
  std::uint64_t GetFrameCount() const noexcept { return frameCount_; }
  // Wall-clock seconds of the last frame's steps: what the game spends in its own serial passes
  // (world transforms, face updates) is kept apart from the animation updates around the hooks.
  struct FrameTimes {
    double input = 0, animationUpdates = 0, worldTransforms = 0, faceUpdates = 0, rest = 0;
  };
  const FrameTimes& GetLastFrameTimes() const noexcept { return frameTimes_; }
  // Transform-update marks cleared by the world updates so far.
  std::uint64_t GetTransformUpdateCount() const noexcept { return transformUpdates_; }
  // Host exit: runs the waiting main-thread tasks once, then closes the queue (later posts are
  // dropped). Frames must not run afterwards.
  void Shutdown();

 private:
  friend struct GameFunctions;

  bool AddForm(RE::TESForm* form);
  void RemoveForm(RE::TESForm* form);
  static void AnimationUpdateJob(void* context, std::size_t index);
  void UpdateActorAnimation(std::size_t index);

  WorldOptions options_;
  mutable std::mutex folderMutex_;

  mutable std::shared_mutex formsMutex_;
  std::unordered_map<std::uint32_t, RE::TESForm*> formsByID_;
  std::unordered_map<std::string, RE::TESForm*> formsByEditorID_;
  std::vector<std::unique_ptr<RE::TESForm>> ownedForms_;  // races and cells
  std::vector<RE::NiPointer<RE::Actor>> actors_;
  std::atomic<RE::PlayerCharacter*> player_{nullptr};

  ModelStore models_;
  EyeTrackingTable eyeTable_;
  RE::PlayerCamera camera_;

  std::function<void()> onInput_;
  std::function<void()> onScriptCalls_;
  std::function<void()> onScriptReset_;
  std::vector<RE::InputEvent> inputEvents_;
  std::vector<RE::InputEvent> frameInput_;

  // Per-frame lists, capacity kept from frame to frame.
  struct FrameActor {
    RE::Actor* actor;
    RE::NiPointer<RE::NiAVObject> root;
  };
  std::vector<FrameActor> frameActors_;
  float frameDelta_ = 0.f;
  FrameTimes frameTimes_;
  std::uint64_t frameCount_ = 0;
  std::uint64_t transformUpdates_ = 0;

  // Hook-point addresses, resolved once.
  std::uintptr_t inputSlot_ = 0, scriptResetSlot_ = 0, perspectiveSlot_ = 0, set3DSlot_ = 0;
  std::uintptr_t animationCall_ = 0, faceCall_ = 0, scriptSetupCall_ = 0;

  WorkerPool pool_;
};

}  // namespace Game
