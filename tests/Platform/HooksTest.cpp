/*
 * Checks the hook points of the game image: library IDs resolve to tables and functions, and slots
 * and call sites hold the addresses of game functions. Patching one swaps in another function and
 * can hand back the previous one, through which a hook passes the call on. The tests also cover
 * what a patch must keep: read-only pages, untouched state after a refusal, and the game's own
 * functions back in place when a new world is made.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SmallWorld.h"

namespace {

// A hook is a plain function pointer and can't carry captured state, so what it records lives at
// file level. It outlasts a test, so the tests that use it clear it first.
std::vector<std::string> gCalls;
// Must be set before the hooked function first runs, since the hook calls through it.
Game::Set3DFn gOriginalSet3D = nullptr;

// Called in place of the game's function, so it has the same signature. A null root means the 3D
// is being removed.
bool HookedSet3D(RE::Actor* actor, RE::NiAVObject* root, bool queueTasks, bool keepOld) {
  gCalls.push_back(root ? "set" : "clear");
  return gOriginalSet3D(actor, root, queueTasks, keepOld);
}

// Doesn't pass the call on, so its false comes out of SwitchPlayerPerspective and shows that the
// hook ran.
bool HookedPerspective(void*, void*) { return false; }

// Volatile keeps the compiler from dropping a store whose value is never read.
void WriteDirectly(std::uintptr_t address) { *reinterpret_cast<volatile std::uintptr_t*>(address) = 0; }

TEST(HookPoints, AddressLibraryPlacesTablesAndCallSitesInTheImage) {
  test::SmallWorld w;
  const std::uintptr_t base = Host::GetGameModuleBase();
  const std::uintptr_t end = base + Host::GetGameModuleSize();
  for (std::uint64_t id : {Game::kPlayerCameraVtableID, Game::kScriptMachineVtableID, Game::kEyeTrackingVtableID,
                           Game::kActorVtableID, Game::kActorUpdateID, Game::kFaceUpdateBodyID,
                           Game::kFaceUpdateCallerID, Game::kScriptSetupID}) {
    const std::uintptr_t address = Host::GetAddressOfID(id);
    EXPECT_TRUE(address > base && address < end) << id;
  }
  // An unknown ID gives 0, as do a slot index beyond the table and an offset with no call site
  // below.
  EXPECT_EQ(Host::GetAddressOfID(12345), 0u);

  const std::uintptr_t table = Host::GetAddressOfID(Game::kActorVtableID);
  // Slots are 8 bytes wide: slot 3, for example, lies 24 bytes into the table.
  EXPECT_EQ(Host::GetVirtualSlotAddress(Game::kActorVtableID, Game::kSet3DSlot), table + 8 * Game::kSet3DSlot);
  EXPECT_EQ(Host::GetVirtualSlotAddress(Game::kActorVtableID, 100000), 0u);
  const std::uintptr_t function = Host::GetAddressOfID(Game::kScriptSetupID);
  EXPECT_EQ(Host::GetCallSiteAddress(Game::kScriptSetupID, Game::kScriptSetupOffset), function + 0x514);
  EXPECT_EQ(Host::GetCallSiteAddress(Game::kScriptSetupID, 0x10), 0u);

  EXPECT_EQ(Host::ReadHookPoint(table + 8 * Game::kSet3DSlot), Host::FunctionAddress(&Game::GameFunctions::Set3D));
  EXPECT_EQ(Host::ReadHookPoint(Host::GetCallSiteAddress(Game::kActorUpdateID, Game::kUpdateAnimationGraphOffset)),
            Host::FunctionAddress(&Game::GameFunctions::UpdateAnimationGraphManager));
  EXPECT_EQ(Host::ReadHookPoint(base), 0u);
}

TEST(HookPointsDeathTest, VirtualTableSlotsCannotBeWrittenDirectly) {
  // The threadsafe style starts the test program afresh for each death check and runs this test up
  // to that statement, so the failing write ends only the child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::uintptr_t slot = Host::GetVirtualSlotAddress(Game::kActorVtableID, Game::kSet3DSlot);
  const std::uintptr_t call = Host::GetCallSiteAddress(Game::kActorUpdateID, Game::kUpdateAnimationGraphOffset);
  EXPECT_DEATH(WriteDirectly(slot), "");
  EXPECT_DEATH(WriteDirectly(call), "");
}

TEST(HookPointsDeathTest, PatchingASlotRedirectsTheGameAndLeavesThePageReadOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::SmallWorld w;
  gCalls.clear();
  const std::uintptr_t slot = Host::GetVirtualSlotAddress(Game::kActorVtableID, Game::kSet3DSlot);
  std::uintptr_t previous = 0;
  ASSERT_TRUE(Host::PatchVirtualSlot(slot, Host::FunctionAddress(&HookedSet3D), &previous));
  EXPECT_EQ(previous, Host::FunctionAddress(&Game::GameFunctions::Set3D));
  // Stored before the spawn below, which already goes through the hook.
  gOriginalSet3D = reinterpret_cast<Game::Set3DFn>(previous);

  RE::NiPointer<RE::Actor> actor = w.Spawn(0x700);
  EXPECT_TRUE(actor->Get3D());  // the hook passed the call on
  w.world.DeleteActor(actor.get());
  // One call from the spawn and one from the deletion, so deleting an actor clears its 3D through
  // the same slot.
  EXPECT_EQ(gCalls, (std::vector<std::string>{"set", "clear"}));
  // The patch has to make the page writable for a moment; a direct write must fail again
  // afterwards. The child process repeats the patch before it gets here.
  EXPECT_DEATH(WriteDirectly(slot), "");
}

TEST(HookPoints, APageThatCannotBeUnprotectedKeepsItsSlot) {
  // Held by pointer so that the world can be ended in the middle of the test.
  auto w = std::make_unique<test::SmallWorld>();
  gCalls.clear();
  const std::uintptr_t slot = Host::GetVirtualSlotAddress(Game::kActorVtableID, Game::kSet3DSlot);
  Host::SetUnprotectRefused(slot, true);
  // A value no function address would be mistaken for: it shows that a failed patch leaves the
  // output alone.
  std::uintptr_t previous = 12345;
  EXPECT_FALSE(Host::PatchVirtualSlot(slot, Host::FunctionAddress(&HookedSet3D), &previous));
  EXPECT_EQ(previous, 12345u);
  EXPECT_EQ(Host::ReadHookPoint(slot), Host::FunctionAddress(&Game::GameFunctions::Set3D));
  RE::NiPointer<RE::Actor> actor = w->Spawn(0x701);
  EXPECT_TRUE(actor->Get3D());
  EXPECT_TRUE(gCalls.empty());

  // Other tables are on other pages.
  const std::uintptr_t perspective = Host::GetVirtualSlotAddress(Game::kEyeTrackingVtableID, Game::kPerspectiveSwitchSlot);
  EXPECT_TRUE(Host::PatchVirtualSlot(perspective, Host::FunctionAddress(&HookedPerspective)));
  EXPECT_FALSE(w->world.SwitchPlayerPerspective());

  // A new session clears the switch and restores the game's functions.
  actor.reset();
  // The old world, and the actor pointer before it, go before the next world is made, so two never
  // exist at once.
  w.reset();
  test::SmallWorld next;
  EXPECT_EQ(Host::ReadHookPoint(perspective), Host::FunctionAddress(&Game::GameFunctions::HandlePlayerPerspectiveSwitch));
  // Succeeds because the refusal is gone; writing the game's own function leaves the slot as it
  // was.
  EXPECT_TRUE(Host::PatchVirtualSlot(slot, Host::FunctionAddress(&Game::GameFunctions::Set3D)));
}

TEST(HookPoints, PatchesRefuseAddressesThatAreNotHookPoints) {
  test::SmallWorld w;
  const std::uintptr_t slot = Host::GetVirtualSlotAddress(Game::kActorVtableID, Game::kSet3DSlot);
  const std::uintptr_t call = Host::GetCallSiteAddress(Game::kFaceUpdateCallerID, Game::kFaceUpdateOffset);
  // A valid function, so each refusal below comes from the address alone.
  const std::uintptr_t hook = Host::FunctionAddress(&HookedPerspective);
  EXPECT_FALSE(Host::PatchVirtualSlot(slot + 1, hook));
  // Each patch function takes only its own kind of address: a call site is no table slot, and the
  // reverse.
  EXPECT_FALSE(Host::PatchVirtualSlot(call, hook));
  EXPECT_FALSE(Host::PatchCallSite(slot, hook));
  EXPECT_FALSE(Host::PatchCallSite(call + 8, hook));
  EXPECT_FALSE(Host::PatchVirtualSlot(Host::GetGameModuleBase(), hook));
  EXPECT_EQ(Host::ReadHookPoint(slot), Host::FunctionAddress(&Game::GameFunctions::Set3D));
  EXPECT_EQ(Host::ReadHookPoint(call), Host::FunctionAddress(&Game::GameFunctions::UpdateFace));
}

}  // namespace
