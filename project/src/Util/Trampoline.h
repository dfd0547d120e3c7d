#pragma once
// The hook registry: hook objects built during static initialisation register an installer here,
// and the plug-in entry installs them all at once with ProcessHooks, in registration order.
//
// Call-site hooks divert the game's call through a 14-byte stub (an absolute jump to the hook) in
// the branch trampoline; the registry adds up the bytes they need so the trampoline is sized once.
//
// Thread: registrations during static initialisation (the loader's thread); ProcessHooks on the
// main thread, once. The registry is destroyed by ProcessHooks: a registration after it creates a
// new registry that nothing installs.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace Util::Trampoline {

// Bytes of trampoline one call-site hook needs: `jmp [rip+0]` (6 bytes) and the 8-byte target.
inline constexpr std::size_t kCallHookStubSize = 14;

// The branch trampoline: stub memory handed out in order from one block. The block is either
// borrowed from the host's pool (not owned) or allocated here.
class Branch {
 public:
  // Takes `size` bytes: `pool` when not null (the host keeps it alive for the process), else an
  // own allocation. Any earlier block is forgotten.
  void Create(std::size_t size, void* pool);
  // Writes a stub jumping to `target` and returns its address; 0 when the block is full.
  std::uintptr_t WriteJumpStub(std::uintptr_t target);

  std::size_t Capacity() const noexcept { return capacity_; }
  std::size_t Used() const noexcept { return used_; }

 private:
  std::byte* block_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  std::vector<std::byte> owned_;
};

// (trampoline, game module base address).
using Installer = std::function<void(Branch& trampoline, std::uintptr_t moduleBase)>;
// Host hook for trampoline memory: `size` bytes from the script extender's pool, or null when
// it has none to give.
using PoolAllocator = void* (*)(std::size_t size);

// Appends `installer`; `trampolineBytes` is added to the trampoline size (kCallHookStubSize for a
// call-site hook, 0 for a table slot).
void Register(Installer installer, std::size_t trampolineBytes);

// Where ProcessHooks takes trampoline memory from; null (the default): allocated here.
void SetPoolAllocator(PoolAllocator allocator) noexcept;

// Trampoline bytes and installers registered and not yet processed.
std::size_t PendingTrampolineSize() noexcept;
std::size_t PendingInstallers() noexcept;

// Sizes the trampoline (when any call-site hook is registered), runs every installer once in
// registration order with the game module's base, then destroys the registry.
void ProcessHooks();

// The process's branch trampoline (valid after ProcessHooks).
Branch& GetBranch() noexcept;

// Shared installer bodies of the hook objects (Util/General.h). Each returns the function that was
// at the hook point (0 on failure: nothing changed) and, on success, logs its "Applied" line with
// the address relative to `moduleBase`. `store` receives the previous function before the patch
// goes in, so a hook running at once already finds its original; it is called again with the
// value it had if the patch fails.
//
// Virtual-table slot: address of table `tableID` + 8 × `slot`. A page that cannot be made writable
// leaves the slot as it was and logs nothing.
std::uintptr_t InstallVirtualSlot(std::uint64_t tableID, std::size_t slot, std::uintptr_t hook, const char* name,
                                  std::uintptr_t moduleBase,
                                  const std::function<std::uintptr_t(std::uintptr_t)>& store);
// Call site: address of function `functionID` + `offset`; the call is diverted through a stub of
// `trampoline`. Failures (no such call site, trampoline full, page refused) log an error.
std::uintptr_t InstallCallSite(std::uint64_t functionID, std::size_t offset, std::uintptr_t hook, const char* name,
                               Branch& trampoline, std::uintptr_t moduleBase,
                               const std::function<std::uintptr_t(std::uintptr_t)>& store);

}  // namespace Util::Trampoline
