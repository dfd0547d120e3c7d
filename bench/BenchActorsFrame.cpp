// A whole game frame of 1,000 animated actors (67-joint humanoid, the workload clip playing
// steadily), with the per-actor updates spread over T worker threads through the intercepted
// animation update: table lookup, the game's own update (skipped, the clip needs no game pose),
// the graph's update (sample, compose, write nodes, position lock), then the serial rest of the
// frame (world transforms, face updates, tasks). BM_ActorsFrame reports the steps' own times:
// updates_ms (the parallel step; it holds the game's copy of each node's world to its previous
// one), game_world_ms and game_face_ms (the game's serial passes, not the plug-in's work).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Animation/GraphManager.h"
#include "Animation/OzzAnimation.h"
#include "Hooks/Hooks.h"
#include "Platform/Tasks.h"
#include "Platform/World.h"
#include "Rig/AnimationBuilder.h"
#include "Settings/Skeletons.h"
#include "support/SceneNodes.h"
#include "support/Workload.h"

namespace {

constexpr int kActors = 1000;
constexpr int kJoints = 67;

using test::BuildSceneNodes;


// `Frame` measures the whole game frame, `Updates` only its parallel
// per-actor updates (step 2 of the frame) on a pool of the same size, to show their own scaling.
// `NodeWrites` is the floor the game's layout sets for any pose writer: the same actors' 67 local
// transforms written (a fixed pose, prefetched as the graph does) and marked, nothing else.
enum class Measure { Frame, Updates, NodeWrites };

struct UpdateJobs {
  std::vector<RE::NiPointer<RE::Actor>>* actors;
  float dt;
  static void Run(void* context, std::size_t index) {
    auto& jobs = *static_cast<UpdateJobs*>(context);
    RE::BSAnimationUpdateData data;
    data.deltaTime = jobs.dt;
    Hooks::OnAnimationUpdate((*jobs.actors)[index]->AsGraphHolder(), &data, nullptr);
  }
};

struct NodeWriteJobs {
  struct Actor {
    RE::NiAVObject* root;
    std::vector<RE::NiTransform*> locals;
  };
  std::vector<Actor> actors;
  static void Run(void* context, std::size_t index) {
    const Actor& actor = static_cast<NodeWriteJobs*>(context)->actors[index];
    for (RE::NiTransform* local : actor.locals) {
      __builtin_prefetch(local, 1, 3);
      __builtin_prefetch(reinterpret_cast<const char*>(local) + sizeof(RE::NiTransform) - 1, 1, 3);
    }
    static const Rig::Float4x4 pose = Rig::Float4x4::Identity();
    for (RE::NiTransform* local : actor.locals) std::memcpy(local, &pose, sizeof(pose));
    actor.root->MarkForTransformUpdate();
  }
};

// `spread`: each actor is first moved to its own point of the clip, as a crowd's actors are (in
// step, they all read the same keys of the shared clip).
void RunActors(benchmark::State& state, Measure measure, bool spread = false) {
  const unsigned threads = static_cast<unsigned>(state.range(0));
  Animation::GraphManager& manager = Animation::GraphManager::GetSingleton();
  manager.Reset();
  {
    Game::World world(Game::WorldOptions{threads, {}});
    const Rig::RawSkeleton raw = test::MakeHumanoidSkeleton(kJoints);
    const std::string race = "BenchActorsRace" + std::to_string(kJoints);
    const std::string model = "Meshes/" + race + ".nif";
    std::string names;
    world.Models().Register(model, BuildSceneNodes(raw.roots[0], names));
    world.AddRace(0x100, race, model);
    RE::TESObjectCELL* cell = world.AddCell(0x200, "BenchCell", "Bench Cell");
    if (Settings::IsDefaultSkeleton(Settings::GetSkeleton(race))) {
      const std::filesystem::path folder =
          std::filesystem::temp_directory_path() / ("vyr_bench_actors_" + std::to_string(::getpid()));
      std::filesystem::create_directories(folder);
      std::ofstream(folder / (race + ".json")) << "{\"nodes\": [" << names << "]}";
      Settings::LoadSkeletonsFrom(folder);
      std::filesystem::remove_all(folder);
    }
    const auto skeleton = Settings::GetSkeleton(race);
    if (skeleton->NumJoints() != kJoints) {
      state.SkipWithError("skeleton failed to build");
      return;
    }
    auto clip = std::make_shared<Animation::OzzAnimation>();
    clip->animation = Rig::AnimationBuilder::Build(test::MakeBenchmarkClip(*skeleton->data, 42));
    if (!clip->animation) {
      state.SkipWithError("clip failed to build");
      return;
    }
    if (!Hooks::InstallAnimationUpdate()) {
      state.SkipWithError("cannot hook the animation update");
      return;
    }
    std::vector<RE::NiPointer<RE::Actor>> actors;
    for (int i = 0; i < kActors; ++i) {
      Game::ActorDesc desc;
      desc.formID = 0x1000 + static_cast<std::uint32_t>(i);
      desc.race = RE::TESForm::LookupByID<RE::TESRace>(0x100);
      desc.cell = cell;
      desc.position = {static_cast<float>(i % 40), static_cast<float>(i / 40), 0.f};
      desc.characterController = true;
      actors.push_back(world.SpawnActor(desc));
      manager.AttachGenerator(actors.back().get(), clip->CreateGenerator(), 0.f);
    }
    // Past the blend in: the steady state.
    world.RunFrame(1.f / 60.f);
    world.RunFrame(1.f / 60.f);
    for (size_t i = 0; spread && i < actors.size(); ++i) {
      RE::BSAnimationUpdateData data;
      data.deltaTime = static_cast<float>((i * 7919) % 1000) * 0.01f;
      Hooks::OnAnimationUpdate(actors[i]->AsGraphHolder(), &data, nullptr);
    }
    if (manager.CountGraphs().first != static_cast<size_t>(kActors)) {
      state.SkipWithError("not every actor is animated");
      return;
    }
    if (measure == Measure::Frame) {
      // Each step's wall time, summed over the frames: the game's own serial passes (world
      // transforms, face updates) are its cost, reported beside the updates so as not to hide them.
      Game::World::FrameTimes sum;
      for (auto _ : state) {
        world.RunFrame(1.f / 60.f);
        const Game::World::FrameTimes& t = world.GetLastFrameTimes();
        sum.animationUpdates += t.animationUpdates;
        sum.worldTransforms += t.worldTransforms;
        sum.faceUpdates += t.faceUpdates;
      }
      const auto perFrameMs = [](double seconds) {
        return benchmark::Counter(seconds * 1e3, benchmark::Counter::kAvgIterations);
      };
      state.counters["updates_ms"] = perFrameMs(sum.animationUpdates);
      state.counters["game_world_ms"] = perFrameMs(sum.worldTransforms);
      state.counters["game_face_ms"] = perFrameMs(sum.faceUpdates);
    } else if (measure == Measure::Updates) {
      Game::WorkerPool pool(threads);
      UpdateJobs jobs{&actors, 1.f / 60.f};
      for (auto _ : state) pool.ParallelFor(actors.size(), &UpdateJobs::Run, &jobs);
    } else {
      manager.Reset();  // the graphs would write the nodes too
      NodeWriteJobs jobs;
      for (const auto& actor : actors) {
        auto& nodes = jobs.actors.emplace_back();
        nodes.root = actor->Get3D().get();  // the actor keeps it
        RE::ForEachPreOrder(*nodes.root, [&](RE::NiAVObject& node) {
          if (nodes.locals.size() < kJoints) nodes.locals.push_back(&node.local);
          return true;
        });
      }
      Game::WorkerPool pool(threads);
      for (auto _ : state) pool.ParallelFor(jobs.actors.size(), &NodeWriteJobs::Run, &jobs);
    }
    state.counters["actors"] = kActors;
    state.counters["ns_per_actor"] = benchmark::Counter(
        kActors, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["ns_per_joint"] = benchmark::Counter(
        static_cast<double>(kActors) * kJoints,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    manager.Reset();
    Host::RunMainThreadTasks();
  }
}
void BM_ActorsFrame(benchmark::State& state) { RunActors(state, Measure::Frame); }
void BM_ActorsUpdates(benchmark::State& state) { RunActors(state, Measure::Updates); }
BENCHMARK(BM_ActorsFrame)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ActorsUpdates)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_ActorsUpdatesSpread(benchmark::State& state) { RunActors(state, Measure::Updates, true); }
BENCHMARK(BM_ActorsUpdatesSpread)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_ActorsNodeWritesFloor(benchmark::State& state) { RunActors(state, Measure::NodeWrites); }
BENCHMARK(BM_ActorsNodeWritesFloor)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
