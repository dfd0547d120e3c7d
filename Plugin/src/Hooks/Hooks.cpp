/*
 * Connects the animation system to six functions of the game. Each Install function finds a call
 * site or virtual table slot, saves the function found there in Originals and puts a handler in
 * its place. The handlers run this system's part under Util::CatchAll and pass control on to the
 * saved function, whose result is returned unchanged where there is one. The order differs: Set3D,
 * perspective switch and face update call the game first, script reset calls it last, and the
 * blink handler calls it only when the registry has not taken over.
 */
#include "Hooks/Hooks.h"

#include <atomic>
#include <mutex>

#include "Animation/Face.h"
#include "Animation/GraphManager.h"
#include "Platform/FaceData.h"
#include "Platform/Forms.h"
#include "Util/CatchAll.h"

namespace Hooks {

namespace Originals {
// Written before the patch goes in, so a handler never reads an empty one.
std::atomic<Game::UpdateAnimationGraphFn> updateAnimation{&Game::GameFunctions::UpdateAnimationGraphManager};
// Like the others here, this starts as the game's own function and is overwritten by Install with
// whatever the hook point held, so a hook placed there earlier stays in the chain.
std::atomic<Game::Set3DFn> set3D{&Game::GameFunctions::Set3D};
std::atomic<Game::PerspectiveSwitchFn> perspectiveSwitch{&Game::GameFunctions::HandlePlayerPerspectiveSwitch};
std::atomic<Game::DropAllRunningDataFn> scriptReset{&Game::GameFunctions::DropAllRunningData};
std::atomic<Game::UpdateBlinkingFn> blink{&Game::GameFunctions::UpdateBlinking};
std::atomic<Game::FaceUpdateFn> faceUpdate{&Game::GameFunctions::UpdateFace};
}  // namespace Originals

namespace {

// Null until SetScriptEventsClear is called; OnScriptReset skips the call while it is null.
std::atomic<void (*)()> gClearScriptEvents{nullptr};

// Replaces the function at a hook point and keeps the previous one in `original`. Returns true
// when the handler is in place, including when it already was, and false when the address is 0,
// nothing can be read there or the patch fails. `callSite` chooses between patching a call
// instruction and a virtual table slot.
template <class Fn>
bool Install(std::uintptr_t address, Fn handler, std::atomic<Fn>& original, bool callSite) {
  if (address == 0) return false;
  const std::uintptr_t current = Host::ReadHookPoint(address);
  const std::uintptr_t ours = Host::FunctionAddress(handler);
  // Without this check a second installation would save our own handler as the original, and the
  // handler would then call itself without end.
  if (current == ours) return true;
  if (current == 0) return false;
  // Stored before patching because the handler may be called as soon as the patch is in.
  const Fn previous = original.exchange(reinterpret_cast<Fn>(current));
  const bool patched =
      callSite ? Host::PatchCallSite(address, ours) : Host::PatchVirtualSlot(address, ours);
  // A failed patch leaves the hook point as it was, so the earlier original is put back.
  if (!patched) original.store(previous);
  return patched;
}

}  // namespace

bool InstallAnimationUpdate() {
  return Install(Host::GetCallSiteAddress(Game::kActorUpdateID, Game::kUpdateAnimationGraphOffset),
                 &OnAnimationUpdate, Originals::updateAnimation, true);
}
bool InstallSet3D() {
  return Install(Host::GetVirtualSlotAddress(Game::kActorVtableID, Game::kSet3DSlot), &OnSet3D, Originals::set3D,
                 false);
}
bool InstallPerspectiveSwitch() {
  return Install(Host::GetVirtualSlotAddress(Game::kEyeTrackingVtableID, Game::kPerspectiveSwitchSlot),
                 &OnPerspectiveSwitch, Originals::perspectiveSwitch, false);
}
bool InstallScriptReset() {
  return Install(Host::GetVirtualSlotAddress(Game::kScriptMachineVtableID, Game::kDropAllRunningDataSlot),
                 &OnScriptReset, Originals::scriptReset, false);
}
bool InstallBlink() {
  return Install(Host::GetCallSiteAddress(Game::kFaceUpdateBodyID, Game::kUpdateBlinkingOffset), &OnUpdateBlinking,
                 Originals::blink, true);
}
bool InstallFaceUpdate() {
  return Install(Host::GetCallSiteAddress(Game::kFaceUpdateCallerID, Game::kFaceUpdateOffset), &OnFaceUpdate,
                 Originals::faceUpdate, true);
}

bool InstallAll() {
  bool ok = InstallScriptReset();
  // The &= operator does not short-circuit, so a hook that fails makes the result false but does
  // not keep the later ones from being installed.
  ok &= InstallAnimationUpdate();
  ok &= InstallPerspectiveSwitch();
  ok &= InstallSet3D();
  ok &= InstallBlink();
  ok &= InstallFaceUpdate();
  return ok;
}

void SetScriptEventsClear(void (*clear)()) { gClearScriptEvents.store(clear); }

// Every handler catches everything this system throws (Util::CatchAll); the game's own function
// still runs, outside the guard.
std::atomic<bool> gUpdateFailed{false}, gSet3DFailed{false}, gPerspectiveFailed{false}, gResetFailed{false},
    gBlinkFailed{false}, gFaceFailed{false};

// Unlike the other handlers, this one does not call the saved function itself: it hands it to
// RunAnimationUpdate, which decides when it runs.
void OnAnimationUpdate(RE::IAnimationGraphManagerHolder* holder, RE::BSAnimationUpdateData* data, void* context) {
  // The game's update runs inside, between the graph's locks (released on the way out).
  Util::CatchAll(gUpdateFailed, "The animation update handler", [&] {
    Animation::GraphManager::GetSingleton().RunAnimationUpdate(
        holder, data, context, Originals::updateAnimation.load(std::memory_order_relaxed));
  });
}

// The game's function goes first, so OnActor3DChanged runs once the game has finished its own
// change. An exception there does not alter the result.
bool OnSet3D(RE::Actor* actor, RE::NiAVObject* root, bool queueTasks, bool keepOld) {
  const bool result = Originals::set3D.load(std::memory_order_relaxed)(actor, root, queueTasks, keepOld);
  Util::CatchAll(gSet3DFailed, "The Set3D handler",
                 [&] { Animation::GraphManager::GetSingleton().OnActor3DChanged(actor, root); });
  return result;
}

bool OnPerspectiveSwitch(void* handler, void* camera) {
  const bool result = Originals::perspectiveSwitch.load(std::memory_order_relaxed)(handler, camera);
  // The game rebuilt the player's eye entry from the eye nodes: the redirection must be redone.
  Util::CatchAll(gPerspectiveFailed, "The perspective switch handler", [] {
    if (const auto graph =
            Animation::GraphManager::GetSingleton().GetGraph(RE::PlayerCharacter::GetSingleton(), false)) {
      // The flag is set under the graph's own mutex. It only marks the redirection as pending;
      // nothing is redirected here.
      std::lock_guard graphLock(graph->mutex);
      graph->SetFlag(Animation::Graph::EyeRedirectPending);
    }
  });
  return result;
}

// Graphs, face animations and script events are cleared before the script machine drops its
// running data. The three steps share one guard, so an exception in one skips those after it, but
// the game's reset still runs.
bool OnScriptReset(RE::BSScript::Internal::VirtualMachine* vm) {
  Util::CatchAll(gResetFailed, "The script reset handler", [] {
    Animation::GraphManager::GetSingleton().Reset();
    Animation::Face::FaceAnimationRegistry::GetSingleton().Clear();
    if (void (*clear)() = gClearScriptEvents.load()) clear();
  });
  return Originals::scriptReset.load(std::memory_order_relaxed)(vm);
}

void OnUpdateBlinking(RE::BSFaceGenAnimationData* face, float deltaSeconds) {
  // Stays false when the face is null or the registry throws, so in both cases the game's own
  // blinking runs as usual.
  bool replaced = false;
  Util::CatchAll(gBlinkFailed, "The blink handler", [&] {
    replaced = face != nullptr && Animation::Face::FaceAnimationRegistry::GetSingleton().OnBlinkUpdate(*face);
  });
  if (replaced) return;
  Originals::blink.load(std::memory_order_relaxed)(face, deltaSeconds);
}

bool OnFaceUpdate(RE::BSFaceGenAnimationData* face, float deltaSeconds, bool flag) {
  // The game updates the face first, and the registry then works on the outcome. A null face is
  // still passed to the game's function; only the registry call is skipped.
  const bool result = Originals::faceUpdate.load(std::memory_order_relaxed)(face, deltaSeconds, flag);
  Util::CatchAll(gFaceFailed, "The face update handler", [&] {
    if (face != nullptr) Animation::Face::FaceAnimationRegistry::GetSingleton().OnFaceUpdate(*face, deltaSeconds);
  });
  return result;
}

}  // namespace Hooks
