// The C interface as another plug-in sees it: the library loaded by the extender's host, the
// VYRAPI_ exports resolved by name, an actor of a five-joint race in a fresh world. Each case runs
// in a forked child (a fresh library load, so the handle counter starts over).

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "Child.h"
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "API/Api.h"
#include "Platform/ScriptMachine.h"
#include "ClipFile.h"
#include "Platform/SmallWorld.h"
#include "Platform/Tasks.h"
#include "host/PluginHost.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace Plugin::Api;

using test::InChild;

// The race's joints in hierarchy order (SmallWorld's model minus eyes and face).
const std::vector<std::string> kJoints{"Root", "Pelvis", "Spine", "Head", "LThigh"};

struct Exports {
  GetFeatureLevelFn getFeatureLevel;
  ReleaseHandleFn releaseHandle;
  PlayAnimationFromGLTFFn play;
  GetSkeletonNodesFn getSkeletonNodes;
  AttachClipGeneratorFn attachClip;
  AttachCustomGeneratorFn attachCustom;
  DetachGeneratorFn detach;
  bool Complete() const {
    return getFeatureLevel && releaseHandle && play && getSkeletonNodes && attachClip && attachCustom && detach;
  }
};

// Seen by the callbacks (the userData of every custom generator). Make them with NewCalls: the
// library's unload tells every generator still playing, after a test's body has returned.
struct Calls {
  int generates = 0;
  int detaches = 0;
  int generatesAtDetach = -1;
  bool floatAlwaysZero = true;
  bool identityAtFirstGenerate = false;
  std::uint64_t sizeSeen = 0;
  void* generator = nullptr;
  bool sameGenerator = true;
  // Filled by the callback that calls exports from inside.
  int reentrantResults = -1;
  // The pose written by the generate callback: joint `joint` gets this transform.
  int joint = -1;
  VYRAPI_Transform pose{};
  const Exports* api = nullptr;
  RE::Actor* actor = nullptr;
  std::thread::id detachThread;
};

// Lives as long as the forked child, past the library's unload; kept reachable, so that the
// child's leak check does not count it.
Calls& NewCalls() {
  static std::vector<std::unique_ptr<Calls>> kept;
  return *kept.emplace_back(std::make_unique<Calls>());
}

void Note(Calls& c, void* generator, float unused, VYRAPI_TransformArray* array) {
  if (unused != 0.f) c.floatAlwaysZero = false;
  if (c.generator == nullptr) c.generator = generator;
  if (c.generator != generator) c.sameGenerator = false;
  c.sizeSeen = array != nullptr ? array->size : 0;
}

void OnGenerate(void* userData, void* generator, float unused, VYRAPI_TransformArray* array) {
  Calls& c = *static_cast<Calls*>(userData);
  Note(c, generator, unused, array);
  if (c.generates++ == 0) {
    c.identityAtFirstGenerate = array->size == kJoints.size();
    for (std::uint64_t i = 0; i < array->size; ++i) {
      const VYRAPI_Transform& t = array->data[i];
      if (t.rotationW != 1.f || t.rotationX != 0.f || t.rotationY != 0.f || t.rotationZ != 0.f ||
          t.translationX != 0.f || t.translationY != 0.f || t.translationZ != 0.f)
        c.identityAtFirstGenerate = false;
    }
  }
  if (c.joint >= 0 && static_cast<std::uint64_t>(c.joint) < array->size) array->data[c.joint] = c.pose;
}

void OnDetachCall(void* userData, void* generator, float unused, VYRAPI_TransformArray* array) {
  Calls& c = *static_cast<Calls*>(userData);
  Note(c, generator, unused, array);
  ++c.detaches;
  c.generatesAtDetach = c.generates;
  c.detachThread = std::this_thread::get_id();
}

// Calls every export that reaches a graph, from inside a callback; each must refuse at once.
void OnGenerateReentrant(void* userData, void* generator, float unused, VYRAPI_TransformArray* array) {
  Calls& c = *static_cast<Calls*>(userData);
  Note(c, generator, unused, array);
  ++c.generates;
  if (c.reentrantResults >= 0) return;
  const VYRAPI_AnimationName name{0, ""};
  int refused = 0;
  refused += c.api->play(c.actor, 0.f, "a.glb", &name) == 1;
  refused += !c.api->detach(c.actor, 0.f);
  c.api->attachCustom(c.actor, &OnGenerate, &OnDetachCall, userData, 0.f);  // would replace this one
  c.reentrantResults = refused;
}

class CApiTest : public ::testing::Test {
 protected:
  // A world with the race "HumanRace" registered from <data folder>/Skeletons, an actor with 3D
  // and the library loaded; then `body` with the exports. Without `dataLoaded` the game's data
  // has not loaded yet when `body` starts: it sends the message itself (host_).
  // `afterUnload`, when given, runs last, once the library is gone.
  int Run(const std::function<int(const Exports&, test::SmallWorld&, RE::Actor*)>& body, bool dataLoaded = true,
          const std::function<int()>& afterUnload = {}) {
    return InChild([&]() -> int {
      test::TempDir game("vyr-capi");
      CHILD_CHECK(!test::WriteRaceData(game.Path()).empty());
      test::SmallWorld world(game.Path());
      const RE::NiPointer<RE::Actor> actor = world.Spawn(0x20);
      CHILD_CHECK(actor && actor->Get3D());
      vyrsim::PluginHost host;
      std::string error;
      CHILD_CHECK(host.Load(VYR_PLUGIN_LIBRARY, &error));
      host_ = &host;
      if (dataLoaded) host.SendDataLoaded();
      void* library = dlopen(VYR_PLUGIN_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
      CHILD_CHECK(library != nullptr);
      const Exports api{
          reinterpret_cast<GetFeatureLevelFn>(dlsym(library, "VYRAPI_GetFeatureLevel")),
          reinterpret_cast<ReleaseHandleFn>(dlsym(library, "VYRAPI_ReleaseHandle")),
          reinterpret_cast<PlayAnimationFromGLTFFn>(dlsym(library, "VYRAPI_PlayAnimationFromGLTF")),
          reinterpret_cast<GetSkeletonNodesFn>(dlsym(library, "VYRAPI_GetSkeletonNodes")),
          reinterpret_cast<AttachClipGeneratorFn>(dlsym(library, "VYRAPI_AttachClipGenerator")),
          reinterpret_cast<AttachCustomGeneratorFn>(dlsym(library, "VYRAPI_AttachCustomGenerator")),
          reinterpret_cast<DetachGeneratorFn>(dlsym(library, "VYRAPI_DetachGenerator")),
      };
      CHILD_CHECK(api.Complete());
      const int code = body(api, world, actor.get());
      const bool leaked = !test::NoLeaksSoFar(code);
      dlclose(library);
      host.Unload();
      if (code != 0) return code;
      if (leaked) return test::kChildLeaked;
      return afterUnload ? afterUnload() : 0;
    });
  }

  vyrsim::PluginHost* host_ = nullptr;  // in the child, while Run's body runs
};

TEST_F(CApiTest, SkeletonNodesAreSeparateCopiesUnderHandlesFromOne) {
  EXPECT_EQ(Run([](const Exports& api, test::SmallWorld&, RE::Actor*) -> int {
              CHILD_CHECK(api.getFeatureLevel() == 2);
              // Misses issue no handle.
              for (const char* name : {"NoSuchRace", "humanrace", "", "DEFAULT"}) {
                const VYRAPI_StringList miss = api.getSkeletonNodes(name);
                CHILD_CHECK(miss.data == nullptr && miss.size == 0 && miss.handle == 0);
              }
              const VYRAPI_StringList first = api.getSkeletonNodes("HumanRace");
              const VYRAPI_StringList second = api.getSkeletonNodes("HumanRace");
              CHILD_CHECK(first.handle == 1 && second.handle == 2);
              CHILD_CHECK(first.size == kJoints.size() && second.size == kJoints.size());
              CHILD_CHECK(first.data != second.data);
              for (std::size_t i = 0; i < kJoints.size(); ++i) {
                CHILD_CHECK(first.data[i] == kJoints[i] && second.data[i] == kJoints[i]);
                CHILD_CHECK(first.data[i] != second.data[i]);
              }
              // Releasing one copy (twice), 0 or an unknown handle leaves the other intact.
              api.releaseHandle(1);
              api.releaseHandle(1);
              api.releaseHandle(0);
              api.releaseHandle(12345);
              api.releaseHandle(~std::uint64_t{0});
              for (std::size_t i = 0; i < kJoints.size(); ++i) CHILD_CHECK(second.data[i] == kJoints[i]);
              CHILD_CHECK(api.getSkeletonNodes("HumanRace").handle == 3);
              api.releaseHandle(2);
              api.releaseHandle(3);
              return 0;
            }),
            0);
}

TEST_F(CApiTest, NullAndInvalidArgumentsGiveTheFailureValue) {
  EXPECT_EQ(Run([](const Exports& api, test::SmallWorld& world, RE::Actor* actor) -> int {
              const VYRAPI_AnimationName name{0xDEADBEEF, ""};
              const VYRAPI_AnimationName nullName{0, nullptr};
              CHILD_CHECK(api.play(nullptr, 0.f, "Animations/Wave.glb", &name) == 1);
              CHILD_CHECK(api.play(actor, 0.f, nullptr, &name) == 1);
              CHILD_CHECK(api.play(actor, 0.f, "x.glb", nullptr) == 1);
              CHILD_CHECK(api.play(actor, 0.f, "x.glb", &nullName) == 1);
              const VYRAPI_StringList none = api.getSkeletonNodes(nullptr);
              CHILD_CHECK(none.data == nullptr && none.size == 0 && none.handle == 0);
              const VYRAPI_Clip empty{nullptr, 0};
              const VYRAPI_Clip lying{nullptr, 5};
              api.attachClip(nullptr, &empty, 0.f);
              api.attachClip(actor, nullptr, 0.f);
              api.attachClip(actor, &empty, 0.f);
              api.attachClip(actor, &lying, 0.f);
              // An outside size far beyond the limit is refused before a track is read or allocated.
              const VYRAPI_JointTrack one{};
              const VYRAPI_Clip huge{&one, std::uint64_t{1} << 40};
              api.attachClip(actor, &huge, 0.f);
              Calls& calls = NewCalls();
              api.attachCustom(nullptr, &OnGenerate, &OnDetachCall, &calls, 0.f);
              // A null generate is refused outright: nothing attached, detach never called.
              api.attachCustom(actor, nullptr, &OnDetachCall, &calls, 0.f);
              CHILD_CHECK(!api.detach(nullptr, 0.f));
              // None of the above created the actor's graph.
              CHILD_CHECK(!api.detach(actor, 0.f));
              for (int i = 0; i < 3; ++i) world.world.RunFrame(1.f / 30);
              CHILD_CHECK(calls.generates == 0 && calls.detaches == 0);
              // With an actor the request reaches the graph even though the file does not exist.
              CHILD_CHECK(api.play(actor, 0.2f, "Animations/Missing.glb", &name) == 0);
              CHILD_CHECK(api.detach(actor, 0.f));
              return 0;
            }),
            0);
}

// Within the rounding of a quaternion-to-matrix conversion.
bool Near(float a, float b) { return std::fabs(a - b) < 1e-4f; }

TEST_F(CApiTest, CustomGeneratorDrivesThePoseAndIsToldOnceWhenItStops) {
  EXPECT_EQ(Run([](const Exports& api, test::SmallWorld& world, RE::Actor* actor) -> int {
              Calls& calls = NewCalls();
              // LThigh is joint 4: lane 0 of the second, incomplete SoA group. 60° about z, w first
              // (w = cos 30°, z = sin 30°).
              const float c60 = 0.5f, s60 = std::sqrt(3.f) / 2.f;
              calls.joint = 4;
              calls.pose = {s60, 0.f, 0.f, 0.5f, 1.f, 2.f, 3.f};
              api.attachCustom(actor, &OnGenerate, &OnDetachCall, &calls, 0.f);
              for (int i = 0; i < 3; ++i) world.world.RunFrame(1.f / 30);
              CHILD_CHECK(calls.generates >= 1 && calls.detaches == 0);
              CHILD_CHECK(calls.identityAtFirstGenerate && calls.sizeSeen == kJoints.size());
              const RE::NiAVObject* thigh = actor->Get3D()->GetObjectByName("LThigh");
              CHILD_CHECK(thigh != nullptr);
              const RE::NiTransform& local = thigh->local;
              CHILD_CHECK(Near(local.translate[0], 1.f) && Near(local.translate[1], 2.f) && Near(local.translate[2], 3.f));
              // Row r of `rotate` is the image of axis r. x maps to (cos 60°, sin 60°), y to (−sin 60°, cos 60°): the quaternion was read w-first.
              CHILD_CHECK(Near(local.rotate[0][0], c60) && Near(local.rotate[0][1], s60));
              CHILD_CHECK(Near(local.rotate[1][0], -s60) && Near(local.rotate[1][1], c60));
              CHILD_CHECK(Near(local.rotate[2][2], 1.f) && Near(local.scale, 1.f));

              // Detached: told once, no generate during the blend-out or after it. The notice comes
              // from a main-thread task, after the export returned (changed: it used to run inside
              // the export, under the graph's lock).
              CHILD_CHECK(api.detach(actor, 0.2f));
              CHILD_CHECK(calls.detaches == 0);
              Host::RunMainThreadTasks();
              CHILD_CHECK(calls.detaches == 1 && calls.generatesAtDetach == calls.generates);
              const int generates = calls.generates;
              for (int i = 0; i < 15; ++i) world.world.RunFrame(1.f / 30);
              CHILD_CHECK(calls.generates == generates && calls.detaches == 1);
              CHILD_CHECK(calls.floatAlwaysZero && calls.sameGenerator);

              // A second generator replaces a first: the first is told, the second is not.
              Calls &first = NewCalls(), &second = NewCalls();
              api.attachCustom(actor, &OnGenerate, &OnDetachCall, &first, 0.f);
              world.world.RunFrame(1.f / 30);
              api.attachCustom(actor, &OnGenerate, nullptr, &second, 0.1f);
              Host::RunMainThreadTasks();
              CHILD_CHECK(first.detaches == 1 && second.detaches == 0);
              const int firstGenerates = first.generates;
              for (int i = 0; i < 5; ++i) world.world.RunFrame(1.f / 30);
              CHILD_CHECK(first.generates == firstGenerates && second.generates >= 1);
              return 0;
            }),
            0);
}

TEST_F(CApiTest, ExportsCalledFromACallbackRefuseAtOnce) {
  EXPECT_EQ(Run([](const Exports& api, test::SmallWorld& world, RE::Actor* actor) -> int {
              Calls& calls = NewCalls();
              calls.api = &api;
              calls.actor = actor;
              api.attachCustom(actor, &OnGenerateReentrant, &OnDetachCall, &calls, 0.f);
              for (int i = 0; i < 3; ++i) world.world.RunFrame(1.f / 30);
              CHILD_CHECK(calls.reentrantResults == 2);
              // The attach from inside did not replace the generator.
              CHILD_CHECK(calls.detaches == 0 && calls.generates >= 2);
              return 0;
            }),
            0);
}

// A five-joint clip with one translation channel on Pelvis (joint 1) and the given key times.
struct ClipCase {
  const char* name;
  std::vector<float> translationTimes;
  std::vector<float> rotationTimes;
  std::uint64_t size;  // tracks claimed
  bool attaches;
};

TEST_F(CApiTest, ClipGeneratorReplacesWhatPlaysOnlyForAClipTheBuilderTakes) {
  const ClipCase cases[] = {
      // Keys only at 0: the duration floor of 1 ms makes it a valid clip.
      {"all keys at zero", {0.f}, {0.f}, 5, true},
      {"rotation times lengthen", {0.f, 1.f}, {0.f, 2.f}, 5, true},
      {"descending times refused", {1.f, 0.5f}, {}, 5, false},
      {"NaN time refused", {0.f, std::nanf("")}, {}, 5, false},
      {"more than 1024 tracks", {0.f}, {}, 1025, false},
  };
  for (const ClipCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run([&c](const Exports& api, test::SmallWorld& world, RE::Actor* actor) -> int {
                Calls& calls = NewCalls();
                api.attachCustom(actor, &OnGenerate, &OnDetachCall, &calls, 0.f);
                world.world.RunFrame(1.f / 30);
                std::vector<float> values;
                for (std::size_t k = 0; k < c.translationTimes.size(); ++k) {
                  values.insert(values.end(), {0.f, 0.f, static_cast<float>(k + 1)});
                }
                // Tracks beyond the five joints are empty; all point at valid memory.
                std::vector<VYRAPI_JointTrack> tracks(c.size, VYRAPI_JointTrack{});
                tracks[1] = {c.translationTimes.data(), values.data(), c.translationTimes.size(),
                             c.rotationTimes.data(),    nullptr,       c.rotationTimes.size()};
                const VYRAPI_Clip clip{tracks.data(), c.size};
                api.attachClip(actor, &clip, 0.f);
                Host::RunMainThreadTasks();
                CHILD_CHECK(calls.detaches == (c.attaches ? 1 : 0));
                return 0;
              }),
              0);
  }
}

// Rotation keys up to 2 s make a 2 s clip: at 1.5 s the translation holds its last key (z = 2)
// instead of looping back into the 1 s ramp (which would give z = 1.5).
TEST_F(CApiTest, ClipDurationIsTheLatestKeyOfEitherChannel) {
  EXPECT_EQ(Run([](const Exports& api, test::SmallWorld& world, RE::Actor* actor) -> int {
              const float times[] = {0.f, 1.f};
              const float values[] = {0.f, 0.f, 1.f, 0.f, 0.f, 2.f};
              const float rotationTimes[] = {0.f, 2.f};
              std::vector<VYRAPI_JointTrack> tracks(kJoints.size(), VYRAPI_JointTrack{});
              tracks[1] = {times, values, 2, rotationTimes, nullptr, 2};
              const VYRAPI_Clip clip{tracks.data(), tracks.size()};
              api.attachClip(actor, &clip, 0.f);
              // The caller's arrays may go at once: the clip was copied.
              tracks.assign(tracks.size(), VYRAPI_JointTrack{});
              float previous = -1.f;
              for (int i = 0; i < 30; ++i) {
                world.world.RunFrame(0.05f);
                const float z = actor->Get3D()->GetObjectByName("Pelvis")->local.translate[2];
                // Monotonic within [1, 2] over the first 1.5 s: no wrap.
                CHILD_CHECK(z >= 1.f - 1e-4f && z <= 2.f + 1e-4f && z >= previous - 1e-4f);
                previous = z;
              }
              CHILD_CHECK(Near(previous, 2.f));
              return 0;
            }),
            0);
}

}  // namespace

namespace {

// Rotation keys are read as x, y, z, w per key: a 60° turn about z held for the whole clip shows
// on the joint; a NaN component refuses the clip (what played before keeps playing).
TEST_F(CApiTest, ClipRotationKeysAreReadXyzw) {
  EXPECT_EQ(Run([](const Exports& api, test::SmallWorld& world, RE::Actor* actor) -> int {
              const float s30 = 0.5f, c30 = std::sqrt(3.f) / 2.f, c60 = 0.5f, s60 = std::sqrt(3.f) / 2.f;
              const float times[] = {0.f, 1.f};
              const float rotations[] = {0.f, 0.f, s30, c30, 0.f, 0.f, s30, c30};
              std::vector<VYRAPI_JointTrack> tracks(kJoints.size(), VYRAPI_JointTrack{});
              tracks[4] = {nullptr, nullptr, 0, times, rotations, 2};
              const VYRAPI_Clip clip{tracks.data(), tracks.size()};
              api.attachClip(actor, &clip, 0.f);
              for (int i = 0; i < 3; ++i) world.world.RunFrame(1.f / 30);
              const RE::NiTransform& local = actor->Get3D()->GetObjectByName("LThigh")->local;
              CHILD_CHECK(Near(local.rotate[0][0], c60) && Near(local.rotate[0][1], s60));
              CHILD_CHECK(Near(local.rotate[1][0], -s60) && Near(local.rotate[1][1], c60));

              Calls& calls = NewCalls();
              api.attachCustom(actor, &OnGenerate, &OnDetachCall, &calls, 0.f);
              world.world.RunFrame(1.f / 30);
              const float bad[] = {0.f, 0.f, std::nanf(""), 1.f, 0.f, 0.f, 0.f, 1.f};
              tracks[4] = {nullptr, nullptr, 0, times, bad, 2};
              api.attachClip(actor, &clip, 0.f);
              Host::RunMainThreadTasks();
              CHILD_CHECK(calls.detaches == 0);
              return 0;
            }),
            0);
}

// Every accepted generator is told exactly once, whichever way it ends, on the main thread, with
// no lock held: its detach callback reaches the same actor's graph through an export.
void OnDetachAndPlay(void* userData, void* generator, float unused, VYRAPI_TransformArray* array) {
  Calls& c = *static_cast<Calls*>(userData);
  OnDetachCall(userData, generator, unused, array);
  const VYRAPI_AnimationName name{0, ""};
  c.reentrantResults = c.api->play(c.actor, 0.f, "Animations/Missing.glb", &name);
}

TEST_F(CApiTest, EveryAcceptedGeneratorIsToldOnceWhicheverWayItEnds) {
  enum class End { ReplacedByCustom, ReplacedByClip, Detached, Lost3D, No3DAtAttach, ActorDeleted, GameLoad, Unload };
  struct Case {
    const char* name;
    End end;
  };
  const Case kCases[] = {
      {"replaced by a custom generator", End::ReplacedByCustom},
      {"replaced by a clip", End::ReplacedByClip},
      {"detached", End::Detached},
      {"3D lost", End::Lost3D},
      {"no 3D at attach", End::No3DAtAttach},
      {"actor deleted (its 3D cleared)", End::ActorDeleted},
      {"game load (every graph erased)", End::GameLoad},
      {"plug-in unloaded", End::Unload},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run([&c](const Exports& api, test::SmallWorld& world, RE::Actor* loaded) -> int {
                const std::thread::id mainThread = std::this_thread::get_id();
                RE::NiPointer<RE::Actor> actor(loaded);
                if (c.end == End::No3DAtAttach) actor = world.Spawn(0x21, false, false);
                Calls& calls = NewCalls();
                calls.api = &api;
                calls.actor = actor.get();
                api.attachCustom(actor.get(), &OnGenerate, &OnDetachAndPlay, &calls, 0.f);
                if (c.end != End::No3DAtAttach) {
                  world.world.RunFrame(1.f / 30);
                  CHILD_CHECK(calls.generates >= 1);
                }
                CHILD_CHECK(calls.detaches == 0);
                std::vector<VYRAPI_JointTrack> tracks(kJoints.size(), VYRAPI_JointTrack{});
                const VYRAPI_Clip clip{tracks.data(), tracks.size()};
                RE::BSScript::Internal::VirtualMachine vm(1);
                switch (c.end) {
                  case End::ReplacedByCustom:
                    api.attachCustom(actor.get(), &OnGenerate, nullptr, &NewCalls(), 0.2f);
                    break;
                  case End::ReplacedByClip:
                    api.attachClip(actor.get(), &clip, 0.2f);
                    break;
                  case End::Detached:
                    CHILD_CHECK(api.detach(actor.get(), 0.2f));
                    break;
                  case End::Lost3D:
                    CHILD_CHECK(world.world.Set3D(actor.get(), nullptr));
                    break;
                  case End::No3DAtAttach:
                    break;
                  case End::ActorDeleted:
                    CHILD_CHECK(world.world.DeleteActor(actor.get()));
                    break;
                  case End::GameLoad:
                    world.world.ResetScriptMachine(&vm);
                    break;
                  case End::Unload:
                    return 0;  // Run unloads the library next; checked by UnloadTellsEveryGeneratorStillPlaying
                }
                // Never inside the call that ended it: from a main-thread task.
                CHILD_CHECK(calls.detaches == 0);
                for (int i = 0; i < 20; ++i) world.world.RunFrame(1.f / 30);
                CHILD_CHECK(calls.detaches == 1 && calls.detachThread == mainThread);
                CHILD_CHECK(calls.generatesAtDetach == calls.generates);
                // The callback reached the graph through an export: no lock was held.
                CHILD_CHECK(calls.reentrantResults == 0);
                // Whatever happens later (its graph dropped, the 3D back, the unload), never again.
                world.world.ResetScriptMachine(&vm);
                if (c.end == End::Lost3D) CHILD_CHECK(world.world.Load3D(actor.get()));
                for (int i = 0; i < 5; ++i) world.world.RunFrame(1.f / 30);
                CHILD_CHECK(calls.detaches == 1);
                return 0;
              }),
              0);
  }
}

// The unload tells the generators still playing, at once, on the unloading thread, and each once.
TEST_F(CApiTest, UnloadTellsEveryGeneratorStillPlayingOnce) {
  // In this frame, which outlives the child's unload.
  Calls playing, other, ended;
  EXPECT_EQ(Run(
                [&](const Exports& api, test::SmallWorld& world, RE::Actor* first) -> int {
                  const RE::NiPointer<RE::Actor> second = world.Spawn(0x21);
                  api.attachCustom(first, &OnGenerate, &OnDetachCall, &playing, 0.f);
                  api.attachCustom(second.get(), &OnGenerate, &OnDetachCall, &other, 0.f);
                  world.world.RunFrame(1.f / 30);
                  // One ends before the unload: its notice is still waiting when the library goes.
                  api.attachCustom(second.get(), &OnGenerate, &OnDetachCall, &ended, 0.f);
                  CHILD_CHECK(playing.detaches == 0 && other.detaches == 0 && ended.detaches == 0);
                  return 0;
                },
                true,
                [&]() -> int {
                  const std::thread::id here = std::this_thread::get_id();
                  CHILD_CHECK(playing.detaches == 1 && playing.detachThread == here);
                  CHILD_CHECK(other.detaches == 1 && ended.detaches == 1);
                  CHILD_CHECK(playing.generates >= 1 && playing.generatesAtDetach == playing.generates);
                  return 0;
                }),
            0);
}

// A clip is taken only when it fits the actor's skeleton and every count and pointer holds; the
// checks come before any key is read (the small arrays below would be overrun otherwise).
TEST_F(CApiTest, ClipThatDoesNotFitIsRefusedBeforeAnythingIsRead) {
  struct Case {
    const char* name;
    std::uint64_t size;  // tracks
    // Changes to track 1 (Pelvis), which starts with two valid translation keys.
    std::function<void(VYRAPI_JointTrack&, VYRAPI_JointTrack&)> edit;
    bool attaches;
  };
  static const float times[] = {0.f, 1.f};
  static const float values[] = {0.f, 0.f, 1.f, 0.f, 0.f, 2.f};
  static const float nanValues[] = {0.f, 0.f, 1.f, 0.f, std::nanf(""), 2.f};
  static const float infTimes[] = {0.f, HUGE_VALF};
  constexpr std::uint64_t kBound = std::uint64_t{1} << 24;
  const Case kCases[] = {
      {"one track per joint", 5, [](VYRAPI_JointTrack&, VYRAPI_JointTrack&) {}, true},
      {"fewer tracks than joints", 4, [](VYRAPI_JointTrack&, VYRAPI_JointTrack&) {}, false},
      {"more tracks than joints", 6, [](VYRAPI_JointTrack&, VYRAPI_JointTrack&) {}, false},
      {"null translation times", 5, [](VYRAPI_JointTrack& t, VYRAPI_JointTrack&) { t.translationTimes = nullptr; }, false},
      {"null translation values", 5, [](VYRAPI_JointTrack& t, VYRAPI_JointTrack&) { t.translationValues = nullptr; }, false},
      {"null rotation times, 2^40 keys", 5,
       [](VYRAPI_JointTrack& t, VYRAPI_JointTrack&) {
         t.rotationTimes = nullptr;
         t.rotationCount = std::uint64_t{1} << 40;
       },
       false},
      {"null rotation values with 2^40 keys", 5,
       [](VYRAPI_JointTrack& t, VYRAPI_JointTrack&) {
         t.rotationTimes = times;
         t.rotationCount = std::uint64_t{1} << 40;
       },
       false},
      {"translation count past 2^24", 5, [](VYRAPI_JointTrack& t, VYRAPI_JointTrack&) { t.translationCount = kBound + 1; },
       false},
      {"keys in all past 2^24", 5,
       [](VYRAPI_JointTrack& t, VYRAPI_JointTrack& u) {
         t.translationCount = kBound / 2 + 1;
         u = t;
         u.translationCount = kBound / 2;
       },
       false},
      {"a NaN translation value", 5, [](VYRAPI_JointTrack& t, VYRAPI_JointTrack&) { t.translationValues = nanValues; },
       false},
      {"an infinite key time", 5, [](VYRAPI_JointTrack& t, VYRAPI_JointTrack&) { t.translationTimes = infTimes; }, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run([&c](const Exports& api, test::SmallWorld& world, RE::Actor* actor) -> int {
                Calls& calls = NewCalls();
                api.attachCustom(actor, &OnGenerate, &OnDetachCall, &calls, 0.f);
                world.world.RunFrame(1.f / 30);
                std::vector<VYRAPI_JointTrack> tracks(c.size, VYRAPI_JointTrack{});
                tracks[1] = {times, values, 2, nullptr, nullptr, 0};
                c.edit(tracks[1], tracks[2]);
                const VYRAPI_Clip clip{tracks.data(), c.size};
                api.attachClip(actor, &clip, 0.f);
                // An actor without a graph: a refused clip creates none.
                const RE::NiPointer<RE::Actor> fresh = world.Spawn(0x21);
                api.attachClip(fresh.get(), &clip, 0.f);
                for (int i = 0; i < 3; ++i) world.world.RunFrame(1.f / 30);
                CHILD_CHECK(calls.detaches == (c.attaches ? 1 : 0));
                CHILD_CHECK(api.detach(fresh.get(), 0.f) == c.attaches);
                if (c.attaches) {
                  const float z = actor->Get3D()->GetObjectByName("Pelvis")->local.translate[2];
                  CHILD_CHECK(z >= 1.f - 1e-4f && z <= 2.f + 1e-4f);
                }
                return 0;
              }),
              0);
  }
}

// Transition times that are not finite count as 0 at every export; a pose the caller fills with
// NaN never reaches the game's nodes.
TEST_F(CApiTest, NonFiniteNumbersNeverReachTheGame) {
  EXPECT_EQ(Run([](const Exports& api, test::SmallWorld& world, RE::Actor* actor) -> int {
              const float nan = std::nanf("");
              Calls& calls = NewCalls();
              calls.joint = 4;
              calls.pose = {1.f, 0.f, 0.f, 0.f, nan, 0.f, 0.f};
              api.attachCustom(actor, &OnGenerate, &OnDetachCall, &calls, nan);
              for (int i = 0; i < 3; ++i) world.world.RunFrame(1.f / 30);
              CHILD_CHECK(calls.generates >= 1);
              const RE::NiTransform& thigh = actor->Get3D()->GetObjectByName("LThigh")->local;
              for (const float v : thigh.translate) CHILD_CHECK(std::isfinite(v));
              // A NaN blend back ends at once: the graph falls idle and goes.
              CHILD_CHECK(api.detach(actor, nan));
              for (int i = 0; i < 3; ++i) world.world.RunFrame(1.f / 30);
              CHILD_CHECK(calls.detaches == 1);
              CHILD_CHECK(!api.detach(actor, 0.f));
              const VYRAPI_AnimationName name{0, ""};
              CHILD_CHECK(api.play(actor, HUGE_VALF, "Animations/Missing.glb", &name) == 0);
              return 0;
            }),
            0);
}

// A graph made before the game's data (and so the skeletons) loaded has the default skeleton; it
// takes its race's five joints at once when nothing plays, else at its next 3D change. Seen by
// the transforms a custom generator attached afterwards is given.
TEST_F(CApiTest, GraphMadeBeforeTheSkeletonsLoadTakesItsRacesSkeleton) {
  enum class Before { Request, Playing, PlayingThen3DLost, PlayingThen3DSwapped };
  struct Case {
    const char* name;
    Before before;
  };
  const Case kCases[] = {
      {"a file awaited: at once", Before::Request},
      {"a generator playing: not while it plays", Before::Playing},
      {"a generator playing: when the 3D comes back", Before::PlayingThen3DLost},
      {"a generator playing: when the 3D is replaced", Before::PlayingThen3DSwapped},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(
                  [this, &c](const Exports& api, test::SmallWorld& world, RE::Actor* actor) -> int {
                    Calls& early = NewCalls();
                    const VYRAPI_AnimationName name{0, ""};
                    if (c.before == Before::Request)
                      CHILD_CHECK(api.play(actor, 0.f, "Animations/Missing.glb", &name) == 0);
                    else
                      api.attachCustom(actor, &OnGenerate, &OnDetachCall, &early, 0.f);
                    host_->SendDataLoaded();
                    if (c.before == Before::Playing) {
                      // Still the default skeleton (set up before it was even built: no joint).
                      world.world.RunFrame(1.f / 30);
                      CHILD_CHECK(early.generates >= 1 && early.sizeSeen == 0 && early.detaches == 0);
                      return 0;
                    }
                    if (c.before == Before::PlayingThen3DLost) {
                      CHILD_CHECK(world.world.Set3D(actor, nullptr));
                      world.world.RunFrame(1.f / 30);
                      CHILD_CHECK(world.world.Load3D(actor));
                    } else if (c.before == Before::PlayingThen3DSwapped) {
                      CHILD_CHECK(world.world.Load3D(actor));
                    }
                    Calls& late = NewCalls();
                    api.attachCustom(actor, &OnGenerate, &OnDetachCall, &late, 0.f);
                    world.world.RunFrame(1.f / 30);
                    CHILD_CHECK(late.generates >= 1 && late.sizeSeen == kJoints.size());
                    // What played on the old skeleton was told it ended, once.
                    CHILD_CHECK(early.detaches == (c.before == Before::Request ? 0 : 1));
                    return 0;
                  },
                  false),
              0);
  }
}

}  // namespace
