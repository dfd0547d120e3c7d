#include <gtest/gtest.h>

#include "Platform/RefCount.h"
#include "SmallWorld.h"

namespace {

// Counts destructions, so a test sees exactly when the last reference went.
struct Tracked : RE::NiRefObject {
  explicit Tracked(int* counter) : destroyed(counter) {}
  ~Tracked() override { ++*destroyed; }
  int* destroyed;
  RE::NiPointer<Tracked> held;  // an object may own another
};

TEST(NiPointer, CopiesAddAndDestructionReleasesReferences) {
  int destroyed = 0;
  {
    RE::NiPointer<Tracked> a(new Tracked(&destroyed));
    EXPECT_EQ(a->GetRefCount(), 1u);
    {
      RE::NiPointer<Tracked> b = a;
      RE::NiPointer<RE::NiRefObject> base = b;  // converting copy
      EXPECT_EQ(a->GetRefCount(), 3u);
      RE::NiPointer<Tracked> moved = std::move(b);
      EXPECT_FALSE(b);
      EXPECT_EQ(a->GetRefCount(), 3u);
      a = a;  // self-assignment keeps the object
      EXPECT_EQ(a->GetRefCount(), 3u);
    }
    EXPECT_EQ(a->GetRefCount(), 1u);
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(NiPointer, AssigningAnObjectOwnedOnlyByTheOldOneKeepsIt) {
  int destroyed = 0;
  RE::NiPointer<Tracked> p(new Tracked(&destroyed));
  p->held.reset(new Tracked(&destroyed));
  // The child's only owner is the object being released: it must be referenced first.
  p = p->held.get();
  EXPECT_EQ(destroyed, 1);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->GetRefCount(), 1u);
  p.reset();
  EXPECT_EQ(destroyed, 2);
}

TEST(NiPointer, DeletedActorStaysAliveWhileReferenced) {
  test::SmallWorld w;
  RE::NiPointer<RE::Actor> held = w.Spawn(0x100);
  ASSERT_TRUE(held);
  const RE::NiPointer<RE::NiAVObject> root = held->Get3D();
  ASSERT_TRUE(root);
  EXPECT_EQ(held->GetRefCount(), 2u);  // the world's and ours

  ASSERT_TRUE(w.world.DeleteActor(held.get()));
  EXPECT_EQ(RE::TESForm::LookupByID(0x100), nullptr);
  EXPECT_TRUE(w.world.GetActors().empty());
  EXPECT_EQ(held->GetRefCount(), 1u);
  // Still a whole actor (ASan would report a freed one); its 3D went away, but our node survives.
  EXPECT_STREQ(held->GetDisplayFullName(), "Actor");
  EXPECT_EQ(held->GetFormID(), 0x100u);
  EXPECT_EQ(held->Get3D(), nullptr);
  EXPECT_STREQ(root->GetName().c_str(), "Root");
  EXPECT_EQ(root->GetObjectByName("Head")->GetParent()->GetName(), "Spine");
  EXPECT_FALSE(w.world.DeleteActor(held.get()));
}

}  // namespace
