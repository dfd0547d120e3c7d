#pragma once
// Stands in for the script extender: loads the plug-in library, checks its version record, calls
// its entry with a load interface (messaging, main-thread tasks, a trampoline pool, script
// registration) and sends the extender's messages at the moments the game reaches them.
//
// One plug-in per host. The host drives the plug-in only through its exports and the platform
// (libVyrGame.so), as the extender would. Thread: main thread; a Game::World must exist while a
// plug-in is loaded.

#include <filesystem>
#include <string>
#include <vector>

// The plug-in's export contract; reached by path since vyrsim does not link the plug-in.
#include "main/PluginApi.h"

namespace vyrsim {

class PluginHost {
 public:
  PluginHost() = default;
  ~PluginHost();  // Unload()
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  // dlopen (RTLD_NOW | RTLD_LOCAL), read and check SFSEPlugin_Version (record version 1, a
  // NUL-terminated non-empty name, no extender version required beyond ours), then call
  // SFSEPlugin_Load. False, with the reason in `error` (optional) and nothing left loaded, when the
  // library cannot be opened, an export is missing, the record is refused or the entry returns
  // false. Also false when a plug-in is already loaded. A loaded plug-in is listed in the game's
  // module table as "<its name>.dll" with its public exports (the panel receiver, VYRAPI_*).
  bool Load(const std::filesystem::path& library, std::string* error = nullptr);
  bool IsLoaded() const noexcept { return handle_ != nullptr; }
  // The loaded plug-in's record; null when none is loaded.
  const SFSE::PluginVersionData* Version() const noexcept { return version_; }

  // Message 0 ("all plug-ins are loaded") and 2 ("the game's data is loaded") to the listeners of
  // the sender "SFSE"; any other type through Send.
  void SendPostLoad() { Send(Host::kPostLoad); }
  void SendDataLoaded() { Send(Host::kDataLoaded); }
  void Send(std::uint32_t type);

  // Functions handed over through the script-registration facility, in order. The facility diverts
  // the game's call inside its script machine set-up (Game::kScriptSetupID + kScriptSetupOffset):
  // once the game's call has returned, each function runs with the machine, in this order. A
  // registration is refused (false to the plug-in) when the call site cannot be diverted.
  const std::vector<SFSE::ScriptRegistrationFn>& ScriptRegistrations() const noexcept;
  // The loaded library's symbol `name` (dlsym), or null when it has none or nothing is loaded.
  void* FindSymbol(const char* name) const;
  // Bytes handed out of the trampoline pool so far (process-wide; the pool is never reused).
  static std::size_t BranchPoolUsed() noexcept;

  // dlclose. The game's functions go back into every hook point and the message listeners are
  // forgotten first, since both point into the library. The main-thread queue is closed across
  // the dlclose: tasks waiting are dropped unrun, and so is what the plug-in's worker posts while
  // it stops; the queue opens (empty) again after. No-op when nothing is loaded.
  void Unload();

 private:
  void* handle_ = nullptr;
  const SFSE::PluginVersionData* version_ = nullptr;
  std::string moduleName_;
};

}  // namespace vyrsim
