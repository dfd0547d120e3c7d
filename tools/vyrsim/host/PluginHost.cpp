#include "host/PluginHost.h"

#include <dlfcn.h>

#include <array>
#include <atomic>
#include <cstring>

#include "Platform/Hooks.h"
#include "Platform/Messaging.h"
#include "Platform/Modules.h"
#include "Platform/Tasks.h"

namespace vyrsim {

namespace {

// The extender's pool: one block for the whole process, handed out front to back.
alignas(16) std::array<std::byte, 4096> gBranchPool{};
std::size_t gBranchPoolUsed = 0;

std::vector<SFSE::ScriptRegistrationFn> gScriptRegistrations;

bool RegisterListener(const char* sender, SFSE::ListenerFn listener) {
  if (sender == nullptr || listener == nullptr) return false;
  return Host::RegisterListener(sender, [listener](Host::Message* message) { listener(message); });
}

void AddTask(SFSE::TaskFn task, void* context) {
  if (task != nullptr) Host::PostMainThreadTask([task, context] { task(context); });
}

void* AllocateFromBranchPool(std::size_t size) {
  if (size > gBranchPool.size() - gBranchPoolUsed) return nullptr;
  void* block = gBranchPool.data() + gBranchPoolUsed;
  gBranchPoolUsed += size;
  return block;
}

// What the diverted call site reached before (the game's own set-up step).
std::atomic<Game::ScriptSetupFn> gGameScriptSetup{nullptr};

void OnScriptMachineSetup(RE::BSScript::IVirtualMachine* vm) {
  if (const Game::ScriptSetupFn game = gGameScriptSetup.load()) game(vm);
  // A copy: a registration may hand over another function while we walk.
  const std::vector<SFSE::ScriptRegistrationFn> registrations = gScriptRegistrations;
  for (const SFSE::ScriptRegistrationFn registration : registrations) registration(vm);
}

// Diverts the set-up call once per game session (a new world puts the game's target back).
bool DivertScriptSetup() {
  const std::uintptr_t call = Host::GetCallSiteAddress(Game::kScriptSetupID, Game::kScriptSetupOffset);
  if (call == 0) return false;
  const std::uintptr_t ours = Host::FunctionAddress(&OnScriptMachineSetup);
  if (Host::ReadHookPoint(call) == ours) return true;
  std::uintptr_t previous = 0;
  if (!Host::PatchCallSite(call, ours, &previous)) return false;
  gGameScriptSetup.store(reinterpret_cast<Game::ScriptSetupFn>(previous));
  return true;
}

bool RegisterScriptFunctions(SFSE::ScriptRegistrationFn registerFunctions) {
  if (registerFunctions == nullptr || !DivertScriptSetup()) return false;
  gScriptRegistrations.push_back(registerFunctions);
  return true;
}

// What a plug-in offers other modules, looked up when it is loaded.
constexpr const char* kPublicExports[] = {"BetterConsoleReceiver",      "VYRAPI_GetFeatureLevel",
                                          "VYRAPI_ReleaseHandle",       "VYRAPI_PlayAnimationFromGLTF",
                                          "VYRAPI_GetSkeletonNodes",    "VYRAPI_AttachClipGenerator",
                                          "VYRAPI_AttachCustomGenerator", "VYRAPI_DetachGenerator"};

constexpr SFSE::LoadInterface kLoadInterface{SFSE::kLoadInterfaceVersion, &RegisterListener, &AddTask,
                                             &AllocateFromBranchPool, &RegisterScriptFunctions};

void SetError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

const char* CheckVersion(const SFSE::PluginVersionData& record) {
  if (record.dataVersion != SFSE::kVersionDataVersion) return "unsupported version record";
  if (std::memchr(record.pluginName, '\0', sizeof record.pluginName) == nullptr || record.pluginName[0] == '\0') {
    return "plug-in name missing or not terminated";
  }
  if (std::memchr(record.author, '\0', sizeof record.author) == nullptr) return "author not terminated";
  if (record.seVersionRequired != 0) return "requires a newer script extender";
  return nullptr;
}

}  // namespace

PluginHost::~PluginHost() { Unload(); }

bool PluginHost::Load(const std::filesystem::path& library, std::string* error) {
  if (handle_ != nullptr) {
    SetError(error, "a plug-in is already loaded");
    return false;
  }
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    SetError(error, reason != nullptr ? reason : "dlopen failed");
    return false;
  }
  const auto* version = static_cast<const SFSE::PluginVersionData*>(dlsym(handle, SFSE::kVersionSymbol));
  const auto load = reinterpret_cast<SFSE::LoadFn>(dlsym(handle, SFSE::kLoadSymbol));
  const char* refusal = version == nullptr ? "no SFSEPlugin_Version export"
                        : load == nullptr  ? "no SFSEPlugin_Load export"
                                           : CheckVersion(*version);
  if (refusal != nullptr) {
    SetError(error, refusal);
    dlclose(handle);
    return false;
  }
  handle_ = handle;
  version_ = version;
  if (!load(&kLoadInterface)) {
    SetError(error, "SFSEPlugin_Load returned false");
    Unload();
    return false;
  }
  // The game process's module table lists the loaded plug-in, so other modules (the companion
  // tool) find its exports by name as they would in the game.
  moduleName_ = std::string(version->pluginName) + ".dll";
  std::vector<Host::ModuleExport> exports;
  for (const char* name : kPublicExports)
    if (void* symbol = dlsym(handle, name)) exports.push_back({name, reinterpret_cast<Host::ModuleFunction>(symbol)});
  Host::LoadModule(moduleName_, exports);
  return true;
}

void PluginHost::Send(std::uint32_t type) { Host::DispatchMessage(Host::kHostSender, type); }

const std::vector<SFSE::ScriptRegistrationFn>& PluginHost::ScriptRegistrations() const noexcept {
  return gScriptRegistrations;
}

void* PluginHost::FindSymbol(const char* name) const {
  if (handle_ == nullptr || name == nullptr) return nullptr;
  return dlsym(handle_, name);
}

std::size_t PluginHost::BranchPoolUsed() noexcept { return gBranchPoolUsed; }

void PluginHost::Unload() {
  if (handle_ == nullptr) return;
  if (!moduleName_.empty()) Host::UnloadModule(moduleName_);
  moduleName_.clear();
  Host::ResetHookPoints();
  Host::ResetMessaging();
  // Every waiting task may run (or destroy) the library's code, and the library's file worker may
  // finish a load while its statics stop it at dlclose and post the answer: the queue stays
  // closed, dropping what waits and every later post, until the library is gone.
  Host::ShutdownMainThreadTasks();
  gScriptRegistrations.clear();
  gGameScriptSetup.store(nullptr);
  dlclose(handle_);
  Host::OpenMainThreadTasks();
  handle_ = nullptr;
  version_ = nullptr;
}

}  // namespace vyrsim
