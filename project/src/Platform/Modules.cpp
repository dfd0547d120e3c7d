/*
 * Keeps a process-wide table of named modules, each owning a map from export name to function.
 * Handles are plain pointers to the owned modules, so a lookup goes from name to handle to export,
 * all under one mutex.
 */
#include "Platform/Modules.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Host {

struct LoadedModule {
  std::map<std::string, ModuleFunction, std::less<>> exports;
};

namespace {

struct ModuleTable {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<LoadedModule>, std::less<>> modules;
};

ModuleTable& Table() {
  static ModuleTable* table = new ModuleTable();
  return *table;
}

}  // namespace

void LoadModule(std::string_view name, std::span<const ModuleExport> exports) {
  auto module = std::make_unique<LoadedModule>();
  // When a name occurs twice in the list, the later function wins.
  for (const ModuleExport& e : exports) module->exports[std::string(e.name)] = e.function;
  ModuleTable& table = Table();
  std::unique_ptr<LoadedModule> old;
  std::lock_guard lock(table.mutex);
  // Gives a new empty entry or the existing one, so loading and replacing share the same path; the
  // old module is destroyed after the lock is released.
  auto [it, inserted] = table.modules.try_emplace(std::string(name));
  old = std::move(it->second);
  it->second = std::move(module);
}

bool UnloadModule(std::string_view name) {
  ModuleTable& table = Table();
  std::lock_guard lock(table.mutex);
  auto it = table.modules.find(name);
  if (it == table.modules.end()) return false;
  // Destroys the module, so handles to it dangle from here on.
  table.modules.erase(it);
  return true;
}

ModuleHandle GetModuleHandle(std::string_view name) {
  ModuleTable& table = Table();
  std::lock_guard lock(table.mutex);
  auto it = table.modules.find(name);
  return it == table.modules.end() ? nullptr : it->second.get();
}

ModuleFunction GetModuleExport(ModuleHandle module, std::string_view exportName) {
  if (!module) return nullptr;
  ModuleTable& table = Table();
  // Keeps an unload from destroying the export map during the search, but the handle must still be
  // valid on entry.
  std::lock_guard lock(table.mutex);
  auto it = module->exports.find(exportName);
  return it == module->exports.end() ? nullptr : it->second;
}

void ResetModules() {
  ModuleTable& table = Table();
  std::map<std::string, std::unique_ptr<LoadedModule>, std::less<>> old;
  std::lock_guard lock(table.mutex);
  old.swap(table.modules);
}

}  // namespace Host
