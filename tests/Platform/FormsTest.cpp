/*
 * Checks how forms are found by number or by editor ID, how they convert to their concrete types,
 * and how an actor's parts relate to it. Lookups and conversions answer null on a miss or a wrong
 * type, so callers test the result. The later tests cover the graph holder inside an actor and the
 * character controller that follows its position.
 */
#include <gtest/gtest.h>

#include "SmallWorld.h"

namespace {

TEST(Forms, LookUpByFormIDAndEditorIDWithTypedAccess) {
  test::SmallWorld w;
  RE::NiPointer<RE::Actor> npc = w.Spawn(0x200);
  RE::NiPointer<RE::Actor> player = w.Spawn(0x14, /*player=*/true);
  ASSERT_TRUE(npc && player);

  // The untyped lookup returns the base form; the typed one below also checks the kind of form.
  EXPECT_EQ(RE::TESForm::LookupByID(test::kHumanRaceID), w.race);
  EXPECT_EQ(RE::TESForm::LookupByID<RE::TESRace>(test::kHumanRaceID), w.race);
  EXPECT_EQ(RE::TESForm::LookupByID<RE::Actor>(0x200), npc.get());
  EXPECT_EQ(RE::TESForm::LookupByID(0xDEAD), nullptr);

  EXPECT_EQ(RE::TESForm::LookupByEditorID("HumanRace"), w.race);
  EXPECT_EQ(RE::TESForm::LookupByEditorID("humanrace"), nullptr);  // exact
  EXPECT_EQ(RE::TESForm::LookupByEditorID(""), nullptr);
  EXPECT_STREQ(w.race->GetSkeletonModelPath(), test::kHumanModelPath.data());

  // Wrong types give null, in both look-up and conversion.
  EXPECT_EQ(RE::TESForm::LookupByID<RE::TESRace>(test::kCellID), nullptr);
  EXPECT_EQ(RE::TESForm::LookupByEditorID<RE::Actor>("HumanRace"), nullptr);
  RE::TESForm* cellForm = RE::TESForm::LookupByID(test::kCellID);
  ASSERT_NE(cellForm, nullptr);
  EXPECT_EQ(cellForm->As<RE::TESObjectREFR>(), nullptr);
  EXPECT_STREQ(cellForm->As<RE::TESObjectCELL>()->GetName(), "Test Cell");

  RE::TESForm* npcForm = npc.get();
  // Conversion accepts base kinds as well as the exact one: an actor is also a reference. It
  // doesn't go the other way, so a plain actor isn't a PlayerCharacter.
  EXPECT_TRUE(npcForm->Is<RE::TESObjectREFR>());
  EXPECT_TRUE(npcForm->As<RE::TESObjectREFR>()->IsActor());
  EXPECT_EQ(npcForm->As<RE::PlayerCharacter>(), nullptr);
  // The cast to the base form first makes As find the player type at run time and not from the
  // static type.
  EXPECT_EQ(static_cast<RE::TESForm*>(player.get())->As<RE::PlayerCharacter>(), RE::PlayerCharacter::GetSingleton());
  EXPECT_EQ(RE::PlayerCharacter::GetSingleton(), player.get());

  EXPECT_EQ(npc->GetRace()->GetFormEditorID(), "HumanRace");
  EXPECT_EQ(npc->GetParentCell(), w.cell);

  // Taken IDs and a second player are refused.
  EXPECT_EQ(w.world.AddCell(0x200, "Other", "Other"), nullptr);
  EXPECT_EQ(w.Spawn(test::kHumanRaceID), nullptr);
  // 0x300 is free, so only the existing player can be the reason for this refusal.
  EXPECT_EQ(w.Spawn(0x300, /*player=*/true), nullptr);
  // A refused spawn leaves the form that holds the ID in place.
  EXPECT_EQ(RE::TESForm::LookupByID<RE::TESRace>(test::kHumanRaceID), w.race);
}

TEST(Forms, GraphHolderIsADistinctPartThatConvertsBack) {
  test::SmallWorld w;
  RE::NiPointer<RE::Actor> actor = w.Spawn(0x200);
  RE::IAnimationGraphManagerHolder* holder = actor->AsGraphHolder();
  // The holder lies at another address than the actor, so a raw cast between the two would point
  // at the wrong place. Both are turned into void pointers here because comparing the typed
  // pointers could adjust one of them first.
  EXPECT_NE(static_cast<const void*>(holder), static_cast<const void*>(actor.get()));
  EXPECT_EQ(RE::Actor::FromGraphHolder(holder), actor.get());
  // Null must stay null and not become an address shifted by the holder's offset.
  EXPECT_EQ(RE::Actor::FromGraphHolder(nullptr), nullptr);
}

TEST(Forms, PositionByAxisAndTheCharacterController) {
  test::SmallWorld w;
  Game::ActorDesc desc;
  desc.formID = 0x201;
  desc.race = w.race;
  desc.cell = w.cell;
  desc.position = {1, 2, 3};
  desc.characterController = true;
  RE::NiPointer<RE::Actor> actor = w.world.SpawnActor(desc);
  ASSERT_TRUE(actor && actor->GetCharController());
  EXPECT_EQ(actor->GetCharController()->GetPosition(), (RE::NiPoint3{1, 2, 3}));

  // Axis letters are upper case. 'Y' changes only the second value, from 2 to 7; 'y' and 'W'
  // return false and change nothing, so the 9 shows up nowhere below.
  EXPECT_TRUE(actor->SetPositionByAxis('Y', 7));
  EXPECT_FALSE(actor->SetPositionByAxis('y', 9));
  EXPECT_FALSE(actor->SetPositionByAxis('W', 9));
  EXPECT_EQ(actor->GetPosition(), (RE::NiPoint3{1, 7, 3}));
  EXPECT_EQ(actor->GetCharController()->GetPosition(), (RE::NiPoint3{1, 7, 3}));  // mirrors

  actor->GetCharController()->SetPosition({4, 5, 6});  // placing the controller moves it alone
  EXPECT_EQ(actor->GetPosition(), (RE::NiPoint3{1, 7, 3}));
  actor->SetAngleZ(1.5f);
  EXPECT_EQ(actor->GetAngle(), (RE::NiPoint3{0, 0, 1.5f}));

  // An actor spawned without asking for a controller has none, so callers must allow for null.
  EXPECT_EQ(w.Spawn(0x202)->GetCharController(), nullptr);
  RE::TESObjectCELL* other = w.world.AddCell(0x1001, "", "Other");
  w.world.MoveToCell(actor.get(), other);
  EXPECT_EQ(actor->GetParentCell(), other);
}

}  // namespace
