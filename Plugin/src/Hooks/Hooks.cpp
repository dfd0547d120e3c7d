#include "Hooks/Hooks.h"

#include <atomic>
#include <mutex>

#include "Animation/Face.h"
#include "Animation/GraphManager.h"
#include "Platform/FaceData.h"
#include "Platform/Forms.h"

namespace Hooks {

namespace {

// The game's functions found at installation. Written before the patch goes in, so a handler
// never reads an empty one.
std::atomic<Game::UpdateAnimationGraphFn> gUpdateAnimation{&Game::GameFunctions::UpdateAnimationGraphManager};
std::atomic<Game::Set3DFn> gSet3D{&Game::GameFunctions::Set3D};
std::atomic<Game::PerspectiveSwitchFn> gPerspective{&Game::GameFunctions::HandlePlayerPerspectiveSwitch};
std::atomic<Game::DropAllRunningDataFn> gScriptReset{&Game::GameFunctions::DropAllRunningData};
std::atomic<Game::UpdateBlinkingFn> gBlink{&Game::GameFunctions::UpdateBlinking};
std::atomic<Game::FaceUpdateFn> gFaceUpdate{&Game::GameFunctions::UpdateFace};
std::atomic<void (*)()> gClearScriptEvents{nullptr};

template <class Fn>
bool Install(std::uintptr_t address, Fn handler, std::atomic<Fn>& original, bool callSite) {
  if (address == 0) return false;
  const std::uintptr_t current = Host::ReadHookPoint(address);
  const std::uintptr_t ours = Host::FunctionAddress(handler);
  if (current == ours) return true;
  if (current == 0) return false;
  const Fn previous = original.exchange(reinterpret_cast<Fn>(current));
  const bool patched =
      callSite ? Host::PatchCallSite(address, ours) : Host::PatchVirtualSlot(address, ours);
  if (!patched) original.store(previous);
  return patched;
}

}  // namespace

bool InstallAnimationUpdate() {
  return Install(Host::GetCallSiteAddress(Game::kActorUpdateID, Game::kUpdateAnimationGraphOffset),
                 &OnAnimationUpdate, gUpdateAnimation, true);
}
bool InstallSet3D() {
  return Install(Host::GetVirtualSlotAddress(Game::kActorVtableID, Game::kSet3DSlot), &OnSet3D, gSet3D, false);
}
bool InstallPerspectiveSwitch() {
  return Install(Host::GetVirtualSlotAddress(Game::kEyeTrackingVtableID, Game::kPerspectiveSwitchSlot),
                 &OnPerspectiveSwitch, gPerspective, false);
}
bool InstallScriptReset() {
  return Install(Host::GetVirtualSlotAddress(Game::kScriptMachineVtableID, Game::kDropAllRunningDataSlot),
                 &OnScriptReset, gScriptReset, false);
}
bool InstallBlink() {
  return Install(Host::GetCallSiteAddress(Game::kFaceUpdateBodyID, Game::kUpdateBlinkingOffset), &OnUpdateBlinking,
                 gBlink, true);
}
bool InstallFaceUpdate() {
  return Install(Host::GetCallSiteAddress(Game::kFaceUpdateCallerID, Game::kFaceUpdateOffset), &OnFaceUpdate,
                 gFaceUpdate, true);
}

bool InstallAll() {
  bool ok = InstallScriptReset();
  ok &= InstallAnimationUpdate();
  ok &= InstallPerspectiveSwitch();
  ok &= InstallSet3D();
  ok &= InstallBlink();
  ok &= InstallFaceUpdate();
  return ok;
}

void SetScriptEventsClear(void (*clear)()) { gClearScriptEvents.store(clear); }

void OnAnimationUpdate(RE::IAnimationGraphManagerHolder* holder, RE::BSAnimationUpdateData* data, void* context) {
  Animation::GraphManager::GetSingleton().RunAnimationUpdate(holder, data, context,
                                                             gUpdateAnimation.load(std::memory_order_relaxed));
}

bool OnSet3D(RE::Actor* actor, RE::NiAVObject* root, bool queueTasks, bool keepOld) {
  const bool result = gSet3D.load(std::memory_order_relaxed)(actor, root, queueTasks, keepOld);
  Animation::GraphManager::GetSingleton().OnActor3DChanged(actor, root);
  return result;
}

bool OnPerspectiveSwitch(void* handler, void* camera) {
  const bool result = gPerspective.load(std::memory_order_relaxed)(handler, camera);
  // The game rebuilt the player's eye entry from the eye nodes: the redirection must be redone.
  if (const auto graph = Animation::GraphManager::GetSingleton().GetGraph(RE::PlayerCharacter::GetSingleton(), false)) {
    std::lock_guard graphLock(graph->mutex);
    graph->SetFlag(Animation::Graph::EyeRedirectPending);
  }
  return result;
}

bool OnScriptReset(RE::BSScript::Internal::VirtualMachine* vm) {
  Animation::GraphManager::GetSingleton().Reset();
  Animation::Face::FaceAnimationRegistry::GetSingleton().Clear();
  if (void (*clear)() = gClearScriptEvents.load()) clear();
  return gScriptReset.load(std::memory_order_relaxed)(vm);
}

void OnUpdateBlinking(RE::BSFaceGenAnimationData* face, float deltaSeconds) {
  if (face != nullptr && Animation::Face::FaceAnimationRegistry::GetSingleton().OnBlinkUpdate(*face)) return;
  gBlink.load(std::memory_order_relaxed)(face, deltaSeconds);
}

bool OnFaceUpdate(RE::BSFaceGenAnimationData* face, float deltaSeconds, bool flag) {
  const bool result = gFaceUpdate.load(std::memory_order_relaxed)(face, deltaSeconds, flag);
  if (face != nullptr) Animation::Face::FaceAnimationRegistry::GetSingleton().OnFaceUpdate(*face, deltaSeconds);
  return result;
}

}  // namespace Hooks
