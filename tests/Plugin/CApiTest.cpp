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
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "API/Api.h"
#include "Platform/SmallWorld.h"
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

// Seen by the callbacks (the userData of every custom generator).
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
};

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
  // and the library loaded; then `body` with the exports.
  int Run(const std::function<int(const Exports&, test::SmallWorld&, RE::Actor*)>& body) {
    return InChild([&]() -> int {
      test::TempDir game("vyr-capi");
      const fs::path skeletons = game.Path() / "Data" / "VYR" / "Skeletons";
      fs::create_directories(skeletons);
      std::ofstream(skeletons / "HumanRace.json") << R"({"nodes": ["Root", "Pelvis", "Spine", "Head", "LThigh"]})";
      Game::WorldOptions options;
      options.gameFolder = game.Path();
      test::SmallWorld world(options);
      const RE::NiPointer<RE::Actor> actor = world.Spawn(0x20);
      CHILD_CHECK(actor && actor->Get3D());
      vyrsim::PluginHost host;
      std::string error;
      CHILD_CHECK(host.Load(VYR_PLUGIN_LIBRARY, &error));
      host.SendDataLoaded();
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
      dlclose(library);
      host.Unload();
      return code;
    });
  }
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
              Calls calls;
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
              Calls calls;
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

              // Detached: told once, no generate during the blend-out or after it.
              CHILD_CHECK(api.detach(actor, 0.2f));
              CHILD_CHECK(calls.detaches == 1 && calls.generatesAtDetach == calls.generates);
              const int generates = calls.generates;
              for (int i = 0; i < 15; ++i) world.world.RunFrame(1.f / 30);
              CHILD_CHECK(calls.generates == generates && calls.detaches == 1);
              CHILD_CHECK(calls.floatAlwaysZero && calls.sameGenerator);

              // A second generator replaces a first: the first is told, the second is not.
              Calls first, second;
              api.attachCustom(actor, &OnGenerate, &OnDetachCall, &first, 0.f);
              world.world.RunFrame(1.f / 30);
              api.attachCustom(actor, &OnGenerate, nullptr, &second, 0.1f);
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
              Calls calls;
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
                Calls calls;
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

              Calls calls;
              api.attachCustom(actor, &OnGenerate, &OnDetachCall, &calls, 0.f);
              world.world.RunFrame(1.f / 30);
              const float bad[] = {0.f, 0.f, std::nanf(""), 1.f, 0.f, 0.f, 0.f, 1.f};
              tracks[4] = {nullptr, nullptr, 0, times, bad, 2};
              api.attachClip(actor, &clip, 0.f);
              CHILD_CHECK(calls.detaches == 0);
              return 0;
            }),
            0);
}

}  // namespace
