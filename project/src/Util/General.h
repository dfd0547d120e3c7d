#pragma once
// Hook objects: each is a static object whose construction registers its installer with the hook
// registry (Util/Trampoline.h); Util::Trampoline::ProcessHooks installs them in construction order.
// Within one translation unit that is declaration order, so a fixed installation order needs its
// hooks declared together.
//
// `original` receives the game's function found at the hook point before the hook goes in; the
// hook calls the game through it. It should be initialised to the game's own function so that it
// is never empty. `name` must outlive the installation (a string literal).

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Platform/Hooks.h"
#include "Util/Trampoline.h"

namespace Util {

namespace detail {
template <class F>
auto StoreInto(std::atomic<F>& original) {
  return [&original](std::uintptr_t value) {
    return reinterpret_cast<std::uintptr_t>(original.exchange(reinterpret_cast<F>(value)));
  };
}
}  // namespace detail

// Hooks slot `slot` of the virtual table at address-library ID `tableID`.
template <class F>
class VFuncHook {
 public:
  VFuncHook(std::atomic<F>& original, std::uint64_t tableID, std::size_t slot, F hook, const char* name) {
    Trampoline::Register(
        [&original, tableID, slot, hook, name](Trampoline::Branch&, std::uintptr_t base) {
          Trampoline::InstallVirtualSlot(tableID, slot, Host::FunctionAddress(hook), name, base,
                                         detail::StoreInto(original));
        },
        0);
  }
  VFuncHook(const VFuncHook&) = delete;
  VFuncHook& operator=(const VFuncHook&) = delete;
};

// Hooks the 5-byte relative call at `offset` bytes inside the function at address-library ID
// `functionID`; needs Trampoline::kCallHookStubSize bytes of trampoline.
template <class F>
class Call5Hook {
 public:
  Call5Hook(std::atomic<F>& original, std::uint64_t functionID, std::size_t offset, F hook, const char* name) {
    Trampoline::Register(
        [&original, functionID, offset, hook, name](Trampoline::Branch& trampoline, std::uintptr_t base) {
          Trampoline::InstallCallSite(functionID, offset, Host::FunctionAddress(hook), name, trampoline, base,
                                      detail::StoreInto(original));
        },
        Trampoline::kCallHookStubSize);
  }
  Call5Hook(const Call5Hook&) = delete;
  Call5Hook& operator=(const Call5Hook&) = delete;
};

}  // namespace Util
