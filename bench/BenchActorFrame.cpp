// One actor's graph update on a simulated actor: the clip sampled, blended over the game's own pose
// read from the nodes, composed into local matrices and written into the actor's scene nodes, with
// the position lock applied.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "Animation/Graph.h"
#include "Animation/OzzAnimation.h"
#include "Platform/World.h"
#include "Rig/AnimationBuilder.h"
#include "Rig/SkeletonBuilder.h"
#include "Settings/Skeletons.h"
#include "support/SceneNodes.h"
#include "support/Workload.h"

namespace {

using test::BuildSceneNodes;

// A world with one actor of the humanoid workload skeleton, its graph, and the workload clip.
struct ActorScene {
  explicit ActorScene(int joints) {
    const Rig::RawSkeleton raw = test::MakeHumanoidSkeleton(joints);
    const std::string race = "BenchActorRace" + std::to_string(joints);
    const std::string model = "Meshes/" + race + ".nif";
    std::string names;
    world.Models().Register(model, BuildSceneNodes(raw.roots[0], names));
    world.AddRace(0x100, race, model);
    RE::TESObjectCELL* cell = world.AddCell(0x200, "BenchCell", "Bench Cell");
    static std::set<std::string> registered;
    if (registered.insert(race).second) {
      const std::filesystem::path folder =
          std::filesystem::temp_directory_path() / ("vyr_bench_skeletons_" + std::to_string(::getpid()));
      std::filesystem::create_directories(folder);
      std::ofstream(folder / (race + ".json")) << "{\"nodes\": [" << names << "]}";
      Settings::LoadSkeletonsFrom(folder);
      std::filesystem::remove_all(folder);
    }
    Game::ActorDesc desc;
    desc.formID = 0x300;
    desc.race = RE::TESForm::LookupByID<RE::TESRace>(0x100);
    desc.cell = cell;
    desc.characterController = true;
    actor = world.SpawnActor(desc);
    graph = Animation::Graph::Create(actor.get());
    const auto skeleton = Settings::GetSkeleton(race);
    if (skeleton->NumJoints() != joints || !graph || !graph->loadedData) return;
    clip = std::make_shared<Animation::OzzAnimation>();
    clip->animation = Rig::AnimationBuilder::Build(test::MakeBenchmarkClip(*skeleton->data, 42));
    ok = clip->animation != nullptr;
  }

  Game::World world;
  RE::NiPointer<RE::Actor> actor;
  std::shared_ptr<Animation::Graph> graph;
  std::shared_ptr<Animation::OzzAnimation> clip;
  bool ok = false;
};

void SetCounters(benchmark::State& state, int joints) {
  state.counters["ns_per_joint"] = benchmark::Counter(
      static_cast<double>(joints), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A blend from the game's pose into the clip, kept mid-way: each frame reads the game's pose from
// the nodes, samples, blends, composes and writes.
void BM_ActorFrame(benchmark::State& state) {
  const int joints = static_cast<int>(state.range(0));
  ActorScene scene(joints);
  if (!scene.ok) {
    state.SkipWithError("workload failed to build");
    return;
  }
  Animation::Graph& graph = *scene.graph;
  constexpr float kBlendSeconds = 2.f;
  graph.StartTransition(scene.clip->CreateGenerator(), kBlendSeconds);
  Animation::LoadedData& d = *graph.loadedData;
  for (auto _ : state) {
    // Stay inside the blend (0.2 to 0.8 of it), where every step of the frame runs.
    if (d.transitionElapsed > 0.8f * kBlendSeconds) d.transitionElapsed = 0.2f * kBlendSeconds;
    graph.Update(1.f / 60.f, true);
    benchmark::ClobberMemory();
  }
  if (!graph.HasFlag(Animation::Graph::InTransition)) state.SkipWithError("the blend ended");
  SetCounters(state, joints);
}
BENCHMARK(BM_ActorFrame)->Arg(67)->Arg(128);

// The clip alone after its blend: sample, compose, write.
void BM_ActorFrameSteady(benchmark::State& state) {
  const int joints = static_cast<int>(state.range(0));
  ActorScene scene(joints);
  if (!scene.ok) {
    state.SkipWithError("workload failed to build");
    return;
  }
  Animation::Graph& graph = *scene.graph;
  graph.StartTransition(scene.clip->CreateGenerator(), 0.f);
  graph.Update(1.f / 60.f, true);
  for (auto _ : state) {
    graph.Update(1.f / 60.f, true);
    benchmark::ClobberMemory();
  }
  SetCounters(state, joints);
}
BENCHMARK(BM_ActorFrameSteady)->Arg(67)->Arg(128);

}  // namespace
