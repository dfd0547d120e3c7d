// The hook registry and its installers against the simulated game's hook points, in-process (no
// plug-in library): order, trampoline sizing, the stored originals and the failure paths.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/Hooks.h"
#include "Platform/World.h"
#include "Util/General.h"
#include "Util/Trampoline.h"

namespace {

namespace Trampoline = Util::Trampoline;

// Tests queue installers, either directly through Register or by constructing hook objects, and
// ProcessHooks then runs the queue. It asks the pool allocator for one block, sized to the sum of
// what was registered, and gives the installers a branch onto that block and the module base. The
// outcome is read back from the simulated game's hook points, the stored originals and the raw
// bytes of the pool. Registry and allocator are process-wide, so the fixture drains the one and
// sets the other around a test.
bool MySet3D(RE::Actor*, RE::NiAVObject*, bool, bool) { return false; }
void MyBlink(RE::BSFaceGenAnimationData*, float) {}

alignas(16) std::array<std::byte, 64> gPool{};
std::size_t gRequested = 0;
void* FromPool(std::size_t size) {
  // The size is recorded, not compared with the pool, so a test may register at most 64 bytes:
  // four stubs of 14.
  gRequested = size;
  return gPool.data();
}

class TrampolineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Draining means running, so leftover installers do execute here. gRequested is cleared
    // afterwards, or their request could pass for the test's own.
    Trampoline::ProcessHooks();  // forget anything registered earlier
    Trampoline::SetPoolAllocator(&FromPool);
    gRequested = 0;
  }
  void TearDown() override { Trampoline::SetPoolAllocator(nullptr); }
  Game::World world_;
};

TEST_F(TrampolineTest, InstallersRunOnceInRegistrationOrderThenTheRegistryIsGone) {
  std::vector<int> order;
  std::vector<std::uintptr_t> bases;
  // The ids are out of numeric order, so sorting would show. Id 1 alone asks for space: 0 + 14 + 0
  // = 14.
  for (int id : {3, 1, 2}) {
    Trampoline::Register(
        [&order, &bases, id](Trampoline::Branch&, std::uintptr_t base) {
          order.push_back(id);
          bases.push_back(base);
        },
        id == 1 ? Trampoline::kCallHookStubSize : 0);
  }
  EXPECT_EQ(Trampoline::PendingInstallers(), 3u);
  EXPECT_EQ(Trampoline::PendingTrampolineSize(), 14u);
  Trampoline::ProcessHooks();
  EXPECT_EQ(order, (std::vector<int>{3, 1, 2}));
  EXPECT_EQ(bases, std::vector<std::uintptr_t>(3, Host::GetGameModuleBase()));
  EXPECT_EQ(gRequested, 14u);
  EXPECT_EQ(Trampoline::PendingInstallers(), 0u);
  Trampoline::ProcessHooks();
  EXPECT_EQ(order.size(), 3u);
}

TEST_F(TrampolineTest, HookObjectsStoreTheGameFunctionAndPatchThePoint) {
  std::atomic<Game::Set3DFn> set3D{nullptr};
  std::atomic<Game::UpdateBlinkingFn> blink{nullptr};
  const Util::VFuncHook<Game::Set3DFn> slotHook(set3D, Game::kActorVtableID, Game::kSet3DSlot, &MySet3D, "Set3D");
  const Util::Call5Hook<Game::UpdateBlinkingFn> callHook(blink, Game::kFaceUpdateBodyID, Game::kUpdateBlinkingOffset,
                                                         &MyBlink, "Blink");
  // The slot hook adds nothing, as a table entry holds a full address. A 5-byte call reaches only
  // 2 GB either way, hence the stub.
  EXPECT_EQ(Trampoline::PendingTrampolineSize(), 14u);
  Trampoline::ProcessHooks();

  const std::uintptr_t slot = Host::GetAddressOfID(Game::kActorVtableID) + 8 * Game::kSet3DSlot;
  const std::uintptr_t call = Host::GetAddressOfID(Game::kFaceUpdateBodyID) + Game::kUpdateBlinkingOffset;
  EXPECT_EQ(Host::ReadHookPoint(slot), Host::FunctionAddress(&MySet3D));
  EXPECT_EQ(Host::ReadHookPoint(call), Host::FunctionAddress(&MyBlink));
  EXPECT_EQ(set3D.load(), &Game::GameFunctions::Set3D);
  EXPECT_EQ(blink.load(), &Game::GameFunctions::UpdateBlinking);

  // One stub in the pool: jmp [rip+0] and the hook's absolute address.
  const std::uintptr_t target = Host::FunctionAddress(&MyBlink);
  const unsigned char jump[6] = {0xFF, 0x25, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(gPool.data(), jump, 6), 0);
  EXPECT_EQ(std::memcmp(gPool.data() + 6, &target, 8), 0);
  EXPECT_EQ(Trampoline::GetBranch().Used(), 14u);
}

TEST_F(TrampolineTest, RefusedPageLeavesSlotAndOriginalAlone) {
  const std::uintptr_t slot = Host::GetAddressOfID(Game::kActorVtableID) + 8 * Game::kSet3DSlot;
  Host::SetUnprotectRefused(slot, true);
  // Starting from a non-null value makes a stray write of the original, or of null, visible.
  std::atomic<Game::Set3DFn> set3D{&MySet3D};
  const Util::VFuncHook<Game::Set3DFn> slotHook(set3D, Game::kActorVtableID, Game::kSet3DSlot, &MySet3D, "Set3D");
  Trampoline::ProcessHooks();
  EXPECT_EQ(Host::ReadHookPoint(slot), Host::FunctionAddress(&Game::GameFunctions::Set3D));
  EXPECT_EQ(set3D.load(), &MySet3D);
}

TEST_F(TrampolineTest, TrampolineHoldsExactlyTheRegisteredStubs) {
  // The registry sized the trampoline for one stub; a second installer finds it full.
  std::atomic<Game::UpdateBlinkingFn> blink{nullptr};
  const Util::Call5Hook<Game::UpdateBlinkingFn> callHook(blink, Game::kFaceUpdateBodyID, Game::kUpdateBlinkingOffset,
                                                         &MyBlink, "Blink");
  // Asking for 0 bytes keeps the total at 14, and registering after the hook means its stub has
  // already used them.
  Trampoline::Register([](Trampoline::Branch& branch, std::uintptr_t) { EXPECT_EQ(branch.WriteJumpStub(1), 0u); }, 0);
  Trampoline::ProcessHooks();
  EXPECT_EQ(Trampoline::GetBranch().Capacity(), 14u);
}

}  // namespace
