// The library's static objects whose construction order matters, kept in one translation unit so
// that declaration order is construction order: the C interface's handle table; the panel's
// file-list listener, whose set-up creates the file manager (its worker thread); the script event
// manager; hook registrations 1 and 2; the blend-graph node registry; hook registrations 3 to 7.

#include <atomic>

#include "API/HandleTable.h"
#include "API/UserGenerator.h"
#include "Animation/FileManager.h"
#include "Commands/Input.h"
#include "Hooks/Hooks.h"
#include "Panel/Panel.h"
#include "Papyrus/EventManager.h"
#include "Platform/Hooks.h"
#include "Procedural/PNode.h"
#include "Util/DataFolder.h"
#include "Util/General.h"
#include "main/Plugin.h"

namespace {

// Creates the file manager during library load and stops its worker at unload, before the
// loaders' code goes away with the library; hands the default logger back as well.
struct Lifetime {
  Lifetime() {
    // The data folder is read by loads on the worker: made first, it outlives the worker's stop.
    Util::GetDataFolder();
    VYRAPI_HandleTable::Get();
    Animation::FileManager::GetSingleton();
    Panel::InitFileList();
    Papyrus::EventManager::GetSingleton();
  }
  ~Lifetime() { End(); }
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;

  static void End() {
    static std::atomic<bool> ended{false};
    if (ended.exchange(true)) return;
    // Every custom generator still playing hears that it ended before the library goes.
    Plugin::Api::EndAllUserGenerators();
    Animation::FileManager::GetSingleton().StopWorker();
    Plugin::CloseLog();
  }
};
Lifetime gLifetime;

// At dlclose the library's finalisers run before its static objects are destroyed, so the worker
// stops while everything a load reads (skeletons, the node registry, name tables made on first
// use, after gLifetime) still exists. At process exit the static objects go first; gLifetime's
// destructor then ends it in its place, and this finds nothing left to do.
__attribute__((destructor)) void EndBeforeStaticObjects() { Lifetime::End(); }

std::atomic<Game::PerformInputProcessingFn> gPerformInputProcessing{&Game::GameFunctions::PerformInputProcessing};

// Key dispatch, then the game's own input processing.
void OnPerformInputProcessing(RE::PlayerCamera* camera, const RE::InputEvent* events) {
  Tasks::Input::ProcessInput(camera, events, gPerformInputProcessing.load(std::memory_order_relaxed));
}

using Util::Call5Hook;
using Util::VFuncHook;

VFuncHook<Game::PerformInputProcessingFn> gInputHook(gPerformInputProcessing, Game::kPlayerCameraVtableID,
                                                     Game::kPerformInputProcessingSlot, &OnPerformInputProcessing,
                                                     "PlayerCamera::PerformInputProcessing");
VFuncHook<Game::DropAllRunningDataFn> gResetHook(Hooks::Originals::scriptReset, Game::kScriptMachineVtableID,
                                                 Game::kDropAllRunningDataSlot, &Hooks::OnScriptReset,
                                                 "BSScript::Internal::VirtualMachine::DropAllRunningData");
// The node types are all present before the first graph loads.
struct NodeRegistryFill {
  NodeRegistryFill() { Animation::Procedural::PNodeRegistry::Find("actor"); }
};
NodeRegistryFill gNodeRegistry;
Call5Hook<Game::UpdateAnimationGraphFn> gUpdateHook(Hooks::Originals::updateAnimation, Game::kActorUpdateID,
                                                    Game::kUpdateAnimationGraphOffset, &Hooks::OnAnimationUpdate,
                                                    "IAnimationGraphManagerHolder::UpdateAnimationGraphManager");
VFuncHook<Game::PerspectiveSwitchFn> gPerspectiveHook(Hooks::Originals::perspectiveSwitch, Game::kEyeTrackingVtableID,
                                                      Game::kPerspectiveSwitchSlot, &Hooks::OnPerspectiveSwitch,
                                                      "::HandlePlayerPerspectiveSwitchForEyeTracking");
VFuncHook<Game::Set3DFn> gSet3DHook(Hooks::Originals::set3D, Game::kActorVtableID, Game::kSet3DSlot, &Hooks::OnSet3D,
                                    "Actor::Set3D");
Call5Hook<Game::UpdateBlinkingFn> gBlinkHook(Hooks::Originals::blink, Game::kFaceUpdateBodyID,
                                             Game::kUpdateBlinkingOffset, &Hooks::OnUpdateBlinking,
                                             "BSFaceGenAnimationData::UpdateBlinking");
Call5Hook<Game::FaceUpdateFn> gFaceHook(Hooks::Originals::faceUpdate, Game::kFaceUpdateCallerID,
                                        Game::kFaceUpdateOffset, &Hooks::OnFaceUpdate,
                                        "BSFaceGenAnimationData::Update");

}  // namespace
