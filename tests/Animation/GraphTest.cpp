#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "Animation/Ease.h"
#include "Animation/Face.h"
#include "Animation/FileManager.h"
#include "Animation/Graph.h"
#include "Animation/LinearClipGenerator.h"
#include "Animation/OzzAnimation.h"
#include "Animation/Sequencer.h"
#include "Platform/Tasks.h"
#include "Platform/World.h"
#include "Rig/AnimationBuilder.h"
#include "Serialization/GLTFImport.h"
#include "Serialization/GltfModel.h"
#include "Settings/Skeletons.h"
#include "support/AllocationCounter.h"
#include "support/TaskPump.h"
#include "support/Workload.h"

namespace {

using Animation::AnimID;
using Animation::FileID;
using Animation::Graph;
using Animation::OzzAnimation;
namespace fs = std::filesystem;

constexpr std::string_view kRace = "GraphTestRace";
constexpr std::string_view kModelPath = "Meshes/GraphTestRace.nif";
constexpr std::uint32_t kRaceID = 0x7100, kUnlistedRaceID = 0x7101, kCellA = 0x7200, kCellB = 0x7201;

// Skeleton joints in file order; the model lacks "Tail", and "Camera" is never controlled.
const std::vector<std::string> kJoints = {"Root", "Hips", "Spine", "Head", "LegL", "Camera", "Tail"};

struct Trs {
  Rig::Float3 t;
  Rig::Quaternion q;
  Rig::Float3 s{1, 1, 1};
};

Rig::Float4x4 Compose(const Trs& x) { return Rig::Float4x4::FromAffine(x.t, x.q, x.s); }

// The game's own pose of joint j (the model's rest local).
Trs GamePose(size_t j) {
  const float f = static_cast<float>(j);
  return {{0.01f * f, 0.02f, 0.3f}, Rig::QuaternionFromAxisAngle({0, 1, 0}, 0.1f + 0.05f * f), {1, 1, 1}};
}

RE::NiPointer<RE::NiNode> MakeNode(const std::string& name, size_t joint) {
  RE::NiPointer<RE::NiNode> node(new RE::NiNode(name));
  node->local = RE::NiTransform::FromMatrix(Compose(GamePose(joint)));
  node->restLocal = node->local;
  return node;
}

// Root → Hips → {Spine → Head → FaceGenNode, LegL, Camera}.
RE::NiPointer<RE::NiAVObject> MakeModel() {
  auto root = MakeNode("Root", 0), hips = MakeNode("Hips", 1), spine = MakeNode("Spine", 2);
  auto head = MakeNode("Head", 3);
  RE::NiPointer<RE::NiNode> face(new RE::NiNode(RE::kFaceNodeName));
  face->CreateFaceAnimationData();
  head->AttachChild(face);
  spine->AttachChild(head);
  hips->AttachChild(spine);
  hips->AttachChild(MakeNode("LegL", 4));
  hips->AttachChild(MakeNode("Camera", 5));
  root->AttachChild(hips);
  return root;
}

// Linear keys, normalised lerp of rotations along the shorter arc, each end held.
template <class Key, class Value, class Mix>
Value SampleKeys(const std::vector<Key>& keys, float time, Value none, Mix mix) {
  if (keys.empty()) return none;
  if (time <= keys.front().time) return keys.front().value;
  for (size_t i = 1; i < keys.size(); ++i)
    if (time <= keys[i].time) {
      const float u = (time - keys[i - 1].time) / (keys[i].time - keys[i - 1].time);
      return mix(keys[i - 1].value, keys[i].value, u);
    }
  return keys.back().value;
}

Trs SampleRaw(const Rig::RawAnimation::JointTrack& track, float time) {
  const auto lerp = [](Rig::Float3 a, Rig::Float3 b, float u) { return a + (b - a) * u; };
  const auto nlerp = [](Rig::Quaternion a, Rig::Quaternion b, float u) {
    if (Rig::Dot(a, b) < 0.f) b = -b;
    return Rig::Normalize(Rig::Quaternion{a.x + (b.x - a.x) * u, a.y + (b.y - a.y) * u, a.z + (b.z - a.z) * u,
                                          a.w + (b.w - a.w) * u});
  };
  return {SampleKeys(track.translations, time, Rig::Float3{}, lerp),
          SampleKeys(track.rotations, time, Rig::Quaternion::Identity(), nlerp),
          SampleKeys(track.scales, time, Rig::Float3{1, 1, 1}, lerp)};
}

// Weighted sum of poses (weights summing to 1), rotations summed in the first one's hemisphere
// and normalised.
Trs Mix(const std::vector<std::pair<float, Trs>>& parts) {
  Trs out{{0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0}};
  for (const auto& [w, x] : parts) {
    out.t = out.t + x.t * w;
    out.s = out.s + x.s * w;
    const float sign = Rig::Dot(parts.front().second.q, x.q) < 0.f ? -w : w;
    out.q = {out.q.x + x.q.x * sign, out.q.y + x.q.y * sign, out.q.z + x.q.z * sign, out.q.w + x.q.w * sign};
  }
  out.q = Rig::Normalize(out.q);
  return out;
}

Trs Decompose(const Rig::Float4x4& m) {
  Trs x;
  EXPECT_TRUE(Rig::ToAffine(m, &x.t, &x.q, &x.s));
  return x;
}

void ExpectMatrixNear(const Rig::Float4x4& actual, const Rig::Float4x4& expected, float tolerance) {
  float a[16], e[16];
  std::memcpy(a, &actual, sizeof(a));
  std::memcpy(e, &expected, sizeof(e));
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(a[i], e[i], tolerance) << "element " << i;
}

// Clips by file name, made by the fake loader of the file manager. Shared with the loader (which
// may still run on the worker after a test), so held by shared pointer.
class ClipTable {
 public:
  void Add(const std::string& file, Rig::RawAnimation raw) {
    std::lock_guard lock(mutex_);
    raws_[file] = std::move(raw);
  }
  std::unique_ptr<Animation::IAnimationFile> Load(const AnimID& key) {
    std::unique_lock lock(mutex_);
    calls_.push_back(key.file);
    if (key.file.ends_with("gate.glb")) {
      entered_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
    }
    const auto found = raws_.find(fs::path(key.file).filename().string());
    if (found == raws_.end()) return nullptr;
    auto clip = std::make_unique<OzzAnimation>();
    clip->animation = Rig::AnimationBuilder::Build(found->second);
    return clip;
  }
  void WaitUntilGateEntered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return entered_; });
  }
  void OpenGate() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Rig::RawAnimation> raws_;
  std::vector<std::string> calls_;
  bool entered_ = false, open_ = false;
};

// A requester that only holds the worker busy (its file is the gate).
class Bystander final : public Animation::FileRequesterBase {
 public:
  void OnAnimationLoaded(const FileID&, std::shared_ptr<Animation::IAnimationFile>) override {}
  void OnAnimationRequested(const FileID&) override {}
};

class GraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = std::make_unique<Game::World>();
    ASSERT_TRUE(world_->Models().Register(kModelPath, MakeModel()));
    ASSERT_NE(world_->AddRace(kRaceID, kRace, kModelPath), nullptr);
    ASSERT_NE(world_->AddRace(kUnlistedRaceID, "GraphTestUnlistedRace", kModelPath), nullptr);
    cellA_ = world_->AddCell(kCellA, "CellA", "Cell A");
    cellB_ = world_->AddCell(kCellB, "CellB", "Cell B");
    RegisterSkeletonOnce();
    skeleton_ = Settings::GetSkeleton(kRace);
    ASSERT_FALSE(Settings::IsDefaultSkeleton(skeleton_));
    ASSERT_EQ(skeleton_->NumJoints(), 7);
    for (size_t j = 0; j < kJoints.size(); ++j) ASSERT_EQ(skeleton_->data->FindJoint(kJoints[j]), int(j));

    walk_ = MakeWalk();
    run_ = MakeRun();
    clips_ = std::make_shared<ClipTable>();
    clips_->Add("walk.glb", walk_);
    clips_->Add("run.glb", run_);
    Animation::FileManager::GetSingleton().SetLoaders(
        [clips = clips_](const fs::path&, const AnimID& key) { return clips->Load(key); }, {});
  }

  void TearDown() override {
    clips_->OpenGate();
    Animation::FileManager::GetSingleton().SetLoaders({}, {});
    graph_.reset();
    world_.reset();
  }

  static void RegisterSkeletonOnce() {
    static bool registered = false;
    if (registered) return;
    registered = true;
    const fs::path folder = fs::temp_directory_path() / ("vyr_graph_skeletons_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    std::string text = R"({"nodes": [)";
    for (size_t j = 0; j < kJoints.size(); ++j) text += (j ? ",\"" : "\"") + kJoints[j] + "\"";
    std::ofstream(folder / (std::string(kRace) + ".json")) << text << "]}";
    Settings::LoadSkeletonsFrom(folder);
    Settings::BuildDefaultSkeleton();
    fs::remove_all(folder);
  }

  // 2 s: joint j moves from (0.1 j, 0, 0.05) to (0.1 j, 0.5, 0.05), turns about Z to 0.6 + 0.1 j
  // rad and scales to (1.2, 1.1, 1.3).
  static Rig::RawAnimation MakeWalk() {
    Rig::RawAnimation raw;
    raw.duration = 2.f;
    raw.tracks.resize(kJoints.size());
    for (size_t j = 0; j < kJoints.size(); ++j) {
      const float f = static_cast<float>(j);
      raw.tracks[j].translations = {{0.f, {0.1f * f, 0, 0.05f}}, {2.f, {0.1f * f, 0.5f, 0.05f}}};
      raw.tracks[j].rotations = {{0.f, {}}, {2.f, Rig::QuaternionFromAxisAngle({0, 0, 1}, 0.6f + 0.1f * f)}};
      raw.tracks[j].scales = {{0.f, {1, 1, 1}}, {2.f, {1.2f, 1.1f, 1.3f}}};
    }
    return raw;
  }
  // 1 s: joint j moves from (0, 0.1 j, 1) to (0.2, 0.1 j, 0.5) and turns about X from 0.2 to -0.4.
  static Rig::RawAnimation MakeRun() {
    Rig::RawAnimation raw;
    raw.duration = 1.f;
    raw.tracks.resize(kJoints.size());
    for (size_t j = 0; j < kJoints.size(); ++j) {
      const float f = static_cast<float>(j);
      raw.tracks[j].translations = {{0.f, {0, 0.1f * f, 1}}, {1.f, {0.2f, 0.1f * f, 0.5f}}};
      raw.tracks[j].rotations = {{0.f, Rig::QuaternionFromAxisAngle({1, 0, 0}, 0.2f)},
                                 {1.f, Rig::QuaternionFromAxisAngle({1, 0, 0}, -0.4f)}};
    }
    return raw;
  }

  static std::unique_ptr<Animation::Generator> Generator(const Rig::RawAnimation& raw, std::string_view file) {
    auto clip = std::make_shared<OzzAnimation>();
    clip->animation = Rig::AnimationBuilder::Build(raw);
    clip->id = AnimID(file, "", kRace);
    return clip->CreateGenerator();
  }

  RE::NiPointer<RE::Actor> Spawn(std::uint32_t formID, bool load3D = true, std::uint32_t raceID = kRaceID) {
    Game::ActorDesc desc;
    desc.formID = formID;
    desc.race = RE::TESForm::LookupByID<RE::TESRace>(raceID);
    desc.cell = cellA_;
    desc.position = {100, 200, 300};
    desc.angle = {0.1f, 0.2f, 0.3f};
    desc.characterController = true;
    desc.load3D = load3D;
    return world_->SpawnActor(desc);
  }

  // A new actor with 3D and its graph in graph_.
  void CreateGraph() {
    actor_ = Spawn(nextFormID_++);
    ASSERT_TRUE(actor_ && actor_->Get3D());
    graph_ = Graph::Create(actor_.get());
    ASSERT_NE(graph_, nullptr);
  }

  RE::NiAVObject* Node(const std::string& name) const { return actor_->Get3D()->GetObjectByName(name); }
  Rig::Float4x4 NodeMatrix(const std::string& name) const { return Node(name)->local.AsMatrix(); }

  // One frame as the game runs it: the game writes its own pose unless the graph lets it skip
  // that, then the graph updates.
  void Frame(float dt, bool updatePose = true) {
    if (graph_->gamePoseRequired)
      for (const std::string& name : kJoints)
        if (RE::NiAVObject* node = Node(name)) node->local = node->restLocal;
    graph_->Update(dt, updatePose);
  }

  FileID Id(std::string_view name) const {
    return FileID(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/" +
                      std::string(name),
                  "");
  }

  // The walk with a 2 s face animation whose channel i holds the keys `keys(i)`.
  template <class Keys>
  std::shared_ptr<OzzAnimation> WalkWithFace(Keys keys) const {
    auto clip = std::make_shared<OzzAnimation>();
    clip->animation = Rig::AnimationBuilder::Build(walk_);
    clip->faceData = std::make_unique<Animation::FaceAnimationData>();
    clip->faceData->duration = 2.f;
    size_t channel = 0;
    for (Rig::FloatTrack& track : clip->faceData->faceTracks) {
      Rig::RawFloatTrack raw;
      raw.keyframes = keys(channel++);
      track = std::move(*Rig::FloatTrackBuilder::Build(raw));
    }
    return clip;
  }


  std::unique_ptr<Game::World> world_;
  RE::TESObjectCELL* cellA_ = nullptr;
  RE::TESObjectCELL* cellB_ = nullptr;
  std::shared_ptr<Animation::OzzSkeleton> skeleton_;
  Rig::RawAnimation walk_, run_;
  std::shared_ptr<ClipTable> clips_;
  RE::NiPointer<RE::Actor> actor_;
  std::shared_ptr<Graph> graph_;
  std::uint32_t nextFormID_ = 0x9000;
};

TEST(Owned, IsDestroyedByTheDeleterItsCreatorSupplied) {
  struct Counted {
    explicit Counted(int* alive) : count(alive) { ++*count; }
    ~Counted() { --*count; }
    int* count;
  };
  int alive = 0;
  Animation::Owned<Counted> held;  // empty: no deleter needed
  held = Animation::MakeOwned<Counted>(&alive);
  EXPECT_EQ(alive, 1);
  Animation::Owned<Counted> moved = std::move(held);
  EXPECT_EQ(alive, 1);
  moved.reset();
  EXPECT_EQ(alive, 0);
}

TEST(Ease, IsTheCubicEaseInOut) {
  const std::pair<float, float> cases[] = {{0.f, 0.f}, {0.25f, 0.0625f}, {0.5f, 0.5f}, {0.75f, 0.9375f}, {1.f, 1.f}};
  for (const auto& [x, y] : cases) EXPECT_FLOAT_EQ(Animation::Ease(x), y) << x;
}

TEST_F(GraphTest, BindsTheSkeletonToTheActorsNodesByName) {
  CreateGraph();
  const Graph& g = *graph_;
  EXPECT_EQ(g.skeleton, skeleton_);
  EXPECT_EQ(g.flags, Graph::ControlsPosition | Graph::Actor3DChanged);
  EXPECT_TRUE(g.IsIdle());
  EXPECT_TRUE(g.gamePoseRequired);
  EXPECT_EQ(g.lockedCell, cellA_);
  EXPECT_EQ(g.lockedPosition, (RE::NiPoint3{100, 200, 300}));
  EXPECT_EQ(g.lockedRotation, (RE::NiPoint3{0.1f, 0.2f, 0.3f}));
  ASSERT_NE(g.loadedData, nullptr);
  const Animation::LoadedData& d = *g.loadedData;
  ASSERT_EQ(g.nodes.size(), 7u);
  for (size_t j = 0; j + 1 < kJoints.size(); ++j) EXPECT_EQ(g.nodes[j], &Node(kJoints[j])->local) << kJoints[j];
  EXPECT_EQ(g.nodes[6], &d.scratchTransform);
  EXPECT_FALSE(d.controlledJoints.test(5));  // Camera
  EXPECT_EQ(d.controlledJoints.count(), 6u);
  EXPECT_EQ(d.pool.soaCount, 2u);
  EXPECT_EQ(d.gamePose.index, 0);
  EXPECT_EQ(d.blendFrom.index, 2);
  EXPECT_EQ(d.blendOutput.index, 4);
  EXPECT_GE(d.pool.storage.capacity(), 8u);  // room for the generator's buffer too
  ASSERT_EQ(d.localMatrices.size(), 7u);
  ExpectMatrixNear(d.localMatrices[3], Rig::Float4x4::Identity(), 0.f);
  EXPECT_EQ(d.eyes, nullptr);  // only the human skeleton gets eye redirection

  // Without 3D there is nothing to bind; the lock is still captured.
  const auto unloaded = Spawn(0x9001, false);
  const auto g2 = Graph::Create(unloaded.get());
  EXPECT_EQ(g2->flags, Graph::NoActor3D | Graph::ControlsPosition);
  EXPECT_EQ(g2->loadedData, nullptr);
  EXPECT_EQ(g2->lockedCell, cellA_);
  EXPECT_EQ(Graph::Create(nullptr), nullptr);
}

TEST_F(GraphTest, ReadsTheGamePoseAsToAffineDoes) {
  CreateGraph();
  test::SplitMix64 random(77);
  const auto randomAffine = [&random](Rig::Float3 scale) {
    const Rig::Quaternion q = Rig::Normalize(Rig::Quaternion{random.Uniform(-1, 1), random.Uniform(-1, 1),
                                                             random.Uniform(-1, 1), random.Uniform(-1, 1)});
    return Rig::Float4x4::FromAffine({random.Uniform(-5, 5), random.Uniform(-5, 5), random.Uniform(-5, 5)}, q, scale);
  };
  for (int round = 0; round < 50; ++round) {
    // Random rotations with uneven, mirrored, one-axis-zero and two-axes-zero scales. The node's own
    // uniform scale (column 3's w) is not part of the matrix read and must be ignored.
    const Rig::Float4x4 matrices[6] = {
        randomAffine({random.Uniform(0.1f, 3), random.Uniform(0.1f, 3), random.Uniform(0.1f, 3)}),
        randomAffine({1.5f, -0.5f, 2.f}),
        randomAffine({0.f, 1.f, 2.f}),
        randomAffine({0.f, 0.f, 2.f}),
        randomAffine({-1.f, -1.f, -1.f}),
        randomAffine({random.Uniform(0.1f, 3), 1.f, random.Uniform(0.1f, 3)}),
    };
    for (size_t j = 0; j < 6; ++j) {
      Node(kJoints[j])->local = RE::NiTransform::FromMatrix(matrices[j]);
      Node(kJoints[j])->local.scale = 3.f;
    }
    graph_->ReadGamePose();
    const std::span<Rig::SoaTransform> pose = graph_->loadedData->gamePose.Span();
    for (size_t j = 0; j < 7; ++j) {
      SCOPED_TRACE(kJoints[j]);
      Trs expected{{0, 0, 0}, Rig::Quaternion::Identity(), {0, 0, 0}};  // missing joint / undecomposable
      if (j < 6 && !Rig::ToAffine(matrices[j], &expected.t, &expected.q, &expected.s)) {
        expected = {Rig::Column3(matrices[j], 3), Rig::Quaternion::Identity(), {0, 0, 0}};
      }
      const Rig::SoaTransform& group = pose[j / 4];
      const int lane = static_cast<int>(j % 4);
      const Rig::Float3 t = Rig::GetLane(group.translation, lane), s = Rig::GetLane(group.scale, lane);
      EXPECT_NEAR(t.x, expected.t.x, 1e-5f);
      EXPECT_NEAR(t.y, expected.t.y, 1e-5f);
      EXPECT_NEAR(t.z, expected.t.z, 1e-5f);
      EXPECT_NEAR(s.x, expected.s.x, 1e-5f);
      EXPECT_NEAR(s.y, expected.s.y, 1e-5f);
      EXPECT_NEAR(s.z, expected.s.z, 1e-5f);
      const Rig::Quaternion q = Rig::GetLane(group.rotation, lane);
      const float sign = Rig::Dot(q, expected.q) < 0.f ? -1.f : 1.f;  // q and -q are one rotation
      EXPECT_NEAR(q.x, sign * expected.q.x, 1e-5f);
      EXPECT_NEAR(q.y, sign * expected.q.y, 1e-5f);
      EXPECT_NEAR(q.z, sign * expected.q.z, 1e-5f);
      EXPECT_NEAR(q.w, sign * expected.q.w, 1e-5f);
    }
    // The unused lane of the last group is the identity.
    EXPECT_EQ(Rig::GetLane(pose[1].rotation, 3), Rig::Quaternion::Identity());
    EXPECT_EQ(Rig::GetLane(pose[1].scale, 3), (Rig::Float3{1, 1, 1}));
  }
}

TEST_F(GraphTest, WritesTheClipIntoTheControlledNodesOnly) {
  CreateGraph();
  graph_->StartTransition(Generator(walk_, "walk.glb"), 0.f);
  const Rig::Float4x4 camera = NodeMatrix("Camera");
  float seconds = 0.f;
  for (float dt : {0.3f, 0.5f, 0.7f, 0.9f}) {  // the last step wraps past the clip's end
    Node("Root")->ClearTransformUpdateMark();
    Frame(dt);
    seconds = std::fmod(seconds + dt, 2.f);
    SCOPED_TRACE(seconds);
    EXPECT_TRUE(graph_->HasFlag(Graph::PoseWritten));
    EXPECT_TRUE(Node("Root")->IsMarkedForTransformUpdate());
    for (size_t j = 0; j < 5; ++j)
      ExpectMatrixNear(NodeMatrix(kJoints[j]), Compose(SampleRaw(walk_.tracks[j], seconds)), 2e-4f);
    ExpectMatrixNear(NodeMatrix("Camera"), camera, 0.f);  // not controlled: the game's
    float scratch[16];
    std::memcpy(scratch, &graph_->loadedData->scratchTransform, sizeof(scratch));
    EXPECT_TRUE(std::all_of(scratch, scratch + 16, [](float v) { return v == 0.f; }));
  }
  EXPECT_FALSE(graph_->gamePoseRequired);  // a clip needs no game pose once the blend is over

  // A frame the game does not pose: time goes on, the last pose is written again.
  const Rig::Float4x4 written = NodeMatrix("Head");
  Node("Head")->local = Node("Head")->restLocal;
  Frame(0.4f, false);
  ExpectMatrixNear(NodeMatrix("Head"), written, 0.f);
  Frame(0.f);
  ExpectMatrixNear(NodeMatrix("Head"), Compose(SampleRaw(walk_.tracks[3], seconds + 0.4f)), 2e-4f);
}

TEST_F(GraphTest, NeverCopiesANonFiniteMatrixIntoANode) {
  CreateGraph();
  Rig::RawAnimation broken = walk_;
  broken.tracks[2].translations[1].value.y = std::numeric_limits<float>::quiet_NaN();
  graph_->StartTransition(Generator(broken, "broken.glb"), 0.f);
  Frame(0.5f);
  ExpectMatrixNear(NodeMatrix("Spine"), Compose(GamePose(2)), 0.f);  // left as the game had it
  ExpectMatrixNear(NodeMatrix("Head"), Compose(SampleRaw(walk_.tracks[3], 0.5f)), 2e-4f);
}

TEST_F(GraphTest, ZeroLengthAndNonFiniteTransitionsEndInTheFirstFrame) {
  for (float duration : {0.f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(duration);
    CreateGraph();
    graph_->StartTransition(Generator(walk_, "walk.glb"), duration);
    EXPECT_EQ(graph_->loadedData->transitionDuration, 0.f);
    EXPECT_TRUE(graph_->HasFlag(Graph::InTransition));
    Frame(0.5f);
    EXPECT_FALSE(graph_->HasFlag(Graph::InTransition));
    EXPECT_FLOAT_EQ(graph_->loadedData->transitionDuration, 0.01f);
    EXPECT_FLOAT_EQ(graph_->loadedData->transitionElapsed, 0.01f);
    EXPECT_FLOAT_EQ(graph_->loadedData->blendLayers[0].weight, 1.f);
    ExpectMatrixNear(NodeMatrix("Head"), Compose(SampleRaw(walk_.tracks[3], 0.5f)), 2e-4f);
    graph_.reset();
  }
  // Stopping with nothing playing or blending changes nothing.
  CreateGraph();
  graph_->StartTransition(nullptr, 1.f);
  EXPECT_FALSE(graph_->HasFlag(Graph::InTransition));
  EXPECT_TRUE(graph_->IsIdle());
}

// How a transition mixes its three sources, by the blend factor m of the frame.
enum class Fade { GameToClip, ClipToGame, SnapshotToGame, SnapshotToClip };

TEST_F(GraphTest, TransitionsBlendAsTheirTypeSays) {
  struct Step {
    float dt;
    float m;  // ease(elapsed / duration), worked out by hand
  };
  struct Case {
    const char* name;
    const char* before;  // "idle", "playing" (walk, steady) or "fading in" (walk, a quarter into 1 s)
    bool next;           // run arrives (else: stop)
    int outgoing, incoming;
    bool gamePoseAtStart;
    Fade fade;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"1: from the game", "idle", true, -1, 0, true, Fade::GameToClip,
       {{0.25f, 0.0625f}, {0.5f, 0.9375f}, {0.25f, 1.f}}},
      {"2: back to the game", "playing", false, 0, -1, true, Fade::ClipToGame, {{0.5f, 0.5f}, {0.5f, 1.f}}},
      {"3: a blend cut back to the game", "fading in", false, 1, -1, true, Fade::SnapshotToGame,
       {{0.5f, 0.5f}, {0.5f, 1.f}}},
      {"4: to another clip", "playing", true, 1, 0, false, Fade::SnapshotToClip, {{0.25f, 0.0625f}, {0.75f, 1.f}}},
      {"4: a blend cut to another clip", "fading in", true, 1, 0, false, Fade::SnapshotToClip,
       {{0.25f, 0.0625f}, {0.75f, 1.f}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreateGraph();
    const std::string before = c.before;
    if (before == "playing") {
      graph_->StartTransition(Generator(walk_, "walk.glb"), 0.f);
      Frame(0.3f);
    } else if (before == "fading in") {
      graph_->StartTransition(Generator(walk_, "walk.glb"), 1.f);
      Frame(0.25f);
    }
    // What is on screen now is what a cut blend fades out of.
    std::vector<Trs> snapshot;
    for (size_t j = 0; j < 5; ++j) snapshot.push_back(Decompose(NodeMatrix(kJoints[j])));

    graph_->StartTransition(c.next ? Generator(run_, "run.glb") : nullptr, 1.f);
    const Animation::LoadedData& d = *graph_->loadedData;
    EXPECT_TRUE(graph_->HasFlag(Graph::InTransition));
    EXPECT_EQ(d.outgoingLayer, c.outgoing);
    EXPECT_EQ(d.incomingLayer, c.incoming);
    EXPECT_EQ(graph_->gamePoseRequired, c.gamePoseAtStart);
    const bool cut = c.fade == Fade::SnapshotToGame || c.fade == Fade::SnapshotToClip;
    if (cut) {
      EXPECT_EQ(d.blendLayers[0].weight, 0.f);
      EXPECT_EQ(d.blendLayers[1].weight, 1.f);
    }
    const bool toClip = c.fade == Fade::SnapshotToClip;
    ASSERT_EQ(d.events.size(), toClip ? 1u : 0u);
    if (toClip) {
      EXPECT_EQ(d.events[0].first, "AnimObjUnequip");
      EXPECT_TRUE(d.events[0].second.empty());
      EXPECT_FALSE(d.onTransitionEnd);
    }

    const Rig::RawAnimation& clip = c.next ? run_ : walk_;
    const float clipSeconds = c.next ? 1.f : 2.f;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.dt);
      Frame(step.dt);
      EXPECT_TRUE(d.events.empty());  // dropped at the end of each frame
      const float m = step.m;
      float wClip = 0, wSnap = 0, wGame = 0;
      switch (c.fade) {
        case Fade::GameToClip: wClip = m, wGame = 1 - m; break;
        case Fade::ClipToGame: wClip = 1 - m, wGame = m; break;
        case Fade::SnapshotToGame: wSnap = 1 - m, wGame = m; break;
        case Fade::SnapshotToClip: wClip = m, wSnap = 1 - m; break;
      }
      const float seconds = graph_->generator ? graph_->generator->localTime * clipSeconds : 0.f;
      for (size_t j = 0; j < 5; ++j) {
        std::vector<std::pair<float, Trs>> parts;
        if (wClip > 0) parts.emplace_back(wClip, SampleRaw(clip.tracks[j], seconds));
        if (wSnap > 0) parts.emplace_back(wSnap, snapshot[j]);
        if (wGame > 0) parts.emplace_back(wGame, GamePose(j));
        ExpectMatrixNear(NodeMatrix(kJoints[j]), Compose(Mix(parts)), 5e-4f);
      }
    }
    EXPECT_FALSE(graph_->HasFlag(Graph::InTransition));
    if (c.next) {
      EXPECT_TRUE(graph_->HasFlag(Graph::HasGenerator));
      EXPECT_FALSE(graph_->gamePoseRequired);
    } else {
      EXPECT_EQ(graph_->generator, nullptr);
      EXPECT_TRUE(graph_->IsIdle());
    }
    graph_.reset();
  }
}

// A blend to another clip that ends in frames the game does not pose leaves its layer weights
// behind (here 0.744 / 0.256): a later blend from or to the game must not fade toward that
// snapshot.
TEST_F(GraphTest, BlendsFromAndToTheGameIgnoreWeightsAnEarlierBlendLeft) {
  struct Case {
    const char* name;
    bool fromGame;  // type 1 (walk arrives on an idle graph), else type 2 (run stops)
  };
  for (const Case c : {Case{"2: back to the game", false}, Case{"1: from the game", true}}) {
    SCOPED_TRACE(c.name);
    CreateGraph();
    graph_->StartTransition(Generator(walk_, "walk.glb"), 0.f);
    Frame(0.3f);
    graph_->StartTransition(Generator(run_, "run.glb"), 1.f);
    Frame(0.6f);
    Frame(0.6f, false);  // the blend ends unposed
    ASSERT_FALSE(graph_->HasFlag(Graph::InTransition));
    ASSERT_GT(graph_->loadedData->blendLayers[1].weight, 0.2f);
    if (c.fromGame) {
      graph_->StartTransition(nullptr, 0.5f);
      Frame(1.f, false);
      ASSERT_EQ(graph_->generator, nullptr);
      graph_->StartTransition(Generator(walk_, "walk.glb"), 1.f);
    } else {
      graph_->StartTransition(nullptr, 1.f);
    }
    Frame(0.5f);  // m = 0.5
    const Rig::RawAnimation& clip = c.fromGame ? walk_ : run_;
    const float seconds = graph_->generator->localTime * (c.fromGame ? 2.f : 1.f);
    for (size_t j = 0; j < 5; ++j)
      ExpectMatrixNear(NodeMatrix(kJoints[j]),
                       Compose(Mix({{0.5f, SampleRaw(clip.tracks[j], seconds)}, {0.5f, GamePose(j)}})), 5e-4f);
    graph_.reset();
  }
}

// The game does not pose an actor whose clip needs no game pose. When the sequence ends inside an
// update, that frame's nodes hold the graph's own last write: the blend back to the game takes
// its first step in the next frame, against the pose the game computed for it.
TEST_F(GraphTest, TheBlendOutAfterASequenceStartsFromAPoseTheGameComputed) {
  CreateGraph();
  {
    std::lock_guard lock(graph_->mutex);
    ASSERT_TRUE(Animation::Sequencer::Install(*graph_, {{Id("walk.glb"), 0, 0.f}}));
  }
  ASSERT_TRUE(test::TasksUntil([this] { return graph_->HasFlag(Graph::HasGenerator); }));
  Frame(0.25f);
  ASSERT_FALSE(graph_->gamePoseRequired);
  int frames = 0;
  while (graph_->sequencer && frames++ < 20) Frame(0.25f);
  ASSERT_EQ(graph_->sequencer, nullptr);
  // The frame the sequence ended shows the clip's last frame alone.
  const float last = Animation::Sequencer::kLastFrameRatio * 2.f;
  for (size_t j = 0; j < 5; ++j)
    ExpectMatrixNear(NodeMatrix(kJoints[j]), Compose(SampleRaw(walk_.tracks[j], last)), 5e-4f);
  ASSERT_TRUE(graph_->gamePoseRequired);
  Frame(0.25f);  // m = ease(0.25) = 0.0625, the game pose written by this frame's game update
  for (size_t j = 0; j < 5; ++j)
    ExpectMatrixNear(NodeMatrix(kJoints[j]),
                     Compose(Mix({{0.9375f, SampleRaw(walk_.tracks[j], last)}, {0.0625f, GamePose(j)}})), 5e-4f);
}

// While the body blends back to the game the clip plays on, face included: each face weight of
// the fade-out is lerp(the clip's weight of this frame, the game's weight, ease).
TEST_F(GraphTest, TheFaceFadesOutFromTheClipsLiveWeights) {
  CreateGraph();
  Animation::Face::FaceAnimationRegistry& registry = Animation::Face::FaceAnimationRegistry::GetSingleton();
  RE::BSFaceGenAnimationData* face = RE::GetFaceAnimationData(actor_->Get3D().get());
  ASSERT_NE(face, nullptr);
  const auto clip = WalkWithFace([](size_t channel) {
    const float scale = 0.5f + 0.005f * static_cast<float>(channel);
    return std::vector<Rig::RawFloatTrack::Keyframe>{{Rig::TrackInterpolation::Linear, 0.f, 0.f},
                                      {Rig::TrackInterpolation::Linear, 1.f, scale}};
  });
  graph_->StartTransition(clip->CreateGenerator(), 0.f);
  Frame(0.1f);
  registry.OnFaceUpdate(*face, 0.1f);
  Frame(0.4f);
  registry.OnFaceUpdate(*face, 0.4f);

  graph_->StartTransition(nullptr, 1.f);
  std::array<float, RE::BSFaceGenAnimationData::kMorphCount> atFadeStart{}, live{};
  clip->SampleFaceAnimation(graph_->generator->localTime, atFadeStart);
  float elapsed = 0.f;
  for (const float dt : {0.25f, 0.3f}) {
    SCOPED_TRACE(dt);
    Frame(dt);
    ASSERT_NE(graph_->generator, nullptr);
    clip->SampleFaceAnimation(graph_->generator->localTime, live);
    ASSERT_NE(live[50], atFadeStart[50]);  // the clip's face moved on since the fade began
    // The game's own face update of this frame, then the stub's.
    RE::BSFaceGenAnimationData::Weights game{};
    for (size_t i = 0; i < game.size(); ++i) game[i] = 0.9f - 0.004f * static_cast<float>(i);
    face->weights = {game, game};
    registry.OnFaceUpdate(*face, dt);
    elapsed += dt;
    const float c = Animation::Ease(elapsed / 1.f);
    for (size_t i = 0; i < game.size(); ++i) ASSERT_EQ(face->weights[0][i], std::lerp(live[i], game[i], c)) << i;
  }
}

// The 3D changes while the body blends back to the game: the face goes on fading out on the new
// face, and once the blend is over nothing holds it.
TEST_F(GraphTest, A3DChangeDuringTheBlendBackKeepsTheFaceFadingOut) {
  CreateGraph();
  Animation::Face::FaceAnimationRegistry& registry = Animation::Face::FaceAnimationRegistry::GetSingleton();
  const auto clip = WalkWithFace(
      [](size_t) { return std::vector<Rig::RawFloatTrack::Keyframe>{{Rig::TrackInterpolation::Linear, 0.f, 0.25f}}; });
  graph_->StartTransition(clip->CreateGenerator(), 0.f);
  Frame(0.1f);
  graph_->StartTransition(nullptr, 1.f);
  Frame(0.25f);
  const RE::NiPointer<RE::NiAVObject> other = MakeModel();
  RE::BSFaceGenAnimationData* otherFace = RE::GetFaceAnimationData(other.get());
  ASSERT_NE(otherFace, nullptr);
  graph_->OnSet3D(other.get());
  Frame(0.25f);
  const Animation::Face::GraphStubPtr stub = registry.FindStub(otherFace);
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(stub->Lock()->state, Animation::Face::GraphStub::kFadingOut);
  for (int i = 0; i < 4; ++i) {
    Frame(0.25f);
    registry.OnFaceUpdate(*otherFace, 0.25f);
  }
  EXPECT_EQ(graph_->generator, nullptr);
  EXPECT_EQ(graph_->loadedData->faceStub, nullptr);
  EXPECT_EQ(registry.FindStub(otherFace), nullptr);
  graph_.reset();
}

TEST_F(GraphTest, ABlendStartedDuringAnotherStartsFromThePoseOnScreen) {
  CreateGraph();
  graph_->StartTransition(Generator(walk_, "walk.glb"), 1.f);
  Frame(0.5f);
  std::vector<Rig::Float4x4> onScreen;
  for (size_t j = 0; j < 5; ++j) onScreen.push_back(NodeMatrix(kJoints[j]));
  graph_->StartTransition(Generator(run_, "run.glb"), 1.f);
  Frame(0.f);  // m = 0: the snapshot alone, neither generator nor the game
  for (size_t j = 0; j < 5; ++j) ExpectMatrixNear(NodeMatrix(kJoints[j]), onScreen[j], 2e-5f);

  // Before anything was written, the snapshot is the game's pose.
  CreateGraph();
  graph_->StartTransition(Generator(walk_, "walk.glb"), 1.f);
  graph_->StartTransition(Generator(run_, "run.glb"), 1.f);
  Frame(0.f);
  for (size_t j = 0; j < 5; ++j) ExpectMatrixNear(NodeMatrix(kJoints[j]), Compose(GamePose(j)), 2e-5f);
}

// A frame the game does not pose writes the pose on screen again, also once the generator that
// made it has been replaced (its output buffer then belongs to nobody) and the nodes were
// overwritten in between.
TEST_F(GraphTest, AFrameWithoutPoseWritesThePoseOnScreenAgainAcrossAGeneratorChange) {
  CreateGraph();
  graph_->StartTransition(Generator(walk_, "walk.glb"), 0.f);
  Frame(0.5f);
  Frame(0.25f);  // past the blend: the clip's own output is on screen
  ASSERT_FALSE(graph_->HasFlag(Graph::InTransition));
  std::vector<Rig::Float4x4> onScreen;
  for (size_t j = 0; j < 5; ++j) onScreen.push_back(NodeMatrix(kJoints[j]));
  const auto overwriteNodes = [this] {
    for (size_t j = 0; j < 5; ++j) Node(kJoints[j])->local = RE::NiTransform::Identity();
  };
  overwriteNodes();
  Frame(0.1f, false);
  for (size_t j = 0; j < 5; ++j) ExpectMatrixNear(NodeMatrix(kJoints[j]), onScreen[j], 0.f);

  graph_->StartTransition(Generator(run_, "run.glb"), 1.f);  // the walk's generator is destroyed
  overwriteNodes();
  Frame(0.1f, false);
  for (size_t j = 0; j < 5; ++j) ExpectMatrixNear(NodeMatrix(kJoints[j]), onScreen[j], 0.f);
}

// A generator of another plug-in at its most awkward: each pose in a buffer just acquired (the
// pool grows, moving every buffer, while the graph keeps the pose last written), the one before
// given back, and every third frame no pose at all.
class ShiftingGenerator final : public Animation::Generator {
 public:
  explicit ShiftingGenerator(std::uint64_t seed) : random_(seed) {}
  std::span<Rig::SoaTransform> Generate(Animation::PoseBufferPool& pool, Animation::IAnimEventHandler*) override {
    returnedPose = ++calls_ % 3 != 0;
    if (!returnedPose) return {};
    Animation::PoseBufferHandle next = pool.Acquire();
    if (held_.size() < 6) {
      held_.push_back(pool.Acquire());
    } else {
      held_.clear();
    }
    current_ = std::move(next);
    const std::span<Rig::SoaTransform> pose = current_.Span();
    std::uniform_real_distribution<float> unit(-1.f, 1.f);
    for (size_t j = 0; j < 4 * pose.size(); ++j) {
      Trs& x = returned[j];
      x.t = {unit(random_), unit(random_), unit(random_)};
      x.q = Rig::Normalize(Rig::Quaternion{unit(random_), unit(random_), unit(random_), 1.5f});
      x.s = {1.f + 0.2f * unit(random_), 1.f, 1.f};
    }
    for (size_t g = 0; g < pose.size(); ++g) {
      const Trs* x = &returned[4 * g];
      const auto lanes = [x](auto field) {
        return Rig::simd::Load(field(x[0]), field(x[1]), field(x[2]), field(x[3]));
      };
      pose[g].translation = {lanes([](const Trs& v) { return v.t.x; }), lanes([](const Trs& v) { return v.t.y; }),
                             lanes([](const Trs& v) { return v.t.z; })};
      pose[g].rotation = {lanes([](const Trs& v) { return v.q.x; }), lanes([](const Trs& v) { return v.q.y; }),
                          lanes([](const Trs& v) { return v.q.z; }), lanes([](const Trs& v) { return v.q.w; })};
      pose[g].scale = {lanes([](const Trs& v) { return v.s.x; }), lanes([](const Trs& v) { return v.s.y; }),
                       lanes([](const Trs& v) { return v.s.z; })};
    }
    return pose;
  }
  void OnGraphSetup(const Animation::GraphSetupInfo&) override {}

  bool returnedPose = false;
  Trs returned[8];  // per joint, the pose last returned

 private:
  std::mt19937_64 random_;
  int calls_ = 0;
  Animation::PoseBufferHandle current_;
  std::vector<Animation::PoseBufferHandle> held_;
};

// Random lives of the graph (clips and a shifting generator replaced at once or blended, blends
// back to the game, frames the game does not pose, the 3D lost and found) against the graph's own
// last write: a frame without pose, or a generator's frame without pose, writes it again; a blend
// starts from it; a generator's pose is what it returned.
TEST_F(GraphTest, TheLastPoseWrittenSurvivesEveryChangeOfGeneratorBuffersAnd3D) {
  CreateGraph();
  std::mt19937_64 random(7);
  ShiftingGenerator* shifting = nullptr;
  std::vector<Rig::Float4x4> lastWrite;  // empty until the graph writes on this 3D
  const auto onScreen = [this] {
    std::vector<Rig::Float4x4> m;
    for (size_t j = 0; j < 5; ++j) m.push_back(NodeMatrix(kJoints[j]));
    return m;
  };
  // A frame writes only when the graph has a generator as it starts; the game poses the others.
  const auto frame = [&](float dt, bool updatePose) {
    const bool writes = graph_->generator != nullptr;
    Frame(dt, updatePose);
    if (writes) lastWrite = onScreen();
    return writes;
  };
  for (int step = 0; step < 600; ++step) {
    const unsigned action = static_cast<unsigned>(random() % 9);
    SCOPED_TRACE(::testing::Message() << "step " << step << ", action " << action);
    switch (action) {
      case 0:
      case 1: {
        const std::vector<Rig::Float4x4> expected = lastWrite;
        if (frame(0.05f, false) && !expected.empty())
          for (size_t j = 0; j < 5; ++j) ExpectMatrixNear(NodeMatrix(kJoints[j]), expected[j], 0.f);
        break;
      }
      case 2:
      case 3:
      case 4: {
        const std::vector<Rig::Float4x4> previous = lastWrite;
        frame(0.05f, true);
        const ShiftingGenerator* g = graph_->generator.get() == shifting ? shifting : nullptr;
        if (g == nullptr || graph_->HasFlag(Graph::InTransition)) break;
        for (size_t j = 0; j < 5; ++j)
          if (g->returnedPose)
            ExpectMatrixNear(NodeMatrix(kJoints[j]), Compose(g->returned[j]), 2e-5f);
          else if (!previous.empty())
            ExpectMatrixNear(NodeMatrix(kJoints[j]), previous[j], 0.f);
        break;
      }
      case 5: {
        const bool snapshot = graph_->generator != nullptr;
        graph_->StartTransition(Generator(random() % 2 ? walk_ : run_, "clip.glb"), 0.5f);
        shifting = nullptr;
        const std::vector<Rig::Float4x4> previous = lastWrite;
        frame(0.f, true);  // m = 0: the snapshot alone
        if (snapshot && !previous.empty())
          for (size_t j = 0; j < 5; ++j) ExpectMatrixNear(NodeMatrix(kJoints[j]), previous[j], 2e-5f);
        break;
      }
      case 6: {
        auto next = std::make_unique<ShiftingGenerator>(random());
        shifting = next.get();
        graph_->StartTransition(std::move(next), random() % 2 ? 0.f : 0.2f);
        break;
      }
      case 7: graph_->StartTransition(nullptr, random() % 2 ? 0.f : 0.2f); break;
      default: {
        const RE::NiPointer<RE::NiAVObject> root = actor_->Get3D();
        graph_->OnSet3D(nullptr);
        graph_->OnSet3D(root.get());
        lastWrite.clear();
        shifting = nullptr;
        break;
      }
    }
    if (::testing::Test::HasFailure()) break;
  }
}

TEST_F(GraphTest, AnimationStartedWithout3DPlaysWithAShortBlendWhenItArrives) {
  actor_ = Spawn(0x9100, false);
  graph_ = Graph::Create(actor_.get());
  graph_->LoadAndStart(Id("walk.glb"), 3.f);
  ASSERT_NE(graph_->savedAnimation, nullptr);
  EXPECT_EQ(*graph_->savedAnimation, Id("walk.glb"));
  EXPECT_TRUE(graph_->IsIdle());  // nothing requested yet

  const auto attach3D = [this] {
    ASSERT_TRUE(world_->Load3D(actor_.get()));
    graph_->OnSet3D(actor_->Get3D().get());  // what the 3D hook does
  };
  attach3D();
  EXPECT_EQ(graph_->savedAnimation, nullptr);
  EXPECT_TRUE(graph_->HasFlag(Graph::LoadPending));
  ASSERT_TRUE(test::TasksUntil([this] { return graph_->HasFlag(Graph::HasGenerator); }));
  EXPECT_FALSE(graph_->HasFlag(Graph::LoadPending));
  EXPECT_FLOAT_EQ(graph_->loadedData->transitionDuration, 0.2f);
  EXPECT_EQ(graph_->generator->GetSourceFile(), Id("walk.glb").file);
  Frame(0.1f);
  Frame(0.6f);
  EXPECT_TRUE(graph_->HasFlag(Graph::PoseWritten));

  // Losing the 3D keeps what played (not where): it restarts from the beginning when the 3D is back.
  world_->Set3D(actor_.get(), nullptr);
  graph_->OnSet3D(nullptr);
  EXPECT_EQ(graph_->flags, Graph::NoActor3D | Graph::ControlsPosition);
  EXPECT_EQ(graph_->loadedData, nullptr);
  EXPECT_EQ(graph_->generator, nullptr);
  ASSERT_NE(graph_->savedAnimation, nullptr);
  EXPECT_EQ(*graph_->savedAnimation, Id("walk.glb"));
  attach3D();
  ASSERT_TRUE(test::TasksUntil([this] { return graph_->HasFlag(Graph::HasGenerator); }));
  EXPECT_EQ(graph_->generator->localTime, 0.f);
  EXPECT_FLOAT_EQ(graph_->loadedData->transitionDuration, 0.2f);
  Frame(0.1f);  // half the blend: m = 0.5 of the clip at 0.1 s over the game's pose
  ExpectMatrixNear(NodeMatrix("Head"),
                   Compose(Mix({{0.5f, SampleRaw(walk_.tracks[3], 0.1f)}, {0.5f, GamePose(3)}})), 5e-4f);
}

TEST_F(GraphTest, AnAnimationNamedInItsFileComesBackByItsNameWhenThe3DReturns) {
  CreateGraph();
  const FileID second(Id("walk.glb").file, "Second");
  graph_->LoadAndStart(second, 0.f);
  ASSERT_TRUE(test::TasksUntil([this] { return graph_->HasFlag(Graph::HasGenerator); }));
  Frame(0.1f);
  world_->Set3D(actor_.get(), nullptr);
  graph_->OnSet3D(nullptr);
  ASSERT_NE(graph_->savedAnimation, nullptr);
  EXPECT_EQ(*graph_->savedAnimation, second);
  // Asked for again by its name, not as the file's first animation.
  ASSERT_TRUE(world_->Load3D(actor_.get()));
  graph_->OnSet3D(actor_->Get3D().get());
  ASSERT_TRUE(graph_->HasFlag(Graph::LoadPending));
  EXPECT_EQ(graph_->loadedData->pendingAnimation, second);
  ASSERT_TRUE(test::TasksUntil([this] { return graph_->HasFlag(Graph::HasGenerator); }));
  EXPECT_EQ(graph_->generator->GetSourceAnimation(), "second");
}

TEST_F(GraphTest, OnlyTheLatestRequestStartsAndTheOlderOneIsWithdrawn) {
  CreateGraph();
  // Keep the file manager's worker busy, so that both requests below wait in its queue.
  auto bystander = std::make_shared<Bystander>();
  Animation::FileManager::GetSingleton().RequestAnimation(Id("gate.glb"), kRace, bystander);
  clips_->WaitUntilGateEntered();
  graph_->LoadAndStart(Id("walk.glb"), 0.5f);
  graph_->LoadAndStart(Id("run.glb"), 0.25f);
  EXPECT_EQ(graph_->loadedData->pendingAnimation, Id("run.glb"));
  clips_->OpenGate();
  ASSERT_TRUE(test::TasksUntil([this] { return graph_->HasFlag(Graph::HasGenerator); }));
  EXPECT_EQ(graph_->generator->GetSourceFile(), Id("run.glb").file);
  EXPECT_FLOAT_EQ(graph_->loadedData->transitionDuration, 0.25f);
  EXPECT_FALSE(graph_->HasFlag(Graph::LoadPending));
  EXPECT_EQ(clips_->Calls(), (std::vector<std::string>{Id("gate.glb").file, Id("run.glb").file}));

  // A file that fails to load only clears the flag: the clip plays on.
  graph_->LoadAndStart(Id("missing.glb"), 0.f);
  EXPECT_TRUE(graph_->HasFlag(Graph::LoadPending));
  ASSERT_TRUE(test::TasksUntil([this] { return !graph_->HasFlag(Graph::LoadPending); }));
  EXPECT_EQ(graph_->generator->GetSourceFile(), Id("run.glb").file);
  EXPECT_TRUE(graph_->HasFlag(Graph::InTransition));  // the run's blend, untouched
}

TEST_F(GraphTest, PositionLockFollowsFreezesAndIsRecapturedInAnotherCell) {
  CreateGraph();
  graph_->StartTransition(Generator(walk_, "walk.glb"), 0.f);
  Frame(0.1f);
  EXPECT_EQ(actor_->GetPosition(), (RE::NiPoint3{100, 200, 300}));

  // Not controlling the position: the lock follows the actor, who goes where it is moved.
  graph_->SetFlag(Graph::ControlsPosition, false);
  actor_->SetPosition({1, 2, 3});
  actor_->SetAngle({0.5f, 0.6f, 0.7f});
  Frame(0.1f);
  EXPECT_EQ(actor_->GetPosition(), (RE::NiPoint3{1, 2, 3}));
  EXPECT_EQ(graph_->lockedPosition, (RE::NiPoint3{1, 2, 3}));
  EXPECT_EQ(graph_->lockedRotation, (RE::NiPoint3{0.5f, 0.6f, 0.7f}));

  // Controlling it: held where it stood, heading included.
  graph_->SetFlag(Graph::ControlsPosition);
  actor_->SetPosition({9, 9, 9});
  actor_->SetAngle({0.f, 0.f, 2.f});
  Frame(0.1f);
  EXPECT_EQ(actor_->GetPosition(), (RE::NiPoint3{1, 2, 3}));
  EXPECT_EQ(actor_->GetAngle(), (RE::NiPoint3{0.f, 0.f, 0.7f}));
  EXPECT_EQ(actor_->GetCharController()->GetPosition(), (RE::NiPoint3{1, 2, 3}));

  // Moved to another cell: the new place becomes the lock, nothing is pulled back.
  world_->MoveToCell(actor_.get(), cellB_);
  actor_->SetPosition({-4, -5, -6});
  Frame(0.1f);
  EXPECT_EQ(graph_->lockedCell, cellB_);
  EXPECT_EQ(actor_->GetPosition(), (RE::NiPoint3{-4, -5, -6}));
  EXPECT_EQ(graph_->lockedPosition, (RE::NiPoint3{-4, -5, -6}));

  // A frame the game does not pose places the character controller from the main thread.
  Host::RunMainThreadTasks();
  const size_t pending = Host::PendingMainThreadTasks();
  Frame(0.1f, false);
  EXPECT_EQ(Host::PendingMainThreadTasks(), pending + 1);
  actor_->GetCharController()->SetPosition({7, 7, 7});  // the physics moved it meanwhile
  Host::RunMainThreadTasks();
  EXPECT_EQ(actor_->GetCharController()->GetPosition(), (RE::NiPoint3{-4, -5, -6}));
}

TEST_F(GraphTest, ASingleJointSkeletonIsNeverWritten) {
  actor_ = Spawn(0x9200, true, kUnlistedRaceID);
  graph_ = Graph::Create(actor_.get());
  ASSERT_TRUE(Settings::IsDefaultSkeleton(graph_->skeleton));
  ASSERT_EQ(graph_->skeleton->NumJoints(), 1);
  Rig::RawAnimation raw;
  raw.duration = 1.f;
  raw.tracks.resize(1);
  raw.tracks[0].translations = {{0.f, {5, 5, 5}}, {1.f, {6, 6, 6}}};
  graph_->StartTransition(Generator(raw, "root.glb"), 0.f);
  Frame(0.5f);
  Frame(0.5f);
  EXPECT_TRUE(graph_->HasFlag(Graph::PoseWritten));
  ExpectMatrixNear(NodeMatrix("Root"), Compose(GamePose(0)), 0.f);
}

TEST_F(GraphTest, FaceStubFollowsTheGeneratorAndTheFaceIsForgottenWithTheGraph) {
  CreateGraph();
  Animation::Face::FaceAnimationRegistry& registry = Animation::Face::FaceAnimationRegistry::GetSingleton();
  const RE::BSFaceGenAnimationData* face = RE::GetFaceAnimationData(actor_->Get3D().get());
  ASSERT_NE(face, nullptr);

  // A clip with face animation: the stub is created, registered and filled by the generator.
  const auto clip = WalkWithFace(
      [](size_t) { return std::vector<Rig::RawFloatTrack::Keyframe>{{Rig::TrackInterpolation::Linear, 0.f, 0.25f}}; });
  graph_->StartTransition(clip->CreateGenerator(), 0.5f);
  Frame(0.1f);
  EXPECT_TRUE(registry.IsAnimatedFace(face));
  const Animation::Face::GraphStubPtr stub = graph_->loadedData->faceStub;
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(registry.FindStub(face), stub);
  EXPECT_EQ(stub->Lock()->state, Animation::Face::GraphStub::kFadingIn);
  EXPECT_EQ(stub->Lock()->morphWeights[7], 0.25f);

  // Stopping fades the face out; the generator, still blending out, goes on writing the clip's
  // weights, so the fade starts from the live face.
  graph_->StartTransition(nullptr, 0.5f);
  EXPECT_EQ(graph_->loadedData->faceStub, nullptr);
  EXPECT_EQ(stub->Lock()->state, Animation::Face::GraphStub::kFadingOut);
  stub->Lock()->morphWeights[7] = -1.f;
  Frame(0.1f);
  EXPECT_EQ(stub->Lock()->morphWeights[7], 0.25f);

  graph_.reset();
  EXPECT_FALSE(registry.IsAnimatedFace(face));
  EXPECT_EQ(registry.FindStub(face), nullptr);
}

TEST_F(GraphTest, RedirectsTheEyesOfTheHumanSkeletonWhileItHoldsThe3D) {
  // Eye redirection is for the skeleton named "HumanRace" in any letter case.
  RE::NiPointer<RE::NiAVObject> model = MakeModel();
  RE::NiAVObject* head = model->GetObjectByName("Head");
  for (const char* eye : {"L_Eye", "R_Eye", "Eye_Target"}) head->AsNode()->AttachChild(MakeNode(eye, 3));
  ASSERT_TRUE(world_->Models().Register("Meshes/GraphTestHuman.nif", model));
  ASSERT_NE(world_->AddRace(0x7400, "humanrace", "Meshes/GraphTestHuman.nif"), nullptr);
  static const bool registered = [] {
    const fs::path folder = fs::temp_directory_path() / ("vyr_graph_human_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    std::ofstream(folder / "humanrace.json") << R"({"nodes": ["Root", "Head", "L_Eye", "R_Eye", "Eye_Target"]})";
    Settings::LoadSkeletonsFrom(folder);
    fs::remove_all(folder);
    return true;
  }();
  ASSERT_TRUE(registered);
  actor_ = Spawn(0x9400, true, 0x7400);
  RE::NiAVObject* left = Node("L_Eye");
  RE::NiAVObject* right = Node("R_Eye");
  RE::NiAVObject* target = Node("Eye_Target");
  Game::EyeTrackingTable& table = world_->EyeTable();
  ASSERT_NE(table.Lock().Find(left, right), nullptr);  // the game's own entry

  graph_ = Graph::Create(actor_.get());
  ASSERT_NE(graph_->loadedData->eyes, nullptr);
  EXPECT_TRUE(graph_->HasFlag(Graph::EyeRedirectPending));
  graph_->Update(0.1f, true);  // nothing plays: the eyes are still redirected
  EXPECT_FALSE(graph_->HasFlag(Graph::EyeRedirectPending));
  EXPECT_EQ(table.Lock().Find(left, right), nullptr);
  EXPECT_NE(table.Lock().Find(target, target), nullptr);

  graph_.reset();  // restored when the graph goes
  EXPECT_NE(table.Lock().Find(left, right), nullptr);
  EXPECT_EQ(table.Lock().Find(target, target), nullptr);
}

TEST_F(GraphTest, SteadyFramesAndBlendsAllocateNothing) {
  CreateGraph();
  graph_->StartTransition(Generator(walk_, "walk.glb"), 0.f);
  Frame(1.f / 60);
  Frame(1.f / 60);
  {
    test::AllocationScope allocations;
    for (int i = 0; i < 200; ++i) Frame(1.f / 60);
    EXPECT_EQ(allocations.Count(), 0u);
  }
  graph_->StartTransition(Generator(run_, "run.glb"), 10.f);
  Frame(1.f / 60);
  {
    test::AllocationScope allocations;
    for (int i = 0; i < 200; ++i) Frame(1.f / 60);
    EXPECT_EQ(allocations.Count(), 0u);
  }
  EXPECT_TRUE(graph_->HasFlag(Graph::InTransition));
  // The graph's three and one generator's: the new clip took the buffer the old one gave back.
  EXPECT_EQ(graph_->loadedData->pool.BufferCount(), 4u);
}

TEST_F(GraphTest, PlaysARealClipOnItsOwnRig) {
  const char* root = std::getenv("VYR_TESTDATA");
  const fs::path file = fs::path(root ? root : "") / "gltf" / "Fox" / "Fox.glb";
  if (!root || !fs::exists(file)) GTEST_SKIP() << "VYR_TESTDATA is unset or lacks gltf/Fox/Fox.glb";

  // The file's own node tree is the race's skeleton model; every named node is a joint.
  const auto asset = Serialization::GLTFImport::LoadGltfAsset(file);
  ASSERT_NE(asset, nullptr);
  std::string error;
  ASSERT_TRUE(world_->Models().Register("Meshes/Fox.glb", Serialization::LoadSceneNodes(file, &error))) << error;
  ASSERT_NE(world_->AddRace(0x7300, "GraphTestFoxRace", "Meshes/Fox.glb"), nullptr);
  static const bool registered = [&asset] {
    const fs::path folder = fs::temp_directory_path() / ("vyr_graph_fox_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    std::string names;
    for (const auto& node : asset->asset.nodes)
      if (!node.name.empty()) names += (names.empty() ? "\"" : ",\"") + node.name + "\"";
    std::ofstream(folder / "GraphTestFoxRace.json") << "{\"nodes\": [" << names << "]}";
    Settings::LoadSkeletonsFrom(folder);
    fs::remove_all(folder);
    return true;
  }();
  ASSERT_TRUE(registered);
  const auto skeleton = Settings::GetSkeleton("GraphTestFoxRace");
  ASSERT_FALSE(Settings::IsDefaultSkeleton(skeleton));
  ASSERT_GE(skeleton->NumJoints(), 24);

  const auto* walk = Serialization::GLTFImport::SelectAnimation(*asset, "walk");
  ASSERT_NE(walk, nullptr);
  const auto raw = Serialization::GLTFImport::BuildRawAnimation(*asset, *walk, *skeleton);
  ASSERT_TRUE(raw && raw->animation);
  std::shared_ptr<OzzAnimation> clip = Serialization::GLTFImport::ConvertAnimation(*asset, *walk, *skeleton);
  ASSERT_NE(clip, nullptr);

  actor_ = Spawn(0x9300, true, 0x7300);
  graph_ = Graph::Create(actor_.get());
  ASSERT_EQ(graph_->skeleton, skeleton);
  graph_->StartTransition(clip->CreateGenerator(), 0.f);
  const float duration = raw->animation->duration;
  const std::span<const std::string> names = skeleton->data->JointNames();
  float seconds = 0.f;
  for (float dt : {0.1f, 0.25f, 0.3f, 0.4f}) {
    Frame(dt);
    seconds = std::fmod(seconds + dt, duration);
    SCOPED_TRACE(seconds);
    size_t checked = 0;
    for (size_t j = 0; j < names.size(); ++j) {
      const RE::NiAVObject* node = Node(names[j]);
      if (!node || !skeleton->controlledJoints.test(j)) continue;
      const Rig::Float4x4 expected = Compose(SampleRaw(raw->animation->tracks[j], seconds));
      float a[16], e[16];
      std::memcpy(a, &node->local, sizeof(a));
      std::memcpy(e, &expected, sizeof(e));
      for (int i = 0; i < 16; ++i)
        ASSERT_NEAR(a[i], e[i], 2e-3f * std::max(1.f, std::fabs(e[i]))) << names[j] << " element " << i;
      ++checked;
    }
    EXPECT_GE(checked, 24u);
  }
}

}  // namespace
