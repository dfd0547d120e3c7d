// VYR Studio's per-frame work while a page watches: the scene snapshot of every actor's nodes
// (names, parents, world positions as JSON) that the live stream sends each frame.

#include <benchmark/benchmark.h>

#include <string>

#include "Platform/World.h"
#include "Rig/SkeletonBuilder.h"
#include "Scene.h"
#include "support/SceneNodes.h"
#include "support/Workload.h"

namespace {

void BM_StudioSceneSnapshot(benchmark::State& state) {
  const int actors = static_cast<int>(state.range(0));
  Game::World world;
  const Rig::RawSkeleton raw = test::MakeHumanoidSkeleton(67);
  std::string names;
  world.Models().Register("Bench/Human.gltf", test::BuildSceneNodes(raw.roots.front(), names));
  RE::TESRace* race = world.AddRace(0x100, "BenchRace", "Bench/Human.gltf");
  RE::TESObjectCELL* cell = world.AddCell(0x200, "BenchCell", "Bench Cell");
  for (int i = 0; i < actors; ++i) {
    Game::ActorDesc desc;
    desc.formID = 0x1000 + static_cast<std::uint32_t>(i);
    desc.displayName = "Actor " + std::to_string(i);
    desc.race = race;
    desc.cell = cell;
    desc.position = {static_cast<float>(i), 0.f, 0.f};
    world.SpawnActor(desc);
  }
  world.RunFrame(1.f / 60.f);
  std::uint64_t frame = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string snapshot = Studio::SnapshotScene(++frame);
    bytes = snapshot.size();
    benchmark::DoNotOptimize(snapshot.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * actors * 67);  // nodes
  world.Shutdown();
}
BENCHMARK(BM_StudioSceneSnapshot)->Arg(3)->Arg(16);

}  // namespace
