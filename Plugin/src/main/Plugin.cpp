/*
 * Holds the exports through which the script extender and BetterConsole enter the library. The
 * load export does the immediate set-up and hands over two callbacks, one for binding the script
 * functions and one for the extender's messages, through which the remaining set-up happens later.
 * Its order matters: the interface is stored and the pool allocator set before the hooks are
 * processed, and the log is opened before the first line is written.
 */
#include "main/Plugin.h"

#include <atomic>
#include <exception>
#include <string_view>

#include "Animation/GraphManager.h"
#include "Commands/BrowseFiles.h"
#include "Commands/CommandFrameworkApi.h"
#include "Commands/ConsoleCommand.h"
#include "Panel/Panel.h"
#include "Papyrus/VYRScript.h"
#include "Platform/Hooks.h"
#include "Platform/Modules.h"
#include "Serialization/Loaders.h"
#include "Settings/Skeletons.h"
#include "Util/CatchAll.h"
#include "Util/Log.h"
#include "Util/Trampoline.h"
#include "main/PluginApi.h"

#define VYR_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr SFSE::PluginVersionData MakeVersionRecord() {
  SFSE::PluginVersionData record{};
  record.dataVersion = SFSE::kVersionDataVersion;
  // Two decimal digits each for minor and patch: 1.2.3 gives 10203. Versions compare in order only
  // while both stay below 100.
  record.pluginVersion = VYR_PLUGIN_VERSION_MAJOR * 10000 + VYR_PLUGIN_VERSION_MINOR * 100 + VYR_PLUGIN_VERSION_PATCH;
  constexpr std::string_view name = Plugin::kName;
  constexpr std::string_view author = VYR_PLUGIN_AUTHOR;
  // Strictly smaller, which leaves room for the closing zero that the value-initialised record
  // already holds.
  static_assert(name.size() < sizeof record.pluginName && author.size() < sizeof record.author);
  for (std::size_t i = 0; i < name.size(); ++i) record.pluginName[i] = name[i];
  for (std::size_t i = 0; i < author.size(); ++i) record.author[i] = author[i];
  record.addressIndependence = SFSE::kAddressIndependenceAddressLibrary;
  record.structureIndependence = SFSE::kStructureIndependenceFlags;
  return record;
}

const SFSE::LoadInterface* gLoadInterface = nullptr;

// Looks at the stored interface on each call: null until SFSEPlugin_Load has set it, or when the
// extender offers no pool.
void* AllocateFromPool(std::size_t size) {
  return gLoadInterface != nullptr && gLoadInterface->allocateFromBranchPool != nullptr
             ? gLoadInterface->allocateFromBranchPool(size)
             : nullptr;
}

void ListenerTrampoline(Host::Message* message) {
  static std::atomic<bool> reported{false};
  Util::CatchAll(reported, "The message listener", [message] { Plugin::OnSFSEMessage(message); });
}

}  // namespace

// constinit makes the compiler fill the record, so it is readable before any code of the library
// has run.
VYR_PLUGIN_EXPORT constinit const SFSE::PluginVersionData SFSEPlugin_Version = MakeVersionRecord();

namespace Plugin {

void OnSFSEMessage(Host::Message* message) {
  if (message == nullptr) return;
  switch (message->type) {
    case Host::kPostLoad:
      if (const Host::ModuleHandle framework = Host::GetModuleHandle(CommandFramework::kModuleName)) {
        ConsoleCommand::RegisterWithFramework(framework);
      }
      break;
    case Host::kDataLoaded:
      // The graph manager is told last, once the default and the base skeletons have been dealt
      // with.
      Settings::BuildDefaultSkeleton();
      Settings::LoadBaseSkeletons();
      Animation::GraphManager::GetSingleton().OnSkeletonsLoaded();
      break;
    default:
      break;
  }
}

}  // namespace Plugin

VYR_PLUGIN_EXPORT bool SFSEPlugin_Load(const SFSE::LoadInterface* loadInterface) noexcept {
  try {
    // The platform's initialisation: keep the extender's services and open the log.
    gLoadInterface = loadInterface;
    Util::Trampoline::SetPoolAllocator(&AllocateFromPool);
    Plugin::OpenLog();

    VYR_LOG_INFO("Starfield Offset: {:X}", Host::GetGameModuleBase());
    Util::Trampoline::ProcessHooks();
    Serialization::RegisterFileLoaders();

    static std::atomic<bool> scriptsHandedOver{false};
    // The exchange comes last in the condition, so a load call without the service does not use up
    // the one handover; after a call that has it, later ones skip this block.
    if (loadInterface != nullptr && loadInterface->registerScriptFunctions != nullptr &&
        !scriptsHandedOver.exchange(true)) {
      if (!loadInterface->registerScriptFunctions(&Papyrus::VYRScript::RegisterFunctions)) {
        VYR_LOG_ERROR("Failed to register script functions.");
      }
    }

    // The && stops at the first gap, so a null interface, an absent service and a refused
    // registration all end in the same error.
    const bool listening = loadInterface != nullptr && loadInterface->registerListener != nullptr &&
                           loadInterface->registerListener(Host::kHostSender.data(), &ListenerTrampoline);
    if (!listening) VYR_LOG_ERROR("Failed to register message listener for SFSE.");

    BrowseFiles::RegisterKeys();
  } catch (const std::exception& error) {
    // Nothing escapes an export; the load still counts as done, as the extender expects.
    VYR_LOG_ERROR("Plug-in load failed: {}", error.what());
  } catch (...) {
    VYR_LOG_ERROR("Plug-in load failed.");
  }
  return true;
}

// BetterConsole finds the panel through this export and hands over its drawing and callback tables.
VYR_PLUGIN_EXPORT bool BetterConsoleReceiver(const void* betterConsoleApi) noexcept {
  try {
    return Panel::Receive(betterConsoleApi);
  } catch (...) {
    return false;
  }
}
