// Skeleton models read from glTF, including a real rig nobody here wrote.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "Platform/World.h"
#include "Serialization/Gltf.h"
#include "Serialization/GltfModel.h"
#include "Settings/Skeletons.h"

namespace {

namespace fs = std::filesystem;

// A parse error is recorded as a test failure but does not stop the caller, which still gets
// whatever document the parser returned. The move is spelled out because a member of a local is
// not moved implicitly on return.
Serialization::Gltf::Document ParseText(const std::string& json) {
  Serialization::Gltf::ParseResult parsed =
      Serialization::Gltf::Parse(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
  EXPECT_EQ(parsed.error, Serialization::Gltf::Error::None);
  return std::move(parsed.document);
}

// Turns the node's stored matrix back into a quaternion, so a scene node can be compared with the
// rotation given in the file.
Rig::Quaternion RestRotation(const RE::NiAVObject& node) { return Rig::QuaternionFromMatrix3(node.local.AsMatrix()); }

// The largest quaternion component is w in A, x in B, y in C and z in E, which is what drives the
// conversion into its different branches. D gives a column-major matrix instead: a quarter turn
// about Y with translation 4, 5, 6 in its last column.
TEST(SceneNodes, GiveBackEachNodesRotationAndTranslation) {
  // Rotations in every branch of the matrix-to-quaternion conversion, a matrix node and a
  // non-uniform scale.
  const std::string json = R"({"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}],
    "nodes": [
      {"name": "Root", "children": [1, 2, 3, 4], "translation": [1, 2, 3]},
      {"name": "A", "rotation": [0.18257419, 0.36514837, 0.54772256, 0.73029674]},
      {"name": "B", "rotation": [0.9, 0.1, 0.3, 0.3], "scale": [2, 2, 2]},
      {"name": "C", "rotation": [0.1, 0.95, 0.2, 0.1], "scale": [1, 2, 3]},
      {"name": "D", "matrix": [0,0,-1,0, 0,1,0,0, 1,0,0,0, 4,5,6,1], "children": [5]},
      {"name": "E", "rotation": [0.05, 0.1, 0.98, 0.1]}
    ]})";
  const Serialization::Gltf::Document doc = ParseText(json);
  const RE::NiPointer<RE::NiAVObject> root = Serialization::BuildSceneNodes(doc);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->GetName().view(), "Root");
  EXPECT_FLOAT_EQ(root->local.translate[1], 2.f);
  for (const char* name : {"A", "B", "C", "D", "E"}) {
    SCOPED_TRACE(name);
    const RE::NiAVObject* node = root->GetObjectByName(name);
    ASSERT_NE(node, nullptr);
    // Root is node 0 in the file, so the letters start at 1: 'C' gives 2 + 1 = 3.
    const size_t index = static_cast<size_t>(name[0] - 'A' + 1);
    // The file's rotation is normalized first because C and E are not quite unit length (C's
    // squares add up to 0.9625). The tolerance absorbs the float error of going through a matrix
    // and back.
    EXPECT_LT(Rig::AngleBetween(RestRotation(*node), Rig::Normalize(doc.nodes[index].rotation)), 2e-4f);
  }
  EXPECT_FLOAT_EQ(root->GetObjectByName("B")->local.scale, 2.f);
  EXPECT_FLOAT_EQ(root->GetObjectByName("C")->local.scale, 2.f);  // mean of 1, 2, 3
  EXPECT_FLOAT_EQ(root->GetObjectByName("D")->local.translate[2], 6.f);
  // E sits two levels down, so this also shows that the lookup by name searches below the root's
  // direct children.
  EXPECT_EQ(root->GetObjectByName("E")->GetParent()->GetName().view(), "D");
}

// The first document has no scene, so its roots are the nodes that are nobody's child: L and R.
// They are gathered under one unnamed node, while C stays under R.
TEST(SceneNodes, GatherSeveralRootsAndRefuseEmptyScenes) {
  const Serialization::Gltf::Document two =
      ParseText(R"({"asset": {"version": "2.0"}, "nodes": [{"name": "L"}, {"name": "R", "children": [2]}, {"name": "C"}]})");
  const RE::NiPointer<RE::NiAVObject> root = Serialization::BuildSceneNodes(two);
  ASSERT_TRUE(root && root->AsNode());
  EXPECT_EQ(root->GetName().view(), "");
  ASSERT_EQ(root->AsNode()->GetChildren().size(), 2u);
  EXPECT_EQ(root->AsNode()->GetChildren()[0]->GetName().view(), "L");
  EXPECT_NE(root->GetObjectByName("C"), nullptr);

  const Serialization::Gltf::Document none = ParseText(R"({"asset": {"version": "2.0"}, "scenes": [{"nodes": []}]})");
  EXPECT_FALSE(Serialization::BuildSceneNodes(none));
  std::string error;
  EXPECT_FALSE(Serialization::LoadSceneNodes("/nonexistent/model.glb", &error));
  EXPECT_EQ(error, "cannot open the file");
}

// A node reached twice would be copied once per path (a scene listing one node thousands of
// times): refused, as is a model that is not a regular file or is too large. A deep chain loads.
TEST(SceneNodes, RefuseNodesReachedTwiceAndFilesThatAreNotModels) {
  std::string error;
  const Serialization::Gltf::Document listedTwice = ParseText(
      R"({"asset": {"version": "2.0"}, "scenes": [{"nodes": [0, 1, 0]}], "nodes": [{"name": "A"}, {"name": "B"}]})");
  EXPECT_FALSE(Serialization::BuildSceneNodes(listedTwice, &error));
  EXPECT_EQ(error, "node 0 is reached twice in the scene");
  // Here the scene lists each node once, but node 1 is both a root and a child of node 0, so two
  // paths still lead to it.
  const Serialization::Gltf::Document rootAndChild = ParseText(
      R"({"asset": {"version": "2.0"}, "scenes": [{"nodes": [0, 1]}], "nodes": [{"name": "A", "children": [1]}, {"name": "B"}]})");
  EXPECT_FALSE(Serialization::BuildSceneNodes(rootAndChild, &error));
  EXPECT_EQ(error, "node 1 is reached twice in the scene");

  const fs::path folder = fs::temp_directory_path() / ("vyr_scene_nodes_" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder / "Folder.gltf");
  // Opening a FIFO for reading waits for a writer, so a loader that opened it before checking its
  // type would hang here.
  ASSERT_EQ(mkfifo((folder / "Pipe.gltf").c_str(), 0600), 0);
  {
    std::ofstream big(folder / "Big.glb", std::ios::binary);
    // Seeking to the limit and writing one byte makes the file exactly one byte larger than
    // allowed. The stream closes with its scope, before the file is loaded.
    big.seekp(static_cast<std::streamoff>(Serialization::kMaxModelBytes));  // sparse: costs nothing
    big.put('\0');
  }
  for (const auto& [name, why] : std::vector<std::pair<std::string, std::string>>{
           {"Folder.gltf", "not a regular file"}, {"Pipe.gltf", "not a regular file"}, {"Big.glb", "larger than 64 MiB"}}) {
    SCOPED_TRACE(name);
    // Two cases expect the same message, so one left over from the previous case could otherwise
    // pass for a new one.
    error.clear();
    EXPECT_FALSE(Serialization::LoadSceneNodes(folder / name, &error));
    EXPECT_EQ(error, why);
  }

  // 20,000 nodes, each the only child of the one before.
  constexpr int kDepth = 20000;
  std::string chain = R"({"asset": {"version": "2.0"}, "scenes": [{"nodes": [0]}], "nodes": [)";
  for (int i = 0; i < kDepth; ++i) {
    chain += i ? "," : "";
    chain += R"({"name": "N)" + std::to_string(i) + "\"";
    // The last node gets no children entry, since an index of 20000 would point past the end of
    // the array.
    if (i + 1 < kDepth) chain += R"(, "children": [)" + std::to_string(i + 1) + "]";
    chain += "}";
  }
  chain += "]}";
  // The temporary stream is closed at the end of this statement, so the whole file is written
  // before it is loaded.
  std::ofstream(folder / "Chain.gltf", std::ios::binary) << chain;
  const RE::NiPointer<RE::NiAVObject> root = Serialization::LoadSceneNodes(folder / "Chain.gltf", &error);
  ASSERT_TRUE(root) << error;
  const RE::NiAVObject* tip = root->GetObjectByName("N" + std::to_string(kDepth - 1));
  ASSERT_NE(tip, nullptr);
  int depth = 0;
  // Counts the steps up from the last node: N19999 to N0 is 19,999. An extra node above the single
  // root would make it 20,000.
  for (const RE::NiAVObject* up = tip; up->GetParent(); up = up->GetParent()) ++depth;
  EXPECT_EQ(depth, kDepth - 1);
  fs::remove_all(folder);
}

// Gives an empty path when the variable is not set, which the caller must check before building on
// it.
fs::path TestData() {
  const char* root = std::getenv("VYR_TESTDATA");
  return root ? fs::path(root) : fs::path();
}

TEST(RealRig, FoxBecomesARaceSkeleton) {
  const fs::path fox = TestData() / "gltf" / "Fox" / "Fox.glb";
  // With an empty base the path would be relative to the working directory, so that case is tested
  // separately.
  if (TestData().empty() || !fs::exists(fox)) GTEST_SKIP() << "sample rig not found (set VYR_TESTDATA to shared/testdata)";
  std::string error;
  const RE::NiPointer<RE::NiAVObject> model = Serialization::LoadSceneNodes(fox, &error);
  ASSERT_TRUE(model) << error;

  // Every bone of the fox, listed by name in a skeleton file.
  std::ifstream in(fox, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto parsed = Serialization::Gltf::Parse(std::span<const uint8_t>(bytes));
  ASSERT_EQ(parsed.error, Serialization::Gltf::Error::None);
  // These point into the parsed document, so it has to outlive the comparisons at the end of the
  // test.
  std::vector<const Serialization::Gltf::Node*> bones;
  std::string list = R"({"nodes": [)";
  for (const auto& node : parsed.document.nodes)
    if (node.name.rfind("b_", 0) == 0) {
      // The comma depends on whether a bone has been added yet, so the text must be extended
      // before the push.
      list += (bones.empty() ? "\"" : ",\"") + node.name + "\"";
      bones.push_back(&node);
    }
  list += "]}";
  ASSERT_EQ(bones.size(), 23u);

  const fs::path folder = fs::temp_directory_path() / ("vyr_fox_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  std::ofstream(folder / "FoxRace.json") << list;
  {
    Game::World world;
    // The race finds its model by this path, so both calls must use the same one, and both come
    // before the skeleton files are loaded.
    ASSERT_TRUE(world.Models().Register("Meshes/Fox.glb", model));
    ASSERT_NE(world.AddRace(0x50, "FoxRace", "Meshes/Fox.glb"), nullptr);
    Settings::LoadSkeletonsFrom(folder);
  }
  fs::remove_all(folder);

  // The world and the folder are gone by now, so the skeleton has to stand on its own data.
  const auto skeleton = Settings::GetSkeleton("FoxRace");
  ASSERT_FALSE(Settings::IsDefaultSkeleton(skeleton));
  const Rig::Skeleton& s = *skeleton->data;
  ASSERT_EQ(s.NumJoints(), 23);
  // b_Root_00's game parent (_rootJoint) is not listed: it is the one root, and the hierarchy
  // and rest rotations are the file's own.
  EXPECT_EQ(s.JointNames()[0], "b_Root_00");
  for (int j = 1; j < s.NumJoints(); ++j) EXPECT_GE(s.JointParents()[static_cast<size_t>(j)], 0) << s.JointNames()[j];
  for (const auto* bone : bones) {
    const int joint = s.FindJoint(bone->name);
    ASSERT_GE(joint, 0);
    // Rest poses are packed four joints to an element: joint 22 is lane 2 of element 5.
    const Rig::Quaternion rest = Rig::GetLane(s.JointRestPoses()[static_cast<size_t>(joint / 4)].rotation, joint % 4);
    EXPECT_LT(Rig::AngleBetween(rest, Rig::Normalize(bone->rotation)), 2e-4f) << bone->name;
    const Rig::Float3 t = Rig::GetLane(s.JointRestPoses()[static_cast<size_t>(joint / 4)].translation, joint % 4);
    EXPECT_NEAR(t.y, bone->translation.y, 1e-5f) << bone->name;
  }
}

}  // namespace
