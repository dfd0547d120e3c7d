/*
 * Builds the game's forms, looks them up through the live world and guards the placement of
 * references with a lock. Look-ups and singleton getters give null while there is no world. A new
 * position is stored under the placement lock and then reported through OnPositionChanged, which
 * an actor uses to move its character controller. Angle changes take the same lock but are not
 * reported.
 */
#include "Platform/Forms.h"

#include "Platform/World.h"

namespace RE {

TESForm::TESForm(FormType type, std::uint32_t formID, std::string_view editorID)
    : type_(type), formID_(formID), editorID_(editorID) {}

TESForm::~TESForm() = default;

TESForm* TESForm::LookupByID(std::uint32_t formID) noexcept {
  Game::World* world = Game::World::Get();
  return world ? world->LookupByID(formID) : nullptr;
}

TESForm* TESForm::LookupByEditorID(std::string_view editorID) noexcept {
  Game::World* world = Game::World::Get();
  return world ? world->LookupByEditorID(editorID) : nullptr;
}

TESRace::TESRace(std::uint32_t formID, std::string_view editorID, std::string_view skeletonModelPath)
    : TESForm(FormType::kRace, formID, editorID), skeletonModelPath_(skeletonModelPath) {}

TESObjectCELL::TESObjectCELL(std::uint32_t formID, std::string_view editorID, std::string_view name)
    : TESForm(FormType::kCell, formID, editorID), name_(name) {}

TESObjectREFR::TESObjectREFR(std::uint32_t formID, std::string_view editorID, std::string_view displayName)
    : TESObjectREFR(FormType::kReference, formID, editorID, displayName) {}

// Lets a derived class pass its own type, which the IsKindOf tests, and through them Is and As, go
// by.
TESObjectREFR::TESObjectREFR(FormType type, std::uint32_t formID, std::string_view editorID,
                             std::string_view displayName)
    : TESForm(type, formID, editorID), displayName_(displayName) {}

TESObjectREFR::~TESObjectREFR() = default;

NiPoint3 TESObjectREFR::GetPosition() const {
  std::lock_guard lock(placementMutex_);
  return position_;
}

void TESObjectREFR::SetPosition(NiPoint3 position) {
  {
    std::lock_guard lock(placementMutex_);
    position_ = position;
  }
  // Runs after the lock is released: the mutex is not recursive, so an override that called
  // GetPosition would otherwise deadlock.
  OnPositionChanged(position);
}

bool TESObjectREFR::SetPositionByAxis(char axis, float value) {
  NiPoint3 position;
  {
    std::lock_guard lock(placementMutex_);
    switch (axis) {
      case 'X': position_.x = value; break;
      case 'Y': position_.y = value; break;
      case 'Z': position_.z = value; break;
      // Leaves before the report below, so a letter such as 'x' does not touch the controller
      // either.
      default: return false;
    }
    // Copied while still locked, so the report carries one consistent point: (1, 2, 3) with axis
    // 'Z' and value 9 reports (1, 2, 9).
    position = position_;
  }
  OnPositionChanged(position);
  return true;
}

NiPoint3 TESObjectREFR::GetAngle() const {
  std::lock_guard lock(placementMutex_);
  return angle_;
}

void TESObjectREFR::SetAngle(NiPoint3 angle) {
  std::lock_guard lock(placementMutex_);
  angle_ = angle;
}

// Writes one angle in place under the lock, so threads turning different axes do not undo each
// other, as they could by calling GetAngle, editing the result and calling SetAngle.
void TESObjectREFR::SetAngleX(float radians) {
  std::lock_guard lock(placementMutex_);
  angle_.x = radians;
}

void TESObjectREFR::SetAngleY(float radians) {
  std::lock_guard lock(placementMutex_);
  angle_.y = radians;
}

void TESObjectREFR::SetAngleZ(float radians) {
  std::lock_guard lock(placementMutex_);
  angle_.z = radians;
}

// The counted copy is made while the shared lock keeps the root from being replaced, so the
// caller's root stays alive after a later change of 3D.
NiPointer<NiAVObject> TESObjectREFR::Get3D() const {
  std::shared_lock lock(loaded3DMutex_);
  return loaded3D_;
}

NiPoint3 bhkCharacterController::GetPosition() const {
  std::lock_guard lock(mutex_);
  return position_;
}

void bhkCharacterController::SetPosition(NiPoint3 position) {
  std::lock_guard lock(mutex_);
  position_ = position;
}

Actor::Actor(std::uint32_t formID, std::string_view editorID, std::string_view displayName, TESRace* race,
             bool hasCharacterController)
    : Actor(formID, editorID, displayName, race, hasCharacterController, false) {}

// Both kinds of actor get the type kActor, so isPlayer is what PlayerCharacter::IsKindOf tells
// them apart by. The race is held as a plain pointer and must outlive its use by the actor.
Actor::Actor(std::uint32_t formID, std::string_view editorID, std::string_view displayName, TESRace* race,
             bool hasCharacterController, bool isPlayer)
    : TESObjectREFR(FormType::kActor, formID, editorID, displayName),
      race_(race),
      controller_(hasCharacterController ? std::make_unique<bhkCharacterController>() : nullptr),
      isPlayer_(isPlayer) {}

Actor::~Actor() = default;

// Reached from SetPosition and SetPositionByAxis. The controller has its own lock and is updated
// second, so a reader in between can see the actor moved and the controller still at the old
// place.
void Actor::OnPositionChanged(NiPoint3 position) {
  if (controller_) controller_->SetPosition(position);
}

PlayerCharacter::PlayerCharacter(std::uint32_t formID, std::string_view editorID, std::string_view displayName,
                                 TESRace* race, bool hasCharacterController)
    : Actor(formID, editorID, displayName, race, hasCharacterController, true) {}

PlayerCharacter::~PlayerCharacter() = default;

PlayerCharacter* PlayerCharacter::GetSingleton() noexcept {
  Game::World* world = Game::World::Get();
  // The result can be null with a live world too, when it has no player.
  return world ? world->GetPlayer() : nullptr;
}

PlayerCamera* PlayerCamera::GetSingleton() noexcept {
  Game::World* world = Game::World::Get();
  return world ? &world->Camera() : nullptr;
}

}  // namespace RE

namespace Game {

// Defined here rather than beside the table's other methods, which therefore need nothing from
// World.h.
EyeTrackingTable* EyeTrackingTable::GetSingleton() noexcept {
  World* world = World::Get();
  return world ? &world->EyeTable() : nullptr;
}

}  // namespace Game
