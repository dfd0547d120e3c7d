/*
 * Runs whole frames of a small world and checks what happens in them and in what order. Several
 * tests hook the game: Patch swaps the function in a virtual slot or call site for a test function
 * and returns the previous one, which a hook calls when the game's own behaviour is to be kept.
 * The hooks are plain functions without captures, so they share originals and findings through
 * globals and static members. Originals therefore have to be stored before the frame or call that
 * reaches the hook. The other tests read bones, allocation counts or the current world directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Hooks.h"
#include "Platform/Tasks.h"
#include "support/AllocationCounter.h"
#include "SmallWorld.h"

namespace {

// ---- frame-order recording through every hook point the frame passes
std::vector<std::string> gSteps;
// These four hold the originals that Patch returned. The Record functions call through them
// unconditionally, so they have to be set before a frame runs.
Game::PerformInputProcessingFn gInput = nullptr;
Game::UpdateAnimationGraphFn gAnimation = nullptr;
Game::FaceUpdateFn gFace = nullptr;
Game::UpdateBlinkingFn gBlink = nullptr;
// The player root's world z, taken after the game's face update; lane 2 of cols[3] is the z of the
// position.
float gWorldZSeenByFace = 0;
bool gPreviousWorldCopiedBeforeUpdate = false;

// The two kinds of address need different patch functions, so the caller says which one it passes.
// The result is cast to the hook's own type, so the hook's signature has to match the function it
// replaces. A failed patch is recorded as a test failure but does not stop the test.
template <class F>
F Patch(std::uintptr_t address, F hook, bool virtualSlot) {
  std::uintptr_t previous = 0;
  const bool ok = virtualSlot ? Host::PatchVirtualSlot(address, Host::FunctionAddress(hook), &previous)
                              : Host::PatchCallSite(address, Host::FunctionAddress(hook), &previous);
  EXPECT_TRUE(ok);
  return reinterpret_cast<F>(previous);
}

// Puts the id codes into one string in chain order, so "camera 40 38" shows both which events
// arrived and in what order. An empty chain gives plain "camera".
void RecordInput(RE::PlayerCamera* camera, const RE::InputEvent* events) {
  std::ostringstream step;
  step << "camera";
  for (const RE::InputEvent* e = events; e; e = e->next) step << ' ' << e->idCode;
  gSteps.push_back(step.str());
  gInput(camera, events);
}

void RecordAnimation(RE::IAnimationGraphManagerHolder* holder, RE::BSAnimationUpdateData* data, void* context) {
  gSteps.push_back("animation");
  RE::Actor* actor = RE::Actor::FromGraphHolder(holder);
  RE::NiPointer<RE::NiAVObject> root = actor->Get3D();
  // Read before the original runs and before the root is moved below, so it shows the state in
  // which the animation update was entered. Only z is compared.
  gPreviousWorldCopiedBeforeUpdate =
      Rig::simd::Lane(root->previousWorld.cols[3], 2) == Rig::simd::Lane(root->world.cols[3], 2);
  gAnimation(holder, data, context);
  // As the system does: a pose after the game's, then the mark.
  root->local.translate[2] = 5;
  root->MarkForTransformUpdate();
  // Posted from within the animation update yet expected after "face end": the frame drains the
  // tasks once the face update is over and before the scripts.
  Host::PostMainThreadTask([] { gSteps.push_back("task"); });
}

// Brackets the original with two steps, so a "blink" between them shows that the blink call is
// made inside the game's face update.
bool RecordFace(RE::BSFaceGenAnimationData* face, float dt, bool flag) {
  gSteps.push_back("face begin");
  const bool result = gFace(face, dt, flag);
  gSteps.push_back("face end");
  gWorldZSeenByFace = Rig::simd::Lane(RE::PlayerCharacter::GetSingleton()->Get3D()->world.cols[3], 2);
  return result;
}

void RecordBlink(RE::BSFaceGenAnimationData* face, float dt) {
  gSteps.push_back("blink");
  gBlink(face, dt);
}

TEST(WorldFrame, RunsInputAnimationWorldFaceTasksAndScriptsInOrder) {
  test::SmallWorld w;
  Game::ActorDesc desc;
  desc.formID = 0x14;
  desc.race = w.race;
  desc.cell = w.cell;
  desc.player = true;
  desc.position = {0, 0, 100};
  RE::NiPointer<RE::Actor> player = w.world.SpawnActor(desc);
  ASSERT_TRUE(player && player->Get3D());

  gSteps.clear();
  gInput = Patch(Host::GetVirtualSlotAddress(Game::kPlayerCameraVtableID, Game::kPerformInputProcessingSlot),
                 &RecordInput, true);
  gAnimation = Patch(Host::GetCallSiteAddress(Game::kActorUpdateID, Game::kUpdateAnimationGraphOffset),
                     &RecordAnimation, false);
  gFace = Patch(Host::GetCallSiteAddress(Game::kFaceUpdateCallerID, Game::kFaceUpdateOffset), &RecordFace, false);
  gBlink = Patch(Host::GetCallSiteAddress(Game::kFaceUpdateBodyID, Game::kUpdateBlinkingOffset), &RecordBlink, false);
  w.world.SetInputCallback([&] {
    gSteps.push_back("input");
    RE::InputEvent key;
    key.idCode = 38;
    w.world.QueueInputEvent(key);  // queued by the console step: this frame's input
  });
  w.world.SetScriptCallsCallback([] { gSteps.push_back("scripts"); });
  RE::InputEvent early;
  early.idCode = 40;
  // Queued before the frame, so it comes ahead of the event that the input callback adds during
  // it: the camera gets 40, then 38.
  w.world.QueueInputEvent(early);

  w.world.RunFrame(1.f / 30);
  EXPECT_EQ(gSteps, (std::vector<std::string>{"input", "camera 40 38", "animation", "face begin", "blink", "face end",
                                              "task", "scripts"}));
  EXPECT_TRUE(gPreviousWorldCopiedBeforeUpdate);
  // World transforms ran between the animation update and the face update: root z = 100 + 5.
  EXPECT_FLOAT_EQ(gWorldZSeenByFace, 105.f);
  EXPECT_EQ(w.world.GetTransformUpdateCount(), 1u);
  EXPECT_FALSE(player->Get3D()->IsMarkedForTransformUpdate());

  gSteps.clear();
  // With the callback gone nothing queues an event, so any code listed by the camera would be left
  // over from the first frame.
  w.world.SetInputCallback(nullptr);
  w.world.RunFrame(1.f / 30);
  EXPECT_EQ(gSteps.at(0), "camera");  // the input events were this frame's only
  EXPECT_EQ(w.world.GetFrameCount(), 2u);
}

TEST(WorldFrame, GameWritesItsOwnPoseUnlessTheSkipFlagIsSet) {
  test::SmallWorld w;
  RE::NiPointer<RE::Actor> idle = w.Spawn(0x800);
  RE::NiPointer<RE::Actor> skipped = w.Spawn(0x801);
  RE::NiPointer<RE::Actor> provided = w.Spawn(0x802);
  skipped->SetGameSkipsPose(true);
  provided->SetIdlePoseProvider([](RE::Actor&, RE::NiAVObject& root, float dt) {
    root.GetObjectByName("Head")->local.translate[0] += dt;  // on top of the rest pose
  });
  // Starting all three heads at 7 tells the outcomes apart: 0 is a reset to rest, 7 is untouched,
  // and 0.25 is a reset followed by the provider's dt. A provider run without the reset would give
  // 7.25.
  for (RE::Actor* a : {idle.get(), skipped.get(), provided.get()}) a->Get3D()->GetObjectByName("Head")->local.translate[0] = 7;

  w.world.RunFrame(0.25f);
  auto headX = [](RE::Actor& a) { return a.Get3D()->GetObjectByName("Head")->local.translate[0]; };
  EXPECT_EQ(headX(*idle), 0.f);        // rest pose
  EXPECT_EQ(headX(*skipped), 7.f);     // untouched
  EXPECT_EQ(headX(*provided), 0.25f);  // rest, then the provider
  // World transforms follow the written locals (the head sits 1.7 above the root).
  EXPECT_NEAR(Rig::simd::Lane(provided->Get3D()->GetObjectByName("Head")->world.cols[3], 0), 0.25f, 1e-6f);
  EXPECT_NEAR(Rig::simd::Lane(provided->Get3D()->GetObjectByName("Head")->world.cols[3], 2), 1.7f, 1e-6f);
}

// A hook that sets the skip flag before calling the game's update stops the game's pose.
Game::UpdateAnimationGraphFn gGameUpdate = nullptr;
// Sets the flag on the data of this one update, where SetGameSkipsPose is called on the actor. It
// has to come before the original call, which would otherwise have written the pose already.
void SkippingUpdate(RE::IAnimationGraphManagerHolder* holder, RE::BSAnimationUpdateData* data, void* context) {
  data->SetSkipPose(true);
  gGameUpdate(holder, data, context);
}

TEST(WorldFrame, AHookCanSetTheSkipFlagForTheGamesUpdate) {
  test::SmallWorld w;
  RE::NiPointer<RE::Actor> actor = w.Spawn(0x803);
  actor->Get3D()->GetObjectByName("Head")->local.translate[0] = 7;
  gGameUpdate = Patch(Host::GetCallSiteAddress(Game::kActorUpdateID, Game::kUpdateAnimationGraphOffset),
                      &SkippingUpdate, false);
  w.world.RunFrame(0.1f);
  // 7 is the value planted before the frame; the rest pose would have put 0 here.
  EXPECT_EQ(actor->Get3D()->GetObjectByName("Head")->local.translate[0], 7.f);
}

// ---- parallel updates
struct ParallelProbe {
  // Guards the fields below. ProbeUpdate gives it up only while it waits on cv, which is what lets
  // a second update get in.
  std::mutex mutex;
  std::condition_variable cv;
  // Updates that have entered and not yet left. Reaching 2 sets overlapped, which then stays set.
  int inside = 0;
  bool overlapped = false;
  bool timedOut = false;
  std::map<RE::Actor*, int> updates;
};
ParallelProbe* gProbe = nullptr;

// Stands in for the game's update and does not call it. The first update raises inside to 1 and
// waits; a second raises it to 2, sets overlapped and wakes the first. From then on the condition
// holds on arrival and updates pass straight through.
void ProbeUpdate(RE::IAnimationGraphManagerHolder* holder, RE::BSAnimationUpdateData*, void*) {
  std::unique_lock lock(gProbe->mutex);
  ++gProbe->updates[RE::Actor::FromGraphHolder(holder)];
  if (++gProbe->inside >= 2) gProbe->overlapped = true;
  gProbe->cv.notify_all();
  // Until two updates have been in flight at once, each waits for a second one; a serial pool
  // would time out here.
  if (!gProbe->cv.wait_for(lock, std::chrono::seconds(10), [] { return gProbe->overlapped || gProbe->timedOut; }))
    gProbe->timedOut = true;  // fail once, not once per update
  // wait_for returns with the mutex held again, after a timeout too, so the count is still guarded
  // here.
  --gProbe->inside;
}

TEST(WorldFrame, AnimationUpdatesRunInParallelEachActorOncePerFrame) {
  Game::WorldOptions options;
  options.animationThreads = 4;
  test::SmallWorld w(options);
  std::vector<RE::NiPointer<RE::Actor>> actors;
  for (std::uint32_t i = 0; i < 12; ++i) actors.push_back(w.Spawn(0x900 + i));
  actors.push_back(w.Spawn(0x990, false, /*load3D=*/false));  // no 3D, no update
  ParallelProbe probe;
  gProbe = &probe;
  Patch(Host::GetCallSiteAddress(Game::kActorUpdateID, Game::kUpdateAnimationGraphOffset), &ProbeUpdate, false);
  for (int frame = 0; frame < 3; ++frame) w.world.RunFrame(1.f / 60);
  EXPECT_TRUE(probe.overlapped);
  EXPECT_EQ(probe.updates.size(), 12u);
  for (const auto& [actor, count] : probe.updates) {
    EXPECT_EQ(count, 3);
    EXPECT_TRUE(actor->Get3D());
  }
  // probe is a local of this test, so the global must not keep pointing at it.
  gProbe = nullptr;
}

// ---- the game's face
Game::UpdateBlinkingFn gNoBlinkOriginal = nullptr;
void NoBlink(RE::BSFaceGenAnimationData*, float) {}

TEST(WorldFrame, GameFaceWritesAnIdleExpressionAndBlinksThroughItsCallSite) {
  test::SmallWorld w;
  RE::NiPointer<RE::Actor> a = w.Spawn(0xA00);
  RE::BSFaceGenAnimationData* face = RE::GetFaceAnimationData(a->Get3D().get());
  ASSERT_NE(face, nullptr);
  w.world.RunFrame(1.0f);
  w.world.RunFrame(0.05f);  // 0.05 s into the second blink cycle... of 4 s: 1.05 s, no blink
  EXPECT_GT(face->weights[0][43], 0.f);  // JawOpen breathes
  EXPECT_EQ(face->weights[0][43], face->weights[1][43]);
  EXPECT_EQ(face->weights[0][RE::BSFaceGenAnimationData::kBlinkLeft], 0.f);
  w.world.RunFrame(3.0f);  // 4.05 s: 0.05 s into a blink
  EXPECT_GT(face->weights[0][RE::BSFaceGenAnimationData::kBlinkLeft], 0.f);
  EXPECT_EQ(face->weights[1][RE::BSFaceGenAnimationData::kBlinkRight], face->weights[0][RE::BSFaceGenAnimationData::kBlinkLeft]);

  // Replacing the blink at its call site stops the blinking, not the expression.
  face->weights[0][RE::BSFaceGenAnimationData::kBlinkLeft] = 0;
  face->weights[0][43] = 0;
  gNoBlinkOriginal = Patch(Host::GetCallSiteAddress(Game::kFaceUpdateBodyID, Game::kUpdateBlinkingOffset), &NoBlink, false);
  // The clock moves to 4.06 s, only 0.01 s past the moment that showed a blink, so a zero points
  // to the hook and not to a blink long over. Both weights were cleared first, so that values from
  // the last frame cannot pass for new ones.
  w.world.RunFrame(0.01f);
  EXPECT_EQ(face->weights[0][RE::BSFaceGenAnimationData::kBlinkLeft], 0.f);
  EXPECT_GT(face->weights[0][43], 0.f);
}

TEST(WorldFrame, ASteadyFrameAllocatesNothing) {
  test::SmallWorld w;
  std::vector<RE::NiPointer<RE::Actor>> actors;
  for (std::uint32_t i = 0; i < 5; ++i) actors.push_back(w.Spawn(0xB00 + i));
  RE::InputEvent key;
  key.idCode = 40;
  w.world.QueueInputEvent(key);
  w.world.RunFrame(1.f / 60);  // warm-up: lists reach their size
  w.world.QueueInputEvent(key);
  // Opened after the spawning, the warm-up frame and the second event, so it counts only the ten
  // frames and the one event queued among them.
  test::AllocationScope scope;
  for (int i = 0; i < 10; ++i) {
    // Takes the input path again after frames without events; a queue that gave up its storage
    // when idle would show up as an allocation.
    if (i == 5) w.world.QueueInputEvent(key);
    w.world.RunFrame(1.f / 60);
  }
  EXPECT_EQ(scope.Count(), 0u);
}

// What the hooks below saw; the game's functions come back as the originals.
struct ScriptMoments {
  // Static because the hooks are called as plain functions, with no object to carry the state. The
  // machines are kept as untyped pointers, since only their addresses are compared.
  static inline std::vector<const void*> drops, setups;
  static inline Game::DropAllRunningDataFn originalDrop = nullptr;
  static inline Game::ScriptSetupFn originalSetup = nullptr;
  static bool Drop(RE::BSScript::Internal::VirtualMachine* vm) {
    drops.push_back(vm);
    return originalDrop(vm);
  }
  static void Setup(RE::BSScript::IVirtualMachine* vm) {
    setups.push_back(vm);
    originalSetup(vm);
  }
};

TEST(WorldFrame, ScriptMachineMomentsGoThroughTheirHookPoints) {
  test::SmallWorld w;
  int resets = 0;
  w.world.SetScriptResetCallback([&] { ++resets; });
  // Unhooked, the reset takes a null machine, calls the reset callback and reports success.
  EXPECT_TRUE(w.world.ResetScriptMachine(nullptr));
  EXPECT_EQ(resets, 1);
  w.world.RunScriptMachineSetup(nullptr);  // the game's own set-up call does nothing here

  // Hooked, both moments reach the hook with the machine they were given, and the game's own
  // reset still runs behind it.
  ScriptMoments::drops.clear();
  ScriptMoments::setups.clear();
  std::uintptr_t previous = 0;
  const std::uintptr_t slot =
      Host::GetVirtualSlotAddress(Game::kScriptMachineVtableID, Game::kDropAllRunningDataSlot);
  ASSERT_TRUE(Host::PatchVirtualSlot(slot, Host::FunctionAddress(&ScriptMoments::Drop), &previous));
  // Has to be saved before the next patch, which writes its own original into the same variable.
  ScriptMoments::originalDrop = reinterpret_cast<Game::DropAllRunningDataFn>(previous);
  ASSERT_TRUE(Host::PatchCallSite(Host::GetCallSiteAddress(Game::kScriptSetupID, Game::kScriptSetupOffset),
                                  Host::FunctionAddress(&ScriptMoments::Setup), &previous));
  ScriptMoments::originalSetup = reinterpret_cast<Game::ScriptSetupFn>(previous);
  ASSERT_NE(ScriptMoments::originalDrop, nullptr);
  ASSERT_NE(ScriptMoments::originalSetup, nullptr);
  alignas(16) char machines[2][16] = {};  // stand-ins: only their addresses travel
  // No machine object lies behind these pointers, so nothing may dereference them. Two separate
  // blocks let the checks tell which pointer reached which hook.
  auto* vm = reinterpret_cast<RE::BSScript::Internal::VirtualMachine*>(machines[0]);
  auto* setupVm = reinterpret_cast<RE::BSScript::IVirtualMachine*>(machines[1]);
  EXPECT_TRUE(w.world.ResetScriptMachine(vm));
  w.world.RunScriptMachineSetup(setupVm);
  EXPECT_EQ(ScriptMoments::drops, std::vector<const void*>{machines[0]});
  EXPECT_EQ(ScriptMoments::setups, std::vector<const void*>{machines[1]});
  // One reset before the hook and one through it; the second would be missing if Drop did not call
  // the original.
  EXPECT_EQ(resets, 2);
}

TEST(World, OnlyOneWorldAtATime) {
  test::SmallWorld w;
  EXPECT_EQ(Game::World::Get(), &w.world);
  EXPECT_THROW(Game::World second, std::logic_error);
  // The failed construction must have neither replaced nor cleared the registered world.
  EXPECT_EQ(Game::World::Get(), &w.world);
  w.world.SetGameFolder("/games/Starfield");
  EXPECT_EQ(w.world.GetGameFolder(), std::filesystem::path("/games/Starfield"));
}

}  // namespace
