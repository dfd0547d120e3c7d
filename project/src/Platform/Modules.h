#pragma once
// Loaded modules (other plug-in libraries) and their exports, found by the module's literal file
// name and the export's name, as the game process's loader would.

#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>

#include "Platform/Api.h"

namespace Host {

// Any exported function; cast it to its real type with reinterpret_cast (see GetModuleExportAs).
using ModuleFunction = void (*)();

struct ModuleExport {
  std::string_view name;
  ModuleFunction function;
};

// Opaque handle of a loaded module; valid until the module is unloaded or replaced.
struct LoadedModule;
using ModuleHandle = const LoadedModule*;

// Loads (or replaces) module `name`, e.g. "CustomCommandFramework.dll", with these exports.
// Thread: main thread; look-ups from any thread.
VYR_GAME_API void LoadModule(std::string_view name, std::span<const ModuleExport> exports);
inline void LoadModule(std::string_view name, std::initializer_list<ModuleExport> exports) {
  LoadModule(name, std::span<const ModuleExport>(exports.begin(), exports.size()));
}
// False when no such module is loaded.
VYR_GAME_API bool UnloadModule(std::string_view name);
// The loaded module of exactly this name (case-sensitive), or null.
VYR_GAME_API ModuleHandle GetModuleHandle(std::string_view name);
// The export of that name, or null (null module, unknown export).
VYR_GAME_API ModuleFunction GetModuleExport(ModuleHandle module, std::string_view exportName);
// Unloads every module (a new game session; Game::World's constructor).
VYR_GAME_API void ResetModules();

template <class F>
F GetModuleExportAs(ModuleHandle module, std::string_view exportName) {
  return reinterpret_cast<F>(GetModuleExport(module, exportName));
}

template <class F>
ModuleExport MakeExport(std::string_view name, F* function) {
  return {name, reinterpret_cast<ModuleFunction>(function)};
}

}  // namespace Host
