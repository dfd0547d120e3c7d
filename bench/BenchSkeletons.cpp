// Skeleton loading: reading a skeleton file, completing it from the race's model and building it.

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/World.h"
#include "Serialization/GltfModel.h"
#include "Settings/Skeletons.h"

namespace {

namespace fs = std::filesystem;

// Sends the log to a sink that discards it, so output does not distort the timing. The old logger
// must be dropped first, as spdlog throws when a name is registered twice.
void SilenceLog() {
  spdlog::drop("global");
  spdlog::register_logger(std::make_shared<spdlog::logger>("global", std::make_shared<spdlog::sinks::null_sink_mt>()));
}

// Loads the same folder again on each iteration. The caller supplies the joint count, which only
// scales the counter and must match what the folder holds.
void RunLoads(benchmark::State& state, const fs::path& skeletonFolder, size_t joints) {
  for (auto _ : state) {
    Settings::LoadSkeletonsFrom(skeletonFolder);
    benchmark::ClobberMemory();
  }
  state.counters["ns_per_joint"] = benchmark::Counter(static_cast<double>(joints),
                                                      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_LoadSkeletons_Example(benchmark::State& state) {
  const fs::path game = fs::path(VYR_SOURCE_DIR) / "examples" / "game";
  std::string error;
  const RE::NiPointer<RE::NiAVObject> model =
      Serialization::LoadSceneNodes(game / "Data" / "Meshes" / "Actors" / "Human" / "Skeleton.gltf", &error);
  if (!model) {
    state.SkipWithError(("example rig: " + error).c_str());
    return;
  }
  SilenceLog();
  Game::World world;
  // The model is registered under the same path that the race names; both have to change together.
  world.Models().Register("Meshes/Actors/Human/Skeleton.gltf", model);
  world.AddRace(0x13746, "HumanRace", "Meshes/Actors/Human/Skeleton.gltf");
  // 59 is the joint count the time is divided by, so it has to follow any change to the example's
  // skeleton.
  RunLoads(state, game / "Data" / "VYR" / "Skeletons", 59);
}
BENCHMARK(BM_LoadSkeletons_Example);

void BM_LoadSkeletons_1024(benchmark::State& state) {
  constexpr int kJoints = 1024;
  const fs::path folder = fs::temp_directory_path() / ("vyr_bench_skeletons_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  std::string list = R"({"nodes": [)";
  RE::NiPointer<RE::NiNode> root(new RE::NiNode("j0"));
  RE::NiNode* at = root.get();
  for (int i = 0; i < kJoints; ++i) {
    const std::string name = std::string("j").append(std::to_string(i));
    // Builds the node list as text; only the first name goes without a leading comma, giving
    // "j0","j1" and so on.
    list.append(i ? ",\"" : "\"").append(name).append("\"");
    // j0 exists already as the root, so it is listed but not created again. For the others, i %
    // 256 == 1 holds at 1, 257, 513 and 769, where a new chain starts at the root.
    if (i == 0) continue;
    // Four branches of chains, so depth stays moderate.
    RE::NiPointer<RE::NiNode> node(new RE::NiNode(name));
    node->local.translate[0] = 0.1f;
    node->restLocal = node->local;
    (i % 256 == 1 ? root.get() : at)->AttachChild(RE::NiPointer<RE::NiAVObject>(node.get()));
    // A plain pointer that outlives the local smart pointer, so it relies on the tree keeping the
    // attached node alive.
    at = node.get();
  }
  list += "]}";
  // The temporary stream closes at the end of this statement, so the loads read a complete file.
  std::ofstream(folder / "BigRace.json") << list;
  SilenceLog();
  Game::World world;
  world.Models().Register("Meshes/Big.gltf", RE::NiPointer<RE::NiAVObject>(root.get()));
  world.AddRace(0x99, "BigRace", "Meshes/Big.gltf");
  RunLoads(state, folder, kJoints);
  // Removed only after the timed loop, since every iteration reads the folder again.
  fs::remove_all(folder);
}
BENCHMARK(BM_LoadSkeletons_1024);

}  // namespace
