// Unloading the plug-in while its file worker is inside a load: the worker finishes that load while
// the library's statics stop it, and posts the answer to the main thread. That task's code lives
// in the library, so it must never run (or be destroyed) once the library is gone: the frames after
// the unload run without it.

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "API/Api.h"
#include "Child.h"
#include "ClipFile.h"
#include "Platform/SmallWorld.h"
#include "Platform/Tasks.h"
#include "host/PluginHost.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// True once another thread of this process sits in a sleep (its /proc syscall line starts with the
// call's number); false after five seconds.
bool SomeThreadIsSleeping() {
  const std::string self = std::to_string(syscall(SYS_gettid));
  const std::string prefixes[] = {std::to_string(SYS_clock_nanosleep) + " ", std::to_string(SYS_nanosleep) + " "};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const fs::directory_entry& task : fs::directory_iterator("/proc/self/task")) {
      if (task.path().filename() == self) continue;
      std::ifstream in(task.path() / "syscall");
      std::string line;
      if (std::getline(in, line) && (line.starts_with(prefixes[0]) || line.starts_with(prefixes[1]))) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(PluginUnload, ALoadInFlightPostsNothingThatOutlivesTheLibrary) {
  EXPECT_EQ(test::InChild([]() -> int {
              test::TempDir game("vyr-unload");
              const fs::path data = test::WriteRaceData(game.Path());
              CHILD_CHECK(!data.empty());
              // Every load is held half a second inside the worker: long enough to unload while
              // one is in flight.
              std::ofstream(data / "Animations" / "Held.glb") << "not a clip";
              CHILD_CHECK(setenv("VYR_TEST_LOADER_HOLD_US", "500000", 1) == 0);
              test::SmallWorld world(game.Path());
              const RE::NiPointer<RE::Actor> actor = world.Spawn(0x20);
              CHILD_CHECK(actor && actor->Get3D());
              vyrsim::PluginHost host;
              std::string error;
              CHILD_CHECK(host.Load(VYR_PLUGIN_LIBRARY, &error));
              host.SendDataLoaded();
              const auto play = reinterpret_cast<Plugin::Api::PlayAnimationFromGLTFFn>(
                  host.FindSymbol("VYRAPI_PlayAnimationFromGLTF"));
              CHILD_CHECK(play != nullptr);
              const VYRAPI_AnimationName first{0, ""};
              CHILD_CHECK(play(actor.get(), 0.f, "Animations/Held.glb", &first) == 0);
              // The worker now holds the load: it is in flight. The unload waits for the worker; the
              // load then fails (not a clip) and its answer is posted.
              CHILD_CHECK(SomeThreadIsSleeping());
              host.Unload();
              CHILD_CHECK(!host.IsLoaded());
              CHILD_CHECK(Host::PendingMainThreadTasks() == 0);
              for (int i = 0; i < 5; ++i) world.world.RunFrame(1.f / 60);
              // The queue works again for what comes next.
              bool ran = false;
              Host::PostMainThreadTask([&ran] { ran = true; });
              world.world.RunFrame(1.f / 60);
              CHILD_CHECK(ran);
              return 0;
            }),
            0);
}

// Clips built on the loader thread and on a caller's own thread leave nothing behind that pins the
// library: after the unload it is gone from the process (its statics ran: every generator was told,
// the graphs went and gave their actors back), and a second load starts afresh.
TEST(PluginUnload, TheLibraryGoesAfterClipsWereBuiltOnAnyThread) {
  EXPECT_EQ(test::InChild([]() -> int {
              test::TempDir game("vyr-unload");
              CHILD_CHECK(!test::WriteGameData(game.Path(), {{"Turn.glb", 1.f}}).empty());
              test::SmallWorld world(game.Path());
              const RE::NiPointer<RE::Actor> actor = world.Spawn(0x20);
              CHILD_CHECK(actor && actor->Get3D());
              static int detaches = 0;
              const std::uint32_t references = actor->GetRefCount();
              for (int load = 0; load < 2; ++load) {
                vyrsim::PluginHost host;
                CHILD_CHECK(host.Load(VYR_PLUGIN_LIBRARY));
                host.SendDataLoaded();
                const auto play = reinterpret_cast<Plugin::Api::PlayAnimationFromGLTFFn>(
                    host.FindSymbol("VYRAPI_PlayAnimationFromGLTF"));
                const auto attachClip = reinterpret_cast<Plugin::Api::AttachClipGeneratorFn>(
                    host.FindSymbol("VYRAPI_AttachClipGenerator"));
                const auto attachCustom = reinterpret_cast<Plugin::Api::AttachCustomGeneratorFn>(
                    host.FindSymbol("VYRAPI_AttachCustomGenerator"));
                CHILD_CHECK(play && attachClip && attachCustom);
                const VYRAPI_AnimationName first{0, ""};
                CHILD_CHECK(play(actor.get(), 0.f, "Animations/Turn.glb", &first) == 0);
                for (int i = 0; i < 30; ++i) world.world.RunFrame(1.f / 60);
                std::thread([&] {
                  const float times[] = {0.f, 0.5f};
                  const float rotations[] = {0, 0, 0, 1, 0, 0.7071068f, 0, 0.7071068f};
                  std::vector<VYRAPI_JointTrack> tracks(5, {nullptr, nullptr, 0, times, rotations, 2});
                  const VYRAPI_Clip clip{tracks.data(), tracks.size()};
                  attachClip(actor.get(), &clip, 0.f);
                }).join();
                world.world.RunFrame(1.f / 60);
                attachCustom(
                    actor.get(), [](void*, void*, float, VYRAPI_TransformArray*) {},
                    [](void*, void*, float, VYRAPI_TransformArray*) { ++detaches; }, nullptr, 0.f);
                world.world.RunFrame(1.f / 60);
                host.Unload();
                CHILD_CHECK(dlopen(VYR_PLUGIN_LIBRARY, RTLD_NOW | RTLD_NOLOAD) == nullptr);
                CHILD_CHECK(detaches == load + 1);
                // The graph went with the library and gave the actor back.
                CHILD_CHECK(actor->GetRefCount() == references);
                for (int i = 0; i < 3; ++i) world.world.RunFrame(1.f / 60);
              }
              return 0;
            }),
            0);
}

}  // namespace
