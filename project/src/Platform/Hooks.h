#pragma once
// The game module image and its patchable hook points, as a plug-in's hook installer sees them:
// the address library (ID -> address in the image), virtual tables kept in read-only pages, and
// call sites (the pointer the game calls through at a function's address + offset, also in
// read-only pages). Patching makes the page writable, stores 8 bytes atomically and restores it.

#include <cstddef>
#include <cstdint>

#include "Platform/Api.h"

namespace RE {
class Actor;
class BSFaceGenAnimationData;
class IAnimationGraphManagerHolder;
class NiAVObject;
class PlayerCamera;
struct BSAnimationUpdateData;
struct InputEvent;
namespace BSScript {
class IVirtualMachine;
namespace Internal {
class VirtualMachine;
}
}  // namespace BSScript
}  // namespace RE

namespace Game {

// Address-library IDs of the game's hook points, with the slot or call offset.
inline constexpr std::uint64_t kPlayerCameraVtableID = 428955;   // slot 1: PerformInputProcessing
inline constexpr std::uint64_t kScriptMachineVtableID = 447253;  // slot 7: DropAllRunningData
inline constexpr std::uint64_t kEyeTrackingVtableID = 422984;    // slot 1: player perspective switch
inline constexpr std::uint64_t kActorVtableID = 422688;          // slot 168: Set3D
inline constexpr std::uint64_t kActorUpdateID = 118488;          // +0x61: UpdateAnimationGraphManager
inline constexpr std::uint64_t kFaceUpdateBodyID = 113796;       // +0x147: UpdateBlinking (inside the face update)
inline constexpr std::uint64_t kFaceUpdateCallerID = 113883;     // +0xE0: BSFaceGenAnimationData::Update
inline constexpr std::uint64_t kScriptSetupID = 169912;          // +0x514: the script machine's set-up call

inline constexpr std::size_t kPerformInputProcessingSlot = 1;
inline constexpr std::size_t kDropAllRunningDataSlot = 7;
inline constexpr std::size_t kPerspectiveSwitchSlot = 1;
inline constexpr std::size_t kSet3DSlot = 168;
inline constexpr std::size_t kUpdateAnimationGraphOffset = 0x61;
inline constexpr std::size_t kUpdateBlinkingOffset = 0x147;
inline constexpr std::size_t kFaceUpdateOffset = 0xE0;
inline constexpr std::size_t kScriptSetupOffset = 0x514;

// The signatures the game calls through those points.
using PerformInputProcessingFn = void (*)(RE::PlayerCamera* camera, const RE::InputEvent* events);
using DropAllRunningDataFn = bool (*)(RE::BSScript::Internal::VirtualMachine* vm);
// `handler` is the game's eye-tracking table, `camera` the player camera; returns true.
using PerspectiveSwitchFn = bool (*)(void* handler, void* camera);
// `root` null clears the 3D; the two flags are passed along (the game ignores them). True when the
// 3D changed.
using Set3DFn = bool (*)(RE::Actor* actor, RE::NiAVObject* root, bool queueTasks, bool keepOld);
using UpdateAnimationGraphFn = void (*)(RE::IAnimationGraphManagerHolder* holder, RE::BSAnimationUpdateData* data,
                                        void* context);
using UpdateBlinkingFn = void (*)(RE::BSFaceGenAnimationData* face, float deltaSeconds);
using FaceUpdateFn = bool (*)(RE::BSFaceGenAnimationData* face, float deltaSeconds, bool flag);
using ScriptSetupFn = void (*)(RE::BSScript::IVirtualMachine* vm);

// The game's own functions behind the hook points (what a hook gets back as the original).
struct VYR_GAME_API GameFunctions {
  // Nothing of its own: console and keys are handled before it.
  static void PerformInputProcessing(RE::PlayerCamera* camera, const RE::InputEvent* events);
  // Runs the world's script-reset callback, if any; true.
  static bool DropAllRunningData(RE::BSScript::Internal::VirtualMachine* vm);
  // Switches the camera's perspective and rebuilds the player's eye entry; true.
  static bool HandlePlayerPerspectiveSwitch(void* handler, void* camera);
  // Swaps the actor's 3D under its 3D lock and updates its eye entry and cached face data.
  static bool Set3D(RE::Actor* actor, RE::NiAVObject* root, bool queueTasks, bool keepOld);
  // Unless the skip flag is set: every node's local = its rest local, then the idle pose provider.
  static void UpdateAnimationGraphManager(RE::IAnimationGraphManagerHolder* holder, RE::BSAnimationUpdateData* data,
                                          void* context);
  // The game's blink: both eyes close for 0.2 s every 4 s (entries 25 and 26 of both arrays).
  static void UpdateBlinking(RE::BSFaceGenAnimationData* face, float deltaSeconds);
  // The game's face: a slow breathing expression in both arrays, then UpdateBlinking through its
  // call site; true.
  static bool UpdateFace(RE::BSFaceGenAnimationData* face, float deltaSeconds, bool flag);
  // Nothing of its own.
  static void ScriptMachineSetup(RE::BSScript::IVirtualMachine* vm);
};

}  // namespace Game

namespace Host {

// The game module image: mapped once per process, never unmapped. Thread: any.
VYR_GAME_API std::uintptr_t GetGameModuleBase() noexcept;
VYR_GAME_API std::size_t GetGameModuleSize() noexcept;

// Address library: the address of ID `id` in the image (a virtual table or a function); 0 when the
// game has no such ID. Thread: any.
VYR_GAME_API std::uintptr_t GetAddressOfID(std::uint64_t id) noexcept;
// Address of slot `slot` of the virtual table `tableID`, 0 when there is no such table or slot.
VYR_GAME_API std::uintptr_t GetVirtualSlotAddress(std::uint64_t tableID, std::size_t slot) noexcept;
// Address of the call at `offset` inside function `functionID`, 0 when no call site is there.
VYR_GAME_API std::uintptr_t GetCallSiteAddress(std::uint64_t functionID, std::size_t offset) noexcept;

// Writes `function` into the virtual-table slot at `slotAddress`: makes the page writable, stores
// the 8 bytes, restores read-only; `previous` (optional) receives the function that was there.
// False, slot unchanged, when the address is not a slot of a game virtual table or its page cannot
// be made writable. Thread: any (patches are serialised).
VYR_GAME_API bool PatchVirtualSlot(std::uintptr_t slotAddress, std::uintptr_t function, std::uintptr_t* previous = nullptr);
// Replaces the target of the game's call at `callAddress` (from GetCallSiteAddress) the same way;
// `previous` receives the old target. False, unchanged, when no call site is there or its page
// cannot be made writable.
VYR_GAME_API bool PatchCallSite(std::uintptr_t callAddress, std::uintptr_t target, std::uintptr_t* previous = nullptr);
// The function currently in a slot or call site (one atomic load); 0 for any other address.
VYR_GAME_API std::uintptr_t ReadHookPoint(std::uintptr_t address) noexcept;

// Test switch: while set, the page holding `address` cannot be made writable.
VYR_GAME_API void SetUnprotectRefused(std::uintptr_t address, bool refused);
// Puts the game's own functions back into every slot and call site and clears the switches (a new
// game session; Game::World's constructor). Thread: main thread, no game threads running.
VYR_GAME_API void ResetHookPoints();

template <class F>
std::uintptr_t FunctionAddress(F* function) noexcept {
  return reinterpret_cast<std::uintptr_t>(function);
}
template <class F>
F HookPointTarget(std::uintptr_t address) noexcept {
  return reinterpret_cast<F>(ReadHookPoint(address));
}

}  // namespace Host
