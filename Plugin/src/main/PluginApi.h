#pragma once
// What the script extender and this plug-in exchange: the version record it reads before loading
// the library, the load interface it hands to SFSEPlugin_Load, and the names and types of the
// exported symbols. Shared by the plug-in and by hosts that load it (vyrsim's PluginHost).
//
// The library exports exactly these undecorated symbols:
//   SFSEPlugin_Version  the record below (data)
//   SFSEPlugin_Load     bool (const SFSE::LoadInterface*), called once on the main thread
// Unloading (dlclose) stops the file manager's worker and hands the process's default logger back
// to the one that was in place before the load; hooks stay installed (the game image outlives the
// plug-in only in tests, which reset the hook points with a new world).
//
// Environment: VYR_LOG_STDERR=1 also writes every log line to stderr (the debugger output of the
// game's build); XDG_DOCUMENTS_DIR, else HOME + "/Documents", is the documents folder holding
// "My Games/Starfield/SFSE/Logs/VyrkelSF.log" (no log file when neither is set).

#include <cstddef>
#include <cstdint>

#include "Platform/Messaging.h"

namespace RE::BSScript {
class IVirtualMachine;
}

namespace SFSE {

// The script extender's plug-in version record (its layout is fixed by the extender).
struct PluginVersionData {
  std::uint32_t dataVersion;             // kVersionDataVersion
  std::uint32_t pluginVersion;           // major × 10000 + minor × 100 + patch
  char pluginName[256];                  // NUL-terminated
  char author[256];                      // NUL-terminated
  std::uint32_t addressIndependence;     // kAddressIndependenceAddressLibrary
  std::uint32_t structureIndependence;   // kStructureIndependenceFlags
  std::uint32_t compatibleVersions[16];  // all 0: any game version (address library)
  std::uint32_t seVersionRequired;       // 0: any extender version
  std::uint32_t reserved[2];
};

inline constexpr std::uint32_t kVersionDataVersion = 1;
inline constexpr std::uint32_t kAddressIndependenceAddressLibrary = 2;
inline constexpr std::uint32_t kStructureIndependenceFlags = 8;

static_assert(sizeof(PluginVersionData) == 604);
static_assert(offsetof(PluginVersionData, dataVersion) == 0);
static_assert(offsetof(PluginVersionData, pluginVersion) == 4);
static_assert(offsetof(PluginVersionData, pluginName) == 8);
static_assert(offsetof(PluginVersionData, author) == 264);
static_assert(offsetof(PluginVersionData, addressIndependence) == 520);
static_assert(offsetof(PluginVersionData, structureIndependence) == 524);
static_assert(offsetof(PluginVersionData, compatibleVersions) == 528);
static_assert(offsetof(PluginVersionData, seVersionRequired) == 592);
static_assert(offsetof(PluginVersionData, reserved) == 596);

using ScriptRegistrationFn = bool (*)(RE::BSScript::IVirtualMachine* vm);
using ListenerFn = void (*)(Host::Message* message);
using TaskFn = void (*)(void* context);

// The extender's services during the load, as plain function pointers; a null member is a
// service the host does not offer. Valid during SFSEPlugin_Load; the functions stay callable for
// the life of the process.
struct LoadInterface {
  std::uint32_t interfaceVersion;  // kLoadInterfaceVersion
  // Messaging: adds `listener` for messages of `sender`; false when refused.
  bool (*registerListener)(const char* sender, ListenerFn listener);
  // Tasks: runs task(context) later on the main thread.
  void (*addTask)(TaskFn task, void* context);
  // Trampoline pool: `size` bytes of stub memory near the game module, or null when exhausted.
  void* (*allocateFromBranchPool)(std::size_t size);
  // Script registration: `registerFunctions` runs with the script machine once the game has set
  // it up; false when refused.
  bool (*registerScriptFunctions)(ScriptRegistrationFn registerFunctions);
};

inline constexpr std::uint32_t kLoadInterfaceVersion = 1;

inline constexpr const char* kVersionSymbol = "SFSEPlugin_Version";
inline constexpr const char* kLoadSymbol = "SFSEPlugin_Load";
using LoadFn = bool (*)(const LoadInterface* loadInterface) noexcept;

}  // namespace SFSE
