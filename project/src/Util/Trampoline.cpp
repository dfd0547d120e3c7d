/*
 * Collects hook installers during static initialisation and later runs them in one pass, diverting
 * virtual table slots and call sites to hook functions. Register fills a heap-allocated registry
 * and sums the stub bytes; ProcessHooks takes that registry, sizes the shared Branch from the sum
 * and calls each installer with it. Installers end in InstallVirtualSlot or InstallCallSite, which
 * look up the address, read the current target, hand it to `store` and only then patch.
 */
#include "Util/Trampoline.h"

#include <cstring>
#include <memory>
#include <utility>

#include "Platform/Hooks.h"
#include "Util/Log.h"

namespace Util::Trampoline {

namespace {

struct Registry {
  std::size_t trampolineSize = 0;
  std::vector<Installer> installers;
};

// Created by the first registration; a plain pointer so that no destructor order between
// translation units matters during static initialisation.
Registry* gRegistry = nullptr;
// Read only while ProcessHooks sizes the trampoline, so setting it later has no effect on that
// block.
PoolAllocator gPoolAllocator = nullptr;

Registry& GetRegistry() {
  if (gRegistry == nullptr) gRegistry = new Registry();
  return *gRegistry;
}

// A function-local static is built on first use, so it is ready whichever translation unit asks
// first.
Branch& TheBranch() {
  static Branch branch;
  return branch;
}

}  // namespace

void Branch::Create(std::size_t size, void* pool) {
  owned_.clear();
  if (pool == nullptr) {
    owned_.resize(size);
    pool = owned_.data();
  }
  block_ = static_cast<std::byte*>(pool);
  capacity_ = size;
  used_ = 0;
}

// Stubs are packed without padding: the second starts at byte 14 and its target at byte 20, which
// is not 8-byte aligned, hence memcpy. `used_` never passes `capacity_`, so the subtraction cannot
// wrap.
std::uintptr_t Branch::WriteJumpStub(std::uintptr_t target) {
  if (block_ == nullptr || capacity_ - used_ < kCallHookStubSize) return 0;
  std::byte* stub = block_ + used_;
  // jmp qword ptr [rip+0], followed by the absolute target.
  constexpr unsigned char kJump[6] = {0xFF, 0x25, 0x00, 0x00, 0x00, 0x00};
  std::memcpy(stub, kJump, sizeof kJump);
  std::memcpy(stub + sizeof kJump, &target, sizeof target);
  used_ += kCallHookStubSize;
  return reinterpret_cast<std::uintptr_t>(stub);
}

void Register(Installer installer, std::size_t trampolineBytes) {
  Registry& registry = GetRegistry();
  registry.trampolineSize += trampolineBytes;
  registry.installers.push_back(std::move(installer));
}

void SetPoolAllocator(PoolAllocator allocator) noexcept { gPoolAllocator = allocator; }

std::size_t PendingTrampolineSize() noexcept { return gRegistry != nullptr ? gRegistry->trampolineSize : 0; }
std::size_t PendingInstallers() noexcept { return gRegistry != nullptr ? gRegistry->installers.size() : 0; }

Branch& GetBranch() noexcept { return TheBranch(); }

void ProcessHooks() {
  // Detaching the registry first means an installer that registers another hook fills a new
  // registry instead of growing the vector being looped over. The pending counts read 0 from here
  // on.
  const std::unique_ptr<Registry> registry(std::exchange(gRegistry, nullptr));
  if (!registry) return;
  const std::uintptr_t base = Host::GetGameModuleBase();
  Branch& branch = TheBranch();
  if (registry->trampolineSize != 0) {
    // Three call-site hooks ask for 42 bytes. A null answer from the allocator makes Create use
    // its own vector.
    void* pool = gPoolAllocator != nullptr ? gPoolAllocator(registry->trampolineSize) : nullptr;
    branch.Create(registry->trampolineSize, pool);
  }
  for (const Installer& installer : registry->installers) installer(branch, base);
}

std::uintptr_t InstallVirtualSlot(std::uint64_t tableID, std::size_t slot, std::uintptr_t hook, const char* name,
                                  std::uintptr_t moduleBase,
                                  const std::function<std::uintptr_t(std::uintptr_t)>& store) {
  const std::uintptr_t table = Host::GetAddressOfID(tableID);
  if (table == 0) {
    VYR_LOG_ERROR("Address library has no ID {} for {}.", tableID, name);
    return 0;
  }
  // Slots are 8-byte pointers: slot 5 lies 40 bytes into the table.
  const std::uintptr_t slotAddress = table + 8 * slot;
  const std::uintptr_t current = Host::ReadHookPoint(slotAddress);
  if (current == 0) {
    VYR_LOG_ERROR("No virtual table slot {} at ID {} for {}.", slot, tableID, name);
    return 0;
  }
  // `store` returns the value it replaced, which is what the failure path puts back.
  const std::uintptr_t kept = store(current);
  if (!Host::PatchVirtualSlot(slotAddress, hook)) {
    store(kept);
    return 0;
  }
  VYR_LOG_INFO("Applied {} vfunc hook at {:X}", name, slotAddress - moduleBase);
  return current;
}

std::uintptr_t InstallCallSite(std::uint64_t functionID, std::size_t offset, std::uintptr_t hook, const char* name,
                               Branch& trampoline, std::uintptr_t moduleBase,
                               const std::function<std::uintptr_t(std::uintptr_t)>& store) {
  const std::uintptr_t function = Host::GetAddressOfID(functionID);
  if (function == 0) {
    VYR_LOG_ERROR("Address library has no ID {} for {}.", functionID, name);
    return 0;
  }
  const std::uintptr_t callAddress = function + offset;
  const std::uintptr_t current = Host::ReadHookPoint(callAddress);
  if (current == 0) {
    VYR_LOG_ERROR("No call site at ID {} + {:X} for {}.", functionID, offset, name);
    return 0;
  }
  // Reserving the stub before `store` runs means a full trampoline leaves both the saved original
  // and the call site untouched.
  if (trampoline.WriteJumpStub(hook) == 0) {
    VYR_LOG_ERROR("Branch trampoline full: {} not installed.", name);
    return 0;
  }
  // The simulated game calls through the site's target directly, so the site gets the hook itself;
  // the stub keeps the trampoline's accounting identical to the game's.
  const std::uintptr_t kept = store(current);
  // A refused patch restores the earlier original, so the hook object does not keep a target for a
  // hook that never went in.
  if (!Host::PatchCallSite(callAddress, hook)) {
    store(kept);
    VYR_LOG_ERROR("Could not patch the call site of {}.", name);
    return 0;
  }
  VYR_LOG_INFO("Applied {} call hook at {:X}", name, callAddress - moduleBase);
  return current;
}

}  // namespace Util::Trampoline
