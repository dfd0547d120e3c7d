/*
 * Checks the eye-tracking table through a small test world. An entry is found by an ordered pair
 * of eye nodes and belongs to an actor; giving the actor a 3D with eyes creates the entry, and
 * clearing or replacing that 3D removes it. Entries are reached through the object Lock() returns,
 * and the tests let that object go before they change the world again.
 */
#include <gtest/gtest.h>

#include <vector>

#include "SmallWorld.h"

namespace {

TEST(EyeTracking, ActorsWithEyesGetAnEntryWhileTheir3DIsSet) {
  test::SmallWorld w;
  Game::EyeTrackingTable& table = w.world.EyeTable();
  EXPECT_EQ(Game::EyeTrackingTable::GetSingleton(), &table);
  RE::NiPointer<RE::Actor> actor = w.Spawn(0x500);
  // This pointer keeps the tree alive after the actor's 3D is replaced, so the raw left and right
  // pointers below stay valid to the end of the test.
  const RE::NiPointer<RE::NiAVObject> root = actor->Get3D();
  RE::NiAVObject* left = root->GetObjectByName("L_Eye");
  RE::NiAVObject* right = root->GetObjectByName("R_Eye");
  EXPECT_EQ(table.Count(), 1u);
  {
    Game::EyeTrackingTable::Locked locked = table.Lock();
    Game::EyeTrackingTable::Entry* entry = locked.Find(left, right);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->owner, actor.get());
    // The pair is ordered: the same two nodes the other way round are a different key.
    EXPECT_EQ(locked.Find(right, left), nullptr);
    EXPECT_EQ(locked.Find(nullptr, nullptr), nullptr);  // unused entries never match
  }
  // A model without eyes gets none; the old entry goes with the old 3D.
  w.world.Set3D(actor.get(), test::MakeNode("Root"));
  EXPECT_EQ(table.Count(), 0u);
  // Setting the same tree again must search it for eyes again, since the entry was dropped and not
  // just hidden.
  w.world.Set3D(actor.get(), root);
  EXPECT_EQ(table.Count(), 1u);
  w.world.Set3D(actor.get(), nullptr);
  EXPECT_EQ(table.Count(), 0u);
  EXPECT_EQ(left->GetRefCount(), 1u);  // only the model holds the eye now
}

TEST(EyeTracking, RedirectUnderTheLockCountsReferencesAndRemovalFollowsTheOwner) {
  test::SmallWorld w;
  RE::NiPointer<RE::Actor> actor = w.Spawn(0x500);
  const RE::NiPointer<RE::NiAVObject> root = actor->Get3D();
  RE::NiAVObject* left = root->GetObjectByName("L_Eye");
  RE::NiAVObject* target = root->GetObjectByName("Eye_Target");
  // The model itself already holds references to the target, so the test compares against this
  // starting count instead of a fixed number.
  const std::uint32_t targetRefs = target->GetRefCount();
  {
    Game::EyeTrackingTable::Locked locked = w.world.EyeTable().Lock();
    Game::EyeTrackingTable::Entry* entry = locked.Find(left, root->GetObjectByName("R_Eye"));
    ASSERT_NE(entry, nullptr);
    // Each reset takes a reference on the target and drops the one the entry held on the old eye.
    // With both done, the target is up by 2 and the left eye is back to the single reference its
    // model holds.
    entry->first.reset(target);
    entry->second.reset(target);
  }
  EXPECT_EQ(target->GetRefCount(), targetRefs + 2);
  EXPECT_EQ(left->GetRefCount(), 1u);
  // The redirected entry still belongs to the actor: removing its 3D removes it.
  w.world.Set3D(actor.get(), nullptr);
  // The entry no longer names the eyes found in this 3D, so removal can't go by eye nodes; it has
  // to match the owner.
  EXPECT_EQ(w.world.EyeTable().Count(), 0u);
  EXPECT_EQ(target->GetRefCount(), targetRefs);
}

TEST(EyeTracking, AFullTableGivesNoEntry) {
  test::SmallWorld w;
  Game::EyeTrackingTable& table = w.world.EyeTable();
  auto eye = test::MakeNode("Eye");
  std::vector<RE::NiPointer<RE::Actor>> owners;
  for (std::uint32_t i = 0; i < Game::EyeTrackingTable::kCapacity; ++i) {
    // Without a 3D, Spawn adds no entry of its own, so each pass fills exactly one place through
    // Add. All of them share one eye node, which shows that equal pairs with different owners are
    // accepted.
    owners.push_back(w.Spawn(0x1000'0000 + i, false, /*load3D=*/false));
    ASSERT_TRUE(table.Add(owners.back().get(), eye, eye)) << i;
  }
  RE::NiPointer<RE::Actor> late = w.Spawn(0x600);  // its 3D has eyes, but there is no room
  EXPECT_EQ(table.Count(), Game::EyeTrackingTable::kCapacity);
  RE::NiAVObject* lateEye = late->Get3D()->GetObjectByName("L_Eye");
  // The temporary from Lock() lives until the end of this statement, so it is gone before Add is
  // called below.
  EXPECT_EQ(table.Lock().Find(lateEye, late->Get3D()->GetObjectByName("R_Eye")), nullptr);
  EXPECT_FALSE(table.Add(late.get(), eye, eye));

  // Remove returns how many entries the owner had.
  EXPECT_EQ(table.Remove(owners[17].get()), 1u);
  EXPECT_TRUE(w.world.Load3D(late.get()));  // a fresh 3D finds the freed entry
  EXPECT_EQ(table.Count(), Game::EyeTrackingTable::kCapacity);
  // The freed place went to the late actor, so the table is full again when its former owner asks,
  // here with a null second eye.
  EXPECT_FALSE(table.Add(owners[17].get(), eye, nullptr));
}

TEST(EyeTracking, PerspectiveSwitchRebuildsThePlayersEntry) {
  test::SmallWorld w;
  RE::NiPointer<RE::Actor> player = w.Spawn(0x14, /*player=*/true);
  const RE::NiPointer<RE::NiAVObject> root = player->Get3D();
  RE::NiAVObject* left = root->GetObjectByName("L_Eye");
  RE::NiAVObject* right = root->GetObjectByName("R_Eye");
  RE::NiAVObject* target = root->GetObjectByName("Eye_Target");
  {
    auto locked = w.world.EyeTable().Lock();
    auto* entry = locked.Find(left, right);
    ASSERT_NE(entry, nullptr);
    entry->first.reset(target);
    entry->second.reset(target);
  }
  // The starting view is read and not assumed; the switch only has to flip it.
  const bool firstPerson = w.world.Camera().IsInFirstPerson();
  EXPECT_TRUE(w.world.SwitchPlayerPerspective());
  EXPECT_NE(w.world.Camera().IsInFirstPerson(), firstPerson);
  // Still one entry: the redirected one was replaced, not joined by a second.
  EXPECT_EQ(w.world.EyeTable().Count(), 1u);
  auto locked = w.world.EyeTable().Lock();
  // The rebuilt entry names the model's own eyes again, so a redirect doesn't survive a
  // perspective switch and has to be made anew.
  EXPECT_NE(locked.Find(left, right), nullptr);
  EXPECT_EQ(locked.Find(target, target), nullptr);
}

}  // namespace
