// One frame of a blend graph (advance + evaluate) on the 67-joint workload skeleton: the shapes of
// the example game's graphs with the workload's joint names and clips, and a 30-node graph.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Animation/FileManager.h"
#include "Animation/Generator.h"
#include "Animation/OzzAnimation.h"
#include "Physics/RootMotionTracker.h"
#include "Platform/World.h"
#include "Procedural/PGraph.h"
#include "Rig/AnimationBuilder.h"
#include "Serialization/BlendGraphImport.h"
#include "Serialization/Loaders.h"
#include "Settings/Skeletons.h"
#include "support/SceneNodes.h"
#include "support/Workload.h"

#include "graphs/ExampleGraphs.h"

namespace {

using namespace Animation;
using namespace Animation::Procedural;

constexpr int kJoints = 67;
// Ties the pieces together: the skeleton file's name, the race added to the world, the skeleton
// lookup and the graph loads all use this one name.
constexpr const char* kRace = "BenchBlendGraphRace";
constexpr const char* kFolder = "BenchBlendGraph";  // the graphs' folder; clips are resolved in it

// The workload skeleton registered under kRace, and the file manager answering every clip of
// kFolder with a workload clip (seeded by the file name) for the duration of the graph loads.
std::shared_ptr<OzzSkeleton> RegisterWorkload() {
  {
    // The world lives only in this block, so it is gone before the skeleton is looked up and
    // before any frame is timed.
    Game::World world;
    const Rig::RawSkeleton raw = test::MakeHumanoidSkeleton(kJoints);
    const std::string model = std::string("Meshes/") + kRace + ".nif";
    std::string names;
    // Fills names as it builds the nodes, so it has to run before the skeleton file is written
    // from them.
    world.Models().Register(model, test::BuildSceneNodes(raw.roots[0], names));
    world.AddRace(0x110, kRace, model);
    // The process ID in the folder name keeps benchmark processes running at the same time from
    // deleting each other's files.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("vyr_bench_blend_graph_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::ofstream(folder / (std::string(kRace) + ".json")) << "{\"nodes\": [" << names << "]}";
    Settings::LoadSkeletonsFrom(folder);
    std::filesystem::remove_all(folder);
  }
  return Settings::GetSkeleton(kRace);
}

std::string Nodes30Json();

// What all the benchmarks share. graphs is empty when the skeleton did not get its 67 joints, and
// an entry may be null when its graph did not load; BM_BlendGraph checks for both.
struct Workload {
  std::shared_ptr<OzzSkeleton> skeleton;
  std::map<std::string, std::shared_ptr<const PGraph>> graphs;  // by benchmark name
};

// Built once, by the first benchmark that runs, and reused by the later ones, so loading stays
// outside the timed loops.
const Workload& GetWorkload() {
  static const Workload workload = [] {
    Workload w;
    w.skeleton = RegisterWorkload();
    if (w.skeleton->NumJoints() != kJoints) return w;
    const Rig::Skeleton& rig = *w.skeleton->data;
    // Must be set before the graphs are loaded below, since their clips are resolved then. The
    // loader refers to rig, which w.skeleton keeps alive.
    FileManager::GetSingleton().SetLoaders(
        [&rig](const std::filesystem::path& path, const AnimID&) -> std::unique_ptr<IAnimationFile> {
          auto clip = std::make_unique<OzzAnimation>();
          const std::uint64_t seed = path.filename() == "wave.glb" ? 7 : 42;
          clip->animation = Rig::AnimationBuilder::Build(test::MakeBenchmarkClip(rig, seed));
          return clip;
        },
        {});
    examples::ExampleRig names;
    names.head = "head";
    names.reachStart = "l_upperarm";
    names.reachMid = "l_forearm";
    names.reachEnd = "l_hand";
    names.springBone = "r_hand";
    std::vector<std::pair<std::string, std::string>> texts = examples::ExampleBlendGraphs(names);
    texts.emplace_back("Nodes30.bt", Nodes30Json());
    // The key is the file name without its extension, "Nodes30.bt" giving "Nodes30", and has to
    // equal a name in the registration list at the end.
    for (const auto& [file, json] : texts) {
      const std::string name = std::filesystem::path(file).stem().string();
      w.graphs[name] = Serialization::BlendGraphImport::LoadGraphFromText(json, kFolder, kRace);
    }
    Serialization::RegisterFileLoaders();
    return w;
  }();
  return workload;
}

// Two clips blended by a smoothed variable; five joints of the spine and the left clavicle turned
// in turn by a smoothed random sway (read, compose, write); then the head aimed at a point moved by
// a rate-limited variable. 30 nodes besides the actor.
std::string Nodes30Json() {
  std::string nodes;
  // Puts the separator before each node but the first, so the finished list has no trailing comma.
  const auto add = [&nodes](const std::string& node) { nodes.append(nodes.empty() ? "" : ",\n").append(node); };
  add(R"({"type": "anim", "id": 1, "inputs": {"speedMod": [999]}, "values": {"file": "Idle.glb", "syncId": 1}})");
  add(R"({"type": "anim", "id": 2, "inputs": {"speedMod": [999]}, "values": {"file": "Wave.glb", "syncId": 2}})");
  add(R"({"type": "var", "id": 3, "values": {"name": "Blend", "defVal": 0.3}})");
  add(R"({"type": "smooth_val", "id": 4, "inputs": {"input": [3]}, "values": {"percent": 0.5}})");
  // The pose inputs are crossed: input 1 is node 2 (Wave.glb) and input 2 is node 1 (Idle.glb).
  add(R"({"type": "blend_1d", "id": 5, "inputs": {"1": [2], "2": [1], "val": [4]}})");
  add(R"({"type": "smooth_rand", "id": 6, "values": {"dur_min": 0.1, "dur_max": 0.3, "diff_min": 0.1,)"
      R"( "diff_max": 0.4, "delay_min": 0, "delay_max": 0.1, "edge": 0.2, "syncId": 3}})");
  add(R"({"type": "transform_range", "id": 7, "inputs": {"input": [6]}, "values": {"oldMin": 0, "oldMax": 1,)"
      R"( "newMin": -0.05, "newMax": 0.05}})");
  add(R"({"type": "fixed_val", "id": 8, "values": {"val": 0}})");
  add(R"({"type": "fixed_val", "id": 9, "values": {"val": 1}})");
  // Taken as a quaternion, (0, 0, z, 1) is a small turn about z: z = 0.05 gives 2 * atan(0.05),
  // about 5.7 degrees. This one node feeds all five joints and the head's offset.
  add(R"({"type": "make_vec", "id": 10, "inputs": {"x": [8], "y": [8], "z": [7], "w": [9]}})");
  int pose = 5;
  int id = 11;
  // Each pass adds three nodes and hands its result to the next through pose. spine0 reads pose 5
  // and makes nodes 11 to 13, spine1 reads 13 and makes 14 to 16, and l_clavicle ends at 25. The
  // nodes after the loop have fixed IDs from 26, so a longer or shorter joint list means
  // renumbering them.
  for (const char* joint : {"spine0", "spine1", "spine2", "neck", "l_clavicle"}) {
    const std::string bone = std::string(R"("bone": ")") + joint + R"(", "is_ms": false)";
    add(R"({"type": "get_bone_rot", "id": )" + std::to_string(id) + R"(, "inputs": {"pose": [)" + std::to_string(pose) +
        R"(]}, "values": {)" + bone + "}}");
    add(R"({"type": "add_rot_vecs", "id": )" + std::to_string(id + 1) + R"(, "inputs": {"1": [)" + std::to_string(id) +
        R"(], "2": [10]}})");
    add(R"({"type": "set_bone_rot", "id": )" + std::to_string(id + 2) + R"(, "inputs": {"pose": [)" +
        std::to_string(pose) + R"(], "rot": [)" + std::to_string(id + 1) + R"(]}, "values": {)" + bone + "}}");
    pose = id + 2;
    id += 3;
  }
  // id is 26 here.
  add(R"({"type": "var", "id": 26, "values": {"name": "LookX", "defVal": 0.5}})");
  add(R"({"type": "limit_roc", "id": 27, "inputs": {"input": [26]}, "values": {"roc": 1}})");
  add(R"({"type": "fixed_val", "id": 28, "values": {"val": 1.6}})");
  // With LookX at its default of 0.5 and the limiter settled there, the target is (0.5, 1, 1.6,
  // 1).
  add(R"({"type": "make_vec", "id": 29, "inputs": {"x": [27], "y": [9], "z": [28], "w": [9]}})");
  add(R"({"type": "ik_1b", "id": 30, "inputs": {"pose": [)" + std::to_string(pose) +
      R"(], "target": [29], "offset": [10]}, "values": {"bone": "head", "up_x": 0, "up_y": 0, "up_z": 1,)"
      R"( "forward_x": 0, "forward_y": 1, "forward_z": 0}})");
  // The actor node takes its pose from node 30, so the last node of the chain must keep that ID.
  return R"({"version": 1, "nodes": [{"type": "actor", "id": 0, "inputs": {"input": [30]}},)" "\n" + nodes + "]}";
}

// Times one graph by name. The graph itself is shared and const; the instance, pose pool and
// tracker are made anew for each run.
void BM_BlendGraph(benchmark::State& state, const std::string& name) {
  const Workload& w = GetWorkload();
  const auto found = w.graphs.find(name);
  if (found == w.graphs.end() || !found->second) {
    state.SkipWithError("the graph failed to load");
    return;
  }
  const PGraph& graph = *found->second;
  const Rig::Skeleton& skeleton = *w.skeleton->data;
  PoseBufferPool pool;
  pool.Reset(static_cast<std::size_t>(skeleton.NumSoaJoints()), 8);
  std::vector<Rig::Float4x4> scratch(static_cast<std::size_t>(skeleton.NumJoints()));
  Physics::RootMotionTracker tracker;
  const Rig::Float4x4 world = Rig::Float4x4::Identity();
  GraphSetupInfo info;
  info.localMatrices = scratch;
  // Both pointers name the same matrix, so the root stands still in every frame. The matrix is
  // declared before the instance and therefore outlives it.
  info.rootWorld = &world;
  info.rootPreviousWorld = &world;
  info.skeleton = w.skeleton.get();
  info.rootMotion = &tracker;
  PGraphInstance instance(graph);
  instance.Setup(info);
  for (auto _ : state) {
    // The tracker is moved on first, then the graph's time, then the pose is evaluated, so every
    // evaluation sees this frame's step.
    tracker.Update(1.f / 60.f, world, world);
    instance.Advance(1.f / 60.f);
    benchmark::DoNotOptimize(instance.Evaluate(pool).data());
    benchmark::ClobberMemory();
  }
  state.counters["ns_per_frame"] =
      benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  // The two flags turn the count into time per joint: 1,000 frames in 6.7 ms are 67,000 joints,
  // which inverted gives 100 ns each.
  state.counters["ns_per_joint"] = benchmark::Counter(
      static_cast<double>(kJoints), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  // Read after the loop, so it shows what the pool holds once all the frames have run.
  state.counters["pool_buffers"] = static_cast<double>(pool.BufferCount());
  state.counters["nodes"] = static_cast<double>(graph.nodes.size());
}

// The initializer registers the benchmarks before main runs; the value itself carries nothing.
// Only names are passed here, so the workload is not built until a benchmark starts, and a name
// without a graph is reported as an error by that benchmark alone.
const bool kRegistered = [] {
  for (const char* name : {"IdleWave", "LookAt", "Reach", "HandSpring", "HeadSway", "Nodes30"})
    benchmark::RegisterBenchmark((std::string("BM_BlendGraph/") + name).c_str(), BM_BlendGraph, std::string(name));
  return true;
}();

}  // namespace
