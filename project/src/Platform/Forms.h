#pragma once
// Game forms: the form base `RE::TESForm` with look-ups by form ID and editor ID, races, cells,
// placed references and actors (counted), the player character.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "Platform/Api.h"
#include "Platform/Nodes.h"
#include "Platform/RefCount.h"

namespace Game {
class World;
struct GameFunctions;
}

namespace RE {

enum class FormType : std::uint8_t { kNone = 0, kRace, kCell, kReference, kActor };

// A game form: 32-bit form ID (unique in the world), editor ID (may be empty), form type.
// ID, editor ID and type never change. Thread: reading any; look-ups any (they take the world's
// form-table lock). A pointer from a look-up stays valid while the form is in the world; for an
// actor, take a counted reference (NiPointer) before the next frame or before leaving the main
// thread.
class VYR_GAME_API TESForm {
 public:
  TESForm(FormType type, std::uint32_t formID, std::string_view editorID);
  TESForm(const TESForm&) = delete;
  TESForm& operator=(const TESForm&) = delete;
  virtual ~TESForm();

  static bool IsKindOf(const TESForm&) noexcept { return true; }

  std::uint32_t GetFormID() const noexcept { return formID_; }
  std::string_view GetFormEditorID() const noexcept { return editorID_; }
  FormType GetFormType() const noexcept { return type_; }

  // True when this form is a T (TESRace, TESObjectCELL, TESObjectREFR, Actor, PlayerCharacter).
  template <class T>
  bool Is() const noexcept {
    return T::IsKindOf(*this);
  }
  // This form as a T, or null when it is not one.
  template <class T>
  T* As() noexcept {
    return Is<T>() ? static_cast<T*>(this) : nullptr;
  }
  template <class T>
  const T* As() const noexcept {
    return Is<T>() ? static_cast<const T*>(this) : nullptr;
  }

  // The live world's form with this ID, or null (no world, unknown ID, deleted actor).
  static TESForm* LookupByID(std::uint32_t formID) noexcept;
  // The form whose editor ID equals `editorID` exactly (case-sensitive), or null; "" finds nothing.
  static TESForm* LookupByEditorID(std::string_view editorID) noexcept;
  template <class T>
  static T* LookupByID(std::uint32_t formID) noexcept {
    TESForm* form = LookupByID(formID);
    return form ? form->As<T>() : nullptr;
  }
  template <class T>
  static T* LookupByEditorID(std::string_view editorID) noexcept {
    TESForm* form = LookupByEditorID(editorID);
    return form ? form->As<T>() : nullptr;
  }

 private:
  FormType type_;
  std::uint32_t formID_;
  std::string editorID_;
};

// A race: its editor ID names the skeleton, its skeleton model path names the model the game loads
// for its actors. Immutable. Thread: any.
class VYR_GAME_API TESRace : public TESForm {
 public:
  TESRace(std::uint32_t formID, std::string_view editorID, std::string_view skeletonModelPath);
  static bool IsKindOf(const TESForm& form) noexcept { return form.GetFormType() == FormType::kRace; }

  // Path of the race's skeleton model, as the model store knows it ("" when none).
  const char* GetSkeletonModelPath() const noexcept { return skeletonModelPath_.c_str(); }

 private:
  std::string skeletonModelPath_;
};

// A named cell; every reference is in exactly one. Immutable. Thread: any.
class VYR_GAME_API TESObjectCELL : public TESForm {
 public:
  TESObjectCELL(std::uint32_t formID, std::string_view editorID, std::string_view name);
  static bool IsKindOf(const TESForm& form) noexcept { return form.GetFormType() == FormType::kCell; }

  const char* GetName() const noexcept { return name_.c_str(); }

 private:
  std::string name_;
};

// A placed reference: display name, parent cell, position (game units) and rotation angles
// (radians: x pitch, y roll, z heading), and its loaded 3D root. Counted: the world holds one
// reference while the form is in the world; others keep a deleted reference alive.
// Thread: placement read/write from any thread (its own small lock); the 3D root is read under the
// 3D lock from any thread and changed only by the game's Set3D on the main thread between frames.
class VYR_GAME_API TESObjectREFR : public TESForm, public NiRefObject {
 public:
  TESObjectREFR(std::uint32_t formID, std::string_view editorID, std::string_view displayName);
  static bool IsKindOf(const TESForm& form) noexcept {
    return form.GetFormType() == FormType::kReference || form.GetFormType() == FormType::kActor;
  }

  bool IsActor() const noexcept { return GetFormType() == FormType::kActor; }
  const char* GetDisplayFullName() const noexcept { return displayName_.c_str(); }
  // The cell the reference is in; null only before it is placed.
  TESObjectCELL* GetParentCell() const noexcept { return parentCell_.load(std::memory_order_acquire); }

  NiPoint3 GetPosition() const;
  // Also moves the character controller, when there is one.
  void SetPosition(NiPoint3 position);
  // Sets one coordinate: axis 'X', 'Y' or 'Z' (upper case). Any other letter changes nothing
  // (false). Also moves the character controller.
  bool SetPositionByAxis(char axis, float value);
  NiPoint3 GetAngle() const;
  void SetAngle(NiPoint3 angle);
  void SetAngleX(float radians);
  void SetAngleY(float radians);
  void SetAngleZ(float radians);

  // The loaded 3D root (a counted reference, taken under the 3D lock); null without 3D.
  NiPointer<NiAVObject> Get3D() const;

  // Holds the 3D lock for reading; Root() stays this reference's 3D until the lock is released.
  class Loaded3DReadLock {
   public:
    explicit Loaded3DReadLock(const TESObjectREFR& ref) : lock_(ref.loaded3DMutex_), root_(ref.loaded3D_.get()) {}
    NiAVObject* Root() const noexcept { return root_; }

   private:
    std::shared_lock<std::shared_mutex> lock_;
    NiAVObject* root_;
  };
  Loaded3DReadLock Lock3DForRead() const { return Loaded3DReadLock(*this); }

 protected:
  TESObjectREFR(FormType type, std::uint32_t formID, std::string_view editorID, std::string_view displayName);
  ~TESObjectREFR() override;
  // Called with the new position after every position change (the placement lock is not held).
  virtual void OnPositionChanged(NiPoint3 /*position*/) {}

 private:
  friend class Game::World;
  friend struct Game::GameFunctions;

  std::string displayName_;
  std::atomic<TESObjectCELL*> parentCell_{nullptr};
  mutable std::mutex placementMutex_;
  NiPoint3 position_;
  NiPoint3 angle_;
  mutable std::shared_mutex loaded3DMutex_;
  NiPointer<NiAVObject> loaded3D_;
};

// The game's animation-graph holder part of an actor. The system keys actors' graphs by the
// address of this part; Actor::FromGraphHolder converts back. Thread: any.
class VYR_GAME_API IAnimationGraphManagerHolder {
 protected:
  IAnimationGraphManagerHolder() = default;
  ~IAnimationGraphManagerHolder() = default;

 private:
  // The game's own graph manager (unused here). A member keeps this part a distinct sub-object with
  // its own address, as in the game.
  void* graphManager_ = nullptr;
};

// An actor's character controller: mirrors the actor's position; placing it moves it alone.
// Thread: any (its own lock).
class VYR_GAME_API bhkCharacterController {
 public:
  NiPoint3 GetPosition() const;
  // Places the controller.
  void SetPosition(NiPoint3 position);

 private:
  mutable std::mutex mutex_;
  NiPoint3 position_;
};

// An actor: a reference with a race, an optional character controller and an animation-graph
// holder part. Thread: as TESObjectREFR; the simulation controls (idle pose, skip) are set on the
// main thread between frames.
class VYR_GAME_API Actor : public TESObjectREFR, public IAnimationGraphManagerHolder {
 public:
  // Writes the game's own pose into the actor's nodes after the rest pose has been written (every
  // node's local = its rest local). Runs inside the game's animation update, on an update thread.
  using IdlePoseProvider = std::function<void(Actor& actor, NiAVObject& root, float deltaSeconds)>;

  Actor(std::uint32_t formID, std::string_view editorID, std::string_view displayName, TESRace* race,
        bool hasCharacterController);
  static bool IsKindOf(const TESForm& form) noexcept { return form.GetFormType() == FormType::kActor; }

  TESRace* GetRace() const noexcept { return race_; }
  // Null when the actor has none.
  bhkCharacterController* GetCharController() noexcept { return controller_.get(); }
  bool IsPlayerRef() const noexcept { return isPlayer_; }

  IAnimationGraphManagerHolder* AsGraphHolder() noexcept { return this; }
  const IAnimationGraphManagerHolder* AsGraphHolder() const noexcept { return this; }
  // The actor whose holder part this is; null for null. Only actors have holders.
  static Actor* FromGraphHolder(IAnimationGraphManagerHolder* holder) noexcept { return static_cast<Actor*>(holder); }

  // Simulation controls.
  void SetIdlePoseProvider(IdlePoseProvider provider) { idlePose_ = std::move(provider); }
  // When set, the game itself skips this actor's pose every frame (it sets the update's skip flag).
  void SetGameSkipsPose(bool skip) noexcept { gameSkipsPose_.store(skip, std::memory_order_relaxed); }
  bool GameSkipsPose() const noexcept { return gameSkipsPose_.load(std::memory_order_relaxed); }

 protected:
  Actor(std::uint32_t formID, std::string_view editorID, std::string_view displayName, TESRace* race,
        bool hasCharacterController, bool isPlayer);
  ~Actor() override;
  void OnPositionChanged(NiPoint3 position) override;

 private:
  friend class Game::World;
  friend struct Game::GameFunctions;

  TESRace* race_;
  std::unique_ptr<bhkCharacterController> controller_;
  bool isPlayer_;
  std::atomic<bool> gameSkipsPose_{false};
  IdlePoseProvider idlePose_;
  // The face data of the current 3D, cached by Set3D (null without face).
  BSFaceGenAnimationData* face_ = nullptr;
};

// The player's actor; at most one per world.
class VYR_GAME_API PlayerCharacter : public Actor {
 public:
  PlayerCharacter(std::uint32_t formID, std::string_view editorID, std::string_view displayName, TESRace* race,
                  bool hasCharacterController);
  static bool IsKindOf(const TESForm& form) noexcept {
    return form.GetFormType() == FormType::kActor && static_cast<const Actor&>(form).IsPlayerRef();
  }
  // The live world's player, or null.
  static PlayerCharacter* GetSingleton() noexcept;

 protected:
  ~PlayerCharacter() override;
};

}  // namespace RE
