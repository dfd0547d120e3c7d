// The example game's blend graphs load through the real importer for the example's own skeleton
// and clips, play for a second, and do what each recipe says.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Animation/Generator.h"
#include "Physics/RootMotionTracker.h"
#include "Platform/World.h"
#include "Procedural/PGraph.h"
#include "Rig/LocalToModelJob.h"
#include "Serialization/BlendGraphImport.h"
#include "Serialization/GltfModel.h"
#include "Serialization/Loaders.h"
#include "Settings/Skeletons.h"
#include "Util/DataFolder.h"
#include "support/AllocationCounter.h"
#include "support/TempDir.h"

#include "graphs/ExampleGraphs.h"

namespace {

namespace fs = std::filesystem;
using namespace Animation;
using namespace Animation::Procedural;

const fs::path kExampleGame = fs::path(__FILE__).parent_path().parent_path().parent_path() / "examples" / "game";
constexpr const char* kSkeletonModel = "Meshes/Actors/Human/Skeleton.gltf";
constexpr float kFrame = 1.f / 60.f;

// The example game's data with the graphs written beside the clips, in one temporary game folder
// for the whole process (the data folder is fixed by its first use).
const fs::path& GameFolder() {
  static const test::TempDir folder("vyr-example-graphs");
  static const bool written = [] {
    fs::copy(kExampleGame / "Data", folder.Path() / "Data", fs::copy_options::recursive);
    for (const auto& [name, json] : examples::ExampleBlendGraphs())
      std::ofstream(folder.Path() / "Data" / "VYR" / "Animations" / name) << json;
    return true;
  }();
  (void)written;
  return folder.Path();
}

// A world on that folder whose HumanRace uses the example skeleton, with the importers installed.
class ExampleGraphs : public testing::Test {
 protected:
  void SetUp() override {
    // The example game is part of the repository: without it these tests would prove nothing.
    ASSERT_TRUE(fs::exists(kExampleGame / "Data" / kSkeletonModel)) << "no example game at " << kExampleGame;
    Game::WorldOptions options;
    options.gameFolder = GameFolder();
    world_ = std::make_unique<Game::World>(options);
    if (Util::GetDataFolder() != GameFolder() / "Data" / "VYR")
      GTEST_SKIP() << "the data folder was fixed earlier in this process: " << Util::GetDataFolder();
    std::string error;
    auto model = Serialization::LoadSceneNodes(GameFolder() / "Data" / kSkeletonModel, &error);
    ASSERT_TRUE(model) << error;
    world_->Models().Register(kSkeletonModel, model);
    world_->AddRace(0x13746, "HumanRace", kSkeletonModel);
    Settings::BuildDefaultSkeleton();
    Settings::LoadSkeletonsFrom(Util::GetDataFolder() / "Skeletons");
    skeleton_ = Settings::GetSkeleton("HumanRace");
    ASSERT_FALSE(Settings::IsDefaultSkeleton(skeleton_));
    Serialization::RegisterFileLoaders();
  }

  std::shared_ptr<const PGraph> Load(const std::string& name) {
    return Serialization::BlendGraphImport::LoadGraph(Util::GetDataFolder() / "Animations" / name, "Animations",
                                                      "HumanRace");
  }

  int Joint(std::string_view name) const {
    const auto names = skeleton_->data->JointNames();
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return static_cast<int>(i);
    ADD_FAILURE() << "no joint " << name;
    return 0;
  }

  std::unique_ptr<Game::World> world_;
  std::shared_ptr<OzzSkeleton> skeleton_;
};

// One playing copy of a graph for the example skeleton, standing still.
struct Player {
  Player(const PGraph& graph, const OzzSkeleton& actorSkeleton)
      : instance(graph),
        matrices(static_cast<std::size_t>(actorSkeleton.NumJoints())),
        model(matrices.size()),
        skeleton(actorSkeleton.data.get()) {
    pool.Reset(static_cast<std::size_t>(skeleton->NumSoaJoints()), 8);
    GraphSetupInfo info;
    info.localMatrices = matrices;
    info.rootWorld = &world;
    info.rootPreviousWorld = &world;
    info.skeleton = &actorSkeleton;
    info.rootMotion = &tracker;
    instance.Setup(info);
  }

  // Advances one frame and evaluates; false when the pose is missing or not finite.
  bool Frame() {
    tracker.Update(kFrame, world, world);
    instance.Advance(kFrame);
    pose = instance.Evaluate(pool);
    if (pose.size() != static_cast<std::size_t>(skeleton->NumSoaJoints())) return false;
    for (int j = 0; j < skeleton->NumJoints(); ++j) {
      const Rig::Quaternion q = Rig::GetLane(pose[j / 4].rotation, j % 4);
      const Rig::Float3 t = Rig::GetLane(pose[j / 4].translation, j % 4);
      if (!std::isfinite(q.x + q.y + q.z + q.w + t.x + t.y + t.z)) return false;
      if (std::fabs(Rig::Length(q) - 1.f) > 1e-3f) return false;
    }
    Rig::LocalToModelJob job;
    job.skeleton = skeleton;
    job.input = pose;
    job.output = model;
    return job.Run();
  }

  PoseBufferPool pool;  // before the instance, whose results hand their buffers back to it
  PGraphInstance instance;
  Physics::RootMotionTracker tracker;
  Rig::Float4x4 world = Rig::Float4x4::Identity();
  std::vector<Rig::Float4x4> matrices;
  std::vector<Rig::Float4x4> model;  // of the last pose
  std::span<Rig::SoaTransform> pose;
  const Rig::Skeleton* skeleton = nullptr;
};

// The example game's five graphs, in the repository and in what make-example writes, so that
// the tests below play all of them.
TEST(ExampleGraphFiles, TheFiveGraphsAreInTheExampleGame) {
  const std::vector<std::string> expected{"HandSpring.bt", "HeadSway.bt", "IdleWave.bt", "LookAt.bt", "Reach.bt"};
  std::vector<std::string> generated, inRepository;
  for (const auto& [name, json] : examples::ExampleBlendGraphs()) generated.push_back(name);
  const fs::path folder = kExampleGame / "Data" / "VYR" / "Animations";
  ASSERT_TRUE(fs::is_directory(folder)) << folder;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".bt") inRepository.push_back(entry.path().filename().string());
  std::sort(generated.begin(), generated.end());
  std::sort(inRepository.begin(), inRepository.end());
  EXPECT_EQ(generated, expected);
  EXPECT_EQ(inRepository, expected);
}

TEST_F(ExampleGraphs, EveryGraphLoadsAndPlaysASecondWithFiniteUnitPosesAndNoAllocation) {
  for (const auto& [name, json] : examples::ExampleBlendGraphs()) {
    SCOPED_TRACE(name);
    const auto graph = Load(name);
    ASSERT_NE(graph, nullptr);
    Player player(*graph, *skeleton_);
    ASSERT_TRUE(player.Frame());
    ASSERT_TRUE(player.Frame());  // the pool has grown to its working size
    test::AllocationScope frames;
    for (int frame = 2; frame < 60; ++frame) ASSERT_TRUE(player.Frame()) << "frame " << frame;
    EXPECT_EQ(frames.Count(), 0u);
    // Pose buffers go back to the pool after their last use: a graph with one clip needs only a
    // handful however many nodes it has.
    EXPECT_LE(player.pool.BufferCount(), 4u);
  }
}

TEST_F(ExampleGraphs, BlendVariableFadesFromIdleToWave) {
  const auto graph = Load("IdleWave.bt");
  ASSERT_NE(graph, nullptr);
  Player player(*graph, *skeleton_);
  const int forearm = Joint("R_Forearm");
  ASSERT_TRUE(player.Frame());
  const Rig::Float3 idleElbow = Rig::Column3(player.model[forearm], 3);
  EXPECT_TRUE(player.instance.SetVariable("blend", 1.f));
  for (int frame = 0; frame < 180; ++frame) ASSERT_TRUE(player.Frame());
  // The wave turns the right upper arm by over a radian (idle leaves it alone): the elbow, 0.28
  // from the shoulder, moves by well over 0.1.
  EXPECT_GT(Rig::Length(Rig::Column3(player.model[forearm], 3) - idleElbow), 0.1f);
}

TEST_F(ExampleGraphs, HeadLooksAtTheTargetAndReachingHandArrives) {
  {
    const auto graph = Load("LookAt.bt");
    ASSERT_NE(graph, nullptr);
    Player player(*graph, *skeleton_);
    ASSERT_TRUE(player.instance.SetVariable("LookX", 0.8f));
    for (int frame = 0; frame < 60; ++frame) ASSERT_TRUE(player.Frame());  // LookX is rate-limited: 1.5/s
    const Rig::Float4x4& head = player.model[Joint("Head")];
    const Rig::Float3 eyes = Rig::TransformPoint(head, {0.f, 0.08f, 0.07f});
    const Rig::Float3 toTarget = Rig::Normalize(Rig::Float3{0.8f, 2.f, 1.65f} - eyes);
    const Rig::Float3 forward = Rig::Normalize(Rig::Column3(head, 1));
    EXPECT_GT(Rig::Dot(forward, toTarget), 0.9999f);
  }
  {
    const auto graph = Load("Reach.bt");
    ASSERT_NE(graph, nullptr);
    Player player(*graph, *skeleton_);
    ASSERT_TRUE(player.instance.SetVariable("ReachZ", 0.05f));
    for (int frame = 0; frame < 10; ++frame) ASSERT_TRUE(player.Frame());
    const Rig::Float3 hand = Rig::Column3(player.model[Joint("L_Hand")], 3);
    EXPECT_LT(Rig::Length(hand - Rig::Float3{0.25f, 0.4f, 1.35f}), 0.005f);
  }
}

TEST_F(ExampleGraphs, WavingHandSwingsWithinItsCone) {
  const auto spring = Load("HandSpring.bt");
  const auto plain = Serialization::BlendGraphImport::LoadGraphFromText(
      R"({"version": 1, "nodes": [{"type": "actor", "id": 0, "inputs": {"input": [1]}},
          {"type": "anim", "id": 1, "inputs": {"speedMod": [9]}, "values": {"file": "Wave.glb", "syncId": 1}}]})",
      "Animations", "HumanRace");
  ASSERT_NE(spring, nullptr);
  ASSERT_NE(plain, nullptr);
  Player swinging(*spring, *skeleton_), animated(*plain, *skeleton_);
  const int hand = Joint("R_Hand");
  float largest = 0.f;
  for (int frame = 0; frame < 120; ++frame) {
    ASSERT_TRUE(swinging.Frame());
    ASSERT_TRUE(animated.Frame());
    const Rig::Quaternion a = Rig::QuaternionFromMatrix3(swinging.model[hand]);
    const Rig::Quaternion b = Rig::QuaternionFromMatrix3(animated.model[hand]);
    largest = std::max(largest, Rig::AngleBetween(a, b));
  }
  // It lags behind the wave, by about 45 degrees at most when unconstrained. The 20-degree cone
  // holds each step; the output, interpolated between the last two steps while the animated
  // rotation moves on, may stand a few degrees outside it.
  EXPECT_GT(largest, 0.02f);
  EXPECT_LT(largest, 28.f * 0.0174533f);
}

}  // namespace
