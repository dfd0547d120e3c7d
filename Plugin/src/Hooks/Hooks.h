#pragma once
// The six interceptions through which the animation runtime runs inside the game's frame: each
// handler does its work before or after the game's own function (kept from installation) and
// passes its arguments through.
//
//   animation update   (call site 118488 + 0x61)  the game's update, then the actor's graph
//   Set3D              (actor table slot 168)     the game's Set3D, then the graph is rebound
//   perspective switch (eye-tracking slot 1)      the game's switch, then the player's eyes are redone
//   script reset       (script machine slot 7)    every graph, face and script registration dropped first
//   blink              (call site 113796 + 0x147) replaced by zeroed blink weights for animated faces
//   face update        (call site 113883 + 0xE0)  the game's face, then the graph's face stub
//
// Installation runs on the main thread before frames run (plug-in load, or a test after creating
// its world, since a new world puts the game's functions back). Installing a hook that is already
// in place keeps the original it found the first time. The handlers themselves hold no state
// beyond the originals and run on whatever thread the game calls them from.

#include <atomic>
#include <cstdint>

#include "Platform/AnimationUpdate.h"
#include "Platform/Hooks.h"

namespace Hooks {

// Each installs one handler; false (nothing changed) when the hook point is missing or its page
// refuses to be made writable.
bool InstallAnimationUpdate();
bool InstallSet3D();
bool InstallPerspectiveSwitch();
bool InstallScriptReset();
bool InstallBlink();
bool InstallFaceUpdate();
// All six, in the plug-in's order (reset, animation update, perspective, Set3D, blink, face);
// true when every one was installed. A failure does not stop the others.
bool InstallAll();

// The game's functions the handlers call through: the game's own until a hook is installed, then
// what the installation found at the hook point (the plug-in's hook objects store into these).
namespace Originals {
extern std::atomic<Game::UpdateAnimationGraphFn> updateAnimation;
extern std::atomic<Game::Set3DFn> set3D;
extern std::atomic<Game::PerspectiveSwitchFn> perspectiveSwitch;
extern std::atomic<Game::DropAllRunningDataFn> scriptReset;
extern std::atomic<Game::UpdateBlinkingFn> blink;
extern std::atomic<Game::FaceUpdateFn> faceUpdate;
}  // namespace Originals

// What the reset handler calls to drop every script event registration (the script event
// manager registers it; null: none). Thread: main thread, before frames.
void SetScriptEventsClear(void (*clear)());

// The handlers, as the game calls them.
void OnAnimationUpdate(RE::IAnimationGraphManagerHolder* holder, RE::BSAnimationUpdateData* data, void* context);
bool OnSet3D(RE::Actor* actor, RE::NiAVObject* root, bool queueTasks, bool keepOld);
bool OnPerspectiveSwitch(void* handler, void* camera);
bool OnScriptReset(RE::BSScript::Internal::VirtualMachine* vm);
void OnUpdateBlinking(RE::BSFaceGenAnimationData* face, float deltaSeconds);
bool OnFaceUpdate(RE::BSFaceGenAnimationData* face, float deltaSeconds, bool flag);

}  // namespace Hooks
