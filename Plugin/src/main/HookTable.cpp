// The library's static objects whose construction order matters, kept in one translation unit so
// that declaration order is construction order: the C interface's handle table; the panel's
// file-list listener, whose set-up creates the file manager (its worker thread); the script event
// manager; hook registrations 1 and 2; the blend-graph node registry; hook registrations 3 to 7.

#include <atomic>

#include "API/HandleTable.h"
#include "API/UserGenerator.h"
#include "Animation/Face.h"
#include "Animation/FileManager.h"
#include "Animation/GraphManager.h"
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

// The library's end, once: the graphs are released, every custom generator still playing hears
// that it ended, the file worker stops, the default logger is handed back.
void EndOfLibrary() {
  static std::atomic<bool> ended{false};
  if (ended.exchange(true)) return;
  // The graphs go while all they reach still exists; they hold the game's actors by counted
  // reference, which the game would otherwise never get back.
  Animation::GraphManager::GetSingleton().Reset();
  Animation::Face::FaceAnimationRegistry::GetSingleton().Clear();
  Plugin::Api::EndAllUserGenerators();
  Animation::FileManager::GetSingleton().StopWorker();
  Plugin::CloseLog();
}

// Runs at unload before any static object of the library is destroyed (the library's finaliser
// functions run before its static destructors): the file worker, inside a load, still uses
// objects made after gLifetime (the data folder, the skeletons), which go before gLifetime does.
__attribute__((destructor)) void EndBeforeStatics() { EndOfLibrary(); }

// Creates the file manager during library load. At process exit the static objects go before the
// finalisers run, so the end comes here, in its place in the order of destruction.
struct Lifetime {
  Lifetime() {
    // The data folder is read by loads on the worker: made first, it outlives the worker's stop.
    Util::GetDataFolder();
    VYRAPI_HandleTable::Get();
    Animation::FileManager::GetSingleton();
    Panel::InitFileList();
    Papyrus::EventManager::GetSingleton();
  }
  ~Lifetime() { EndOfLibrary(); }
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;
};
Lifetime gLifetime;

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
