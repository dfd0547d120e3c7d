/*
 * Checks how JSON node lists and race models become runtime skeletons. The fixture tests register
 * models in a game world, write files named after races into a temporary folder, run the loader
 * over that folder and read the results back by race name or by actor. Races are added before the
 * load, because the loader takes hierarchy and rest pose from the model while it builds. A refused
 * file shows as the default skeleton, so the tests tell success from failure by that, by the
 * captured log and by the stored refusal reason. Three plain tests cover the default skeleton, the
 * descriptor and the text parser without the folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/World.h"
#include "Rig/Math.h"
#include "Settings/SkeletonDescriptor.h"
#include "Settings/Skeletons.h"
#include "support/LogCapture.h"

namespace {

namespace fs = std::filesystem;

struct ModelJoint {
  std::string name;
  std::string parent;  // empty = root of the model
  Rig::Float3 translation;
  Rig::Quaternion rotation;
  float scale = 1.f;
};

// Builds the node tree in one pass and returns the joint with an empty parent: the last such joint
// if there are several, null if there is none.
RE::NiPointer<RE::NiAVObject> BuildModel(const std::vector<ModelJoint>& joints) {
  std::vector<RE::NiPointer<RE::NiNode>> nodes;
  RE::NiPointer<RE::NiAVObject> root;
  for (const ModelJoint& j : joints) {
    RE::NiPointer<RE::NiNode> node(new RE::NiNode(j.name));
    // The matrix is made with unit scale and the joint's own scale is set afterwards as a separate
    // field, so a scale of 3 never mixes into the rotation part.
    node->local = RE::NiTransform::FromMatrix(Rig::Float4x4::FromAffine(j.translation, j.rotation, {1, 1, 1}));
    node->local.scale = j.scale;
    node->restLocal = node->local;
    // Only nodes built earlier are searched, by exact name, so a list must give a parent before
    // its children. A joint listed before its parent stays out of the returned tree.
    for (const auto& candidate : nodes)
      if (candidate->GetName().view() == j.parent) candidate->AttachChild(RE::NiPointer<RE::NiAVObject>(node.get()));
    if (j.parent.empty()) root = RE::NiPointer<RE::NiAVObject>(node.get());
    nodes.push_back(node);
  }
  return root;
}

// A fresh world and skeleton folder per test; races are registered with the models given.
class SkeletonFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process ID and test name together keep test processes running side by side out of each
    // other's folders. The removal below clears what an earlier run with the same ID may have
    // left.
    folder_ = fs::temp_directory_path() / ("vyr_skeletons_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    world_ = std::make_unique<Game::World>();
  }
  void TearDown() override {
    world_.reset();
    fs::remove_all(folder_);
  }
  // The model is registered under its path before the race that names this path is added. A failed
  // ASSERT in here ends only this helper; the calling test records the failure and carries on.
  void AddRace(std::uint32_t formID, const std::string& editorID, const std::vector<ModelJoint>& model) {
    const std::string path = "Meshes/" + editorID + ".gltf";
    ASSERT_TRUE(world_->Models().Register(path, BuildModel(model)));
    ASSERT_NE(world_->AddRace(formID, editorID, path), nullptr);
  }
  void WriteFile(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the loader runs. Binary mode keeps the bytes exactly as given, which the byte order mark
    // test relies on.
    std::ofstream(folder_ / name, std::ios::binary) << text;
  }
  // Rest poses are packed four joints to an element: joint 6, for example, is lane 2 of element 1.
  static Rig::Float3 Translation(const Rig::Skeleton& s, int joint) {
    return Rig::GetLane(s.JointRestPoses()[static_cast<size_t>(joint / 4)].translation, joint % 4);
  }
  static Rig::Quaternion Rotation(const Rig::Skeleton& s, int joint) {
    return Rig::GetLane(s.JointRestPoses()[static_cast<size_t>(joint / 4)].rotation, joint % 4);
  }

  fs::path folder_;
  std::unique_ptr<Game::World> world_;
};

const Rig::Quaternion kTurn = Rig::QuaternionFromEuler(0.3f, -0.7f, 2.1f);

TEST(DefaultSkeleton, IsFilledInPlaceAndAnswersEveryMiss) {
  const auto before = Settings::GetSkeleton("NoSuchRace");
  ASSERT_TRUE(Settings::IsDefaultSkeleton(before));
  // Holds only while nothing in the same process has called BuildDefaultSkeleton yet. Before that
  // the default object already exists and is handed out, but has no joints.
  EXPECT_EQ(before->NumJoints(), 0);
  Settings::BuildDefaultSkeleton();
  EXPECT_EQ(before->NumJoints(), 1);  // the pointer handed out earlier sees the filled object
  EXPECT_EQ(before->name, "DEFAULT");
  EXPECT_EQ(before->data->JointNames()[0], "Root");
  EXPECT_TRUE(before->controlledJoints.test(0));
  EXPECT_EQ(Settings::GetSkeleton(nullptr), before);
  EXPECT_EQ(Settings::GetSkeleton(""), before);
  // The game may report its data loaded again: what readers hold stays where it is.
  const Rig::Skeleton* const held = before->data.get();
  Settings::BuildDefaultSkeleton();
  EXPECT_EQ(before->data.get(), held);
  EXPECT_EQ(before->NumJoints(), 1);
}

TEST_F(SkeletonFiles, TakesHierarchyAndRestPoseFromTheRaceModel) {
  AddRace(0x100, "ModelRace", {{"Root", "", {0, 0, 0}, {}},
                               {"Hips", "Root", {0, 0, 1}, kTurn, 3.f},  // the game's scale is ignored
                               {"Spine", "Hips", {0, 0.5f, 0.2f}, Rig::QuaternionFromEuler(0, 3.1f, 0)},
                               {"Unlisted", "Spine", {0, 0, 0.3f}, {}},
                               {"Head", "Unlisted", {0.1f, 0.2f, 0.3f}, Rig::QuaternionFromEuler(1.2f, 0, 0)}});
  WriteFile("ModelRace.json", R"({"version": 3, "nodes": ["Head", "Hips", "Spine", "NotInModel"]})");
  test::LogCapture log;
  Settings::LoadSkeletonsFrom(folder_);
  EXPECT_EQ(log.Messages('I'), std::vector<std::string>{"Loaded ModelRace skeleton."});

  const auto skeleton = Settings::GetSkeleton("ModelRace");
  ASSERT_FALSE(Settings::IsDefaultSkeleton(skeleton));
  const Rig::Skeleton& s = *skeleton->data;
  // Roots in list order: Head (its game parent is not listed), Hips (parent Root not listed), then
  // NotInModel; Spine hangs under Hips.
  ASSERT_EQ(s.NumJoints(), 4);
  EXPECT_EQ(std::vector<std::string>(s.JointNames().begin(), s.JointNames().end()),
            (std::vector<std::string>{"Head", "Hips", "Spine", "NotInModel"}));
  // Only the direct game parent counts. Head hangs under Unlisted, which hangs under the listed
  // Spine, yet Head becomes a root (-1) and is not moved up to Spine. Spine's direct parent Hips
  // is listed at index 1, hence the single 1.
  EXPECT_EQ(std::vector<int16_t>(s.JointParents().begin(), s.JointParents().end()),
            (std::vector<int16_t>{-1, -1, 1, -1}));
  // A root keeps its local transform relative to the unlisted game parent.
  EXPECT_NEAR(Translation(s, 0).z, 0.3f, 1e-6f);
  // Rotations are compared by angle with a tolerance, since BuildModel passed them through a
  // matrix and the last bits may differ.
  EXPECT_LT(Rig::AngleBetween(Rotation(s, 0), Rig::QuaternionFromEuler(1.2f, 0, 0)), 1e-5f);
  EXPECT_LT(Rig::AngleBetween(Rotation(s, 1), kTurn), 1e-5f);
  EXPECT_LT(Rig::AngleBetween(Rotation(s, 2), Rig::QuaternionFromEuler(0, 3.1f, 0)), 1e-5f);
  EXPECT_NEAR(Translation(s, 2).y, 0.5f, 1e-6f);
  // Hips is joint 1, so element 0, lane 1. Its model node has scale 3, and the rest pose must
  // still say 1.
  const Rig::Float3 hipsScale = Rig::GetLane(s.JointRestPoses()[0].scale, 1);
  EXPECT_EQ(hipsScale, (Rig::Float3{1, 1, 1}));
  // Not in the model: identity.
  EXPECT_EQ(Translation(s, 3), (Rig::Float3{0, 0, 0}));
  EXPECT_EQ(Rotation(s, 3), Rig::Quaternion::Identity());
  EXPECT_EQ(skeleton->controlledJoints.count(), 4u);
}

TEST_F(SkeletonFiles, CameraIsUncontrolledAndCaseVariantsMerge) {
  AddRace(0x101, "CamRace", {{"Root", "", {0, 0, 0}, {}},
                             {"spine", "Root", {0, 0, 1}, {}},
                             {"cAmErA", "spine", {0, 0, 2}, {}}});
  // "SPINE" then "spine": one joint at the first position, with the second's name.
  WriteFile("CamRace.json", R"({"nodes": ["Root", "SPINE", "cAmErA", "spine"]})");
  Settings::LoadSkeletonsFrom(folder_);
  const auto skeleton = Settings::GetSkeleton("CamRace");
  ASSERT_FALSE(Settings::IsDefaultSkeleton(skeleton));
  const Rig::Skeleton& s = *skeleton->data;
  ASSERT_EQ(s.NumJoints(), 3);
  EXPECT_EQ(s.JointNames()[1], "spine");
  EXPECT_EQ(s.JointNames()[2], "cAmErA");
  // The two spellings of spine share index 1, so the camera comes out at index 2 with a parent of
  // 1. It stays in the hierarchy like the other joints; only its controlled bit is off.
  EXPECT_EQ(s.JointParents()[2], 1);
  EXPECT_TRUE(skeleton->controlledJoints.test(0));
  EXPECT_TRUE(skeleton->controlledJoints.test(1));
  EXPECT_FALSE(skeleton->controlledJoints.test(2));
  // Lookup is exact.
  EXPECT_TRUE(Settings::IsDefaultSkeleton(Settings::GetSkeleton("camrace")));
}

TEST_F(SkeletonFiles, SkipsWhatIsNotASkeletonFileSilently) {
  const std::vector<ModelJoint> model = {{"Root", "", {0, 0, 0}, {}}};
  std::uint32_t formID = 0x200;
  // Every name gets a race with a usable model, so a default skeleton at the end can only be due
  // to the file.
  for (const char* race : {"Upper", "Dir", "BadJson", "ArrayRoot", "NoNodes", "NodesObject", "NumberNode", "Empty"})
    AddRace(formID++, race, model);
  WriteFile("Upper.JSON", R"({"nodes": ["Root"]})");
  fs::create_directories(folder_ / "Dir.json");
  WriteFile("BadJson.json", R"({"nodes": ["Root")");
  WriteFile("ArrayRoot.json", R"([{"nodes": ["Root"]}])");
  WriteFile("NoNodes.json", R"({"bones": ["Root"]})");
  WriteFile("NodesObject.json", R"({"nodes": {"Root": 1}})");
  // One entry that is not a string refuses the whole list; the valid "Root" before it is not kept.
  WriteFile("NumberNode.json", R"({"nodes": ["Root", 4]})");
  WriteFile("Empty.json", R"({"nodes": []})");
  test::LogCapture log;
  Settings::LoadSkeletonsFrom(folder_);
  // Only the empty list gets as far as building, and says so.
  EXPECT_EQ(log.Messages('I'), std::vector<std::string>{"Failed to load Empty skeleton."});
  for (const char* race : {"Upper", "Dir", "BadJson", "ArrayRoot", "NoNodes", "NodesObject", "NumberNode", "Empty"})
    EXPECT_TRUE(Settings::IsDefaultSkeleton(Settings::GetSkeleton(race))) << race;
  Settings::LoadSkeletonsFrom(folder_ / "missing");  // a missing folder registers nothing, quietly
  // The capture still holds the line about Empty, so a count of one means that the missing folder
  // added nothing at any level.
  EXPECT_EQ(log.Lines().size(), 1u);
}

TEST_F(SkeletonFiles, RefusesFilesThatAreNotValidJsonAnywhere) {
  // Each is fine up to and including "nodes": the fault lies after it.
  struct Case {
    const char* race;
    const char* text;
  };
  const Case kCases[] = {
      {"BadLiteral", R"({"nodes": ["A"], "x": tru})"},
      {"ExtraBrace", R"({"nodes": ["A"]}})"},
      {"MissingComma", R"({"nodes": ["A"] "x": 1})"},
      {"TrailingText", R"({"nodes": ["A"]} nodes)"},
      {"Unterminated", R"({"nodes": ["A"], "x": "open)"},
      {"BadNumber", R"({"nodes": ["A"], "x": [1, -]})"},
      {"BadEscape", R"({"nodes": ["A"], "x": "\q"})"},
      {"Unclosed", R"({"nodes": ["A"], "x": {"y": [1, 2})"},
      {"TooDeep", R"({"nodes": ["A"], "x": )"},
  };
  const std::vector<ModelJoint> model = {{"A", "", {0, 0, 0}, {}}};
  std::uint32_t formID = 0x300;
  for (const Case& c : kCases) {
    AddRace(formID++, c.race, model);
    std::string text = c.text;
    // A hundred nested arrays, all closed again and followed by the object's brace: the text is
    // well-formed, and its depth alone must get it refused.
    if (std::string(c.race) == "TooDeep") text += std::string(100, '[') + std::string(100, ']') + "}";
    WriteFile(std::string(c.race) + ".json", text);
  }
  test::LogCapture log;
  Settings::LoadSkeletonsFrom(folder_);
  EXPECT_TRUE(log.Lines().empty()) << "malformed files are skipped without a word";
  for (const Case& c : kCases) EXPECT_TRUE(Settings::IsDefaultSkeleton(Settings::GetSkeleton(c.race))) << c.race;
}

TEST_F(SkeletonFiles, SkipsAByteOrderMarkAndWhatIsNotARegularFile) {
  const std::vector<ModelJoint> model = {{"A", "", {0, 0, 0}, {}}};
  AddRace(0x400, "BomRace", model);
  AddRace(0x401, "FifoRace", model);
  AddRace(0x402, "LinkRace", model);
  WriteFile("BomRace.json", "\xEF\xBB\xBF{\"nodes\": [\"A\"]}");
  // Read, a FIFO would wait for a writer forever.
  ASSERT_EQ(::mkfifo((folder_ / "FifoRace.json").c_str(), 0600), 0);
  // The link has to be judged by what it points to. A check that only looked at the entry itself
  // would see no FIFO, open it and hang.
  fs::create_symlink(folder_ / "FifoRace.json", folder_ / "LinkRace.json");
  test::LogCapture log;
  Settings::LoadSkeletonsFrom(folder_);
  EXPECT_EQ(log.Messages('I'), std::vector<std::string>{"Loaded BomRace skeleton."});
  EXPECT_FALSE(Settings::IsDefaultSkeleton(Settings::GetSkeleton("BomRace")));
  EXPECT_TRUE(Settings::IsDefaultSkeleton(Settings::GetSkeleton("FifoRace")));
  EXPECT_TRUE(Settings::IsDefaultSkeleton(Settings::GetSkeleton("LinkRace")));
}

TEST_F(SkeletonFiles, HonoursTheJointLimit) {
  // Writes a list of that many distinct names: names(3) gives {"nodes": ["j0","j1","j2"]}. The
  // first name has no comma before it.
  const auto names = [](int count) {
    std::string text = R"({"nodes": [)";
    for (int i = 0; i < count; ++i) text += (i ? ",\"j" : "\"j") + std::to_string(i) + "\"";
    return text + "]}";
  };
  WriteFile("Limit1024.json", names(1024));
  // One name over the limit refuses the file as a whole; the list is not cut down to 1024.
  WriteFile("Limit1025.json", names(1025));
  test::LogCapture log;
  Settings::LoadSkeletonsFrom(folder_);
  const auto messages = log.Messages('I');
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Loaded Limit1024 skeleton."), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Failed to load Limit1025 skeleton."), messages.end());
  // Without a race of that name every joint is a root with the identity.
  const auto big = Settings::GetSkeleton("Limit1024");
  ASSERT_EQ(big->NumJoints(), 1024);
  EXPECT_EQ(big->data->JointParents()[1023], -1);
  EXPECT_TRUE(Settings::IsDefaultSkeleton(Settings::GetSkeleton("Limit1025")));
}

TEST(SkeletonDescriptor, ParentsMatchIgnoringCaseAndCyclesAreLeftOut) {
  Settings::SkeletonDescriptor d;
  d.AddNode("Root", "", {});
  d.AddNode("Arm", "ROOT", {});
  // Loop1 names a parent that is added only after it and still does not end up as a root, so
  // parents are resolved with the whole list known. Neither loop joint can be reached from a root,
  // so both drop out and Hand gets index 2, not 4.
  d.AddNode("Loop1", "Loop2", {});
  d.AddNode("Loop2", "Loop1", {});
  d.AddNode("Hand", "arm", {}, false);
  const auto skeleton = d.BuildRuntime("Cycle");
  ASSERT_NE(skeleton, nullptr);
  const Rig::Skeleton& s = *skeleton->data;
  ASSERT_EQ(s.NumJoints(), 3);
  EXPECT_EQ(std::vector<int16_t>(s.JointParents().begin(), s.JointParents().end()), (std::vector<int16_t>{-1, 0, 1}));
  EXPECT_FALSE(skeleton->controlledJoints.test(2));
  // A descriptor without nodes gives null, not a skeleton with zero joints, so callers have to
  // check the result.
  EXPECT_EQ(Settings::SkeletonDescriptor().BuildRuntime("Empty"), nullptr);
}

TEST_F(SkeletonFiles, ActorLookupGoesThroughTheRace) {
  AddRace(0x300, "ActorRace", {{"Root", "", {0, 0, 0}, {}}});
  // This race shares the model but has an empty editor ID, so no skeleton file can be matched to
  // it and its actor falls back to the default.
  ASSERT_NE(world_->AddRace(0x301, "", "Meshes/ActorRace.gltf"), nullptr);
  WriteFile("ActorRace.json", R"({"nodes": ["Root"]})");
  Settings::LoadSkeletonsFrom(folder_);
  Game::ActorDesc desc;
  desc.formID = 0x400;
  desc.race = RE::TESForm::LookupByID<RE::TESRace>(0x300);
  // The lookup needs only the actor's race, so it has to work for an actor whose 3D is not loaded.
  desc.load3D = false;
  const auto actor = world_->SpawnActor(desc);
  ASSERT_TRUE(actor);
  EXPECT_EQ(Settings::GetSkeleton(actor.get()), Settings::GetSkeleton("ActorRace"));
  desc.formID = 0x401;
  desc.race = RE::TESForm::LookupByID<RE::TESRace>(0x301);
  const auto nameless = world_->SpawnActor(desc);
  EXPECT_TRUE(Settings::IsDefaultSkeleton(Settings::GetSkeleton(nameless.get())));
}

// Control bytes in a joint name (a NUL above all, which would bind the joint to the name before
// it) refuse the file, silently like any malformed file; each refusal says why.
TEST_F(SkeletonFiles, RefusedFilesSayWhy) {
  // The first two are JSON escapes spelled out as text, so the file holds no raw NUL or tab and
  // the bytes appear only once the string is decoded. The third is the raw byte 0x7F itself.
  const std::string nul("\\u0000"), tab("\\t"), del("\x7f");
  struct Case {
    const char* race;
    std::string text;
    const char* why;
  };
  const std::vector<Case> cases{
      {"Nul", R"({"nodes": ["Root", "He)" + nul + R"(ad"]})", "nodes[1] holds the control byte 0x00"},
      {"Tab", R"({"nodes": ["A)" + tab + R"(B"]})", "nodes[0] holds the control byte 0x09"},
      {"Del", R"({"nodes": ["Root", "X", "A)" + del + R"("]})", "nodes[2] holds the control byte 0x7F"},
      {"BadJson", R"({"nodes": ["Root")", "malformed JSON or not an object"},
      {"NoNodes", R"({"bones": ["Root"]})", "malformed JSON or no \"nodes\" array"},
      {"NumberNode", R"({"nodes": ["Root", 4]})", "malformed JSON or nodes[1] is not a string"},
      {"Empty", R"({"nodes": []})", "it lists no joints"},
  };
  for (const Case& c : cases) WriteFile(std::string(c.race) + ".json", c.text);
  std::string many = R"({"nodes": [)";
  // The loop runs up to and including kMaxJoints, which makes 1025 names for a limit of 1024.
  for (int i = 0; i <= Rig::Skeleton::kMaxJoints; ++i) many += (i ? ",\"j" : "\"j") + std::to_string(i) + "\"";
  WriteFile("Many.json", many + "]}");
  WriteFile("Good.json", R"({"nodes": ["Root"]})");
  ASSERT_EQ(mkfifo((folder_ / "Pipe.json").c_str(), 0600), 0);
  test::LogCapture log;
  Settings::LoadSkeletonsFrom(folder_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.race);
    EXPECT_TRUE(Settings::IsDefaultSkeleton(Settings::GetSkeleton(c.race)));
    EXPECT_EQ(Settings::GetSkeletonFileRefusal(c.race).value_or("(none)"), c.why);
  }
  EXPECT_EQ(Settings::GetSkeletonFileRefusal("Many").value_or("(none)"), "it lists more than 1024 joints");
  EXPECT_EQ(Settings::GetSkeletonFileRefusal("Pipe").value_or("(none)"), "not a regular file");
  EXPECT_FALSE(Settings::GetSkeletonFileRefusal("Good"));
  // No reason is stored for a name without a file either, so an empty answer does not by itself
  // mean that a skeleton was loaded.
  EXPECT_FALSE(Settings::GetSkeletonFileRefusal("Absent"));
  // The log says what it said before: only lists that get as far as building are named (in
  // directory order).
  std::vector<std::string> messages = log.Messages('I');
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"Failed to load Empty skeleton.", "Failed to load Many skeleton.",
                                                "Loaded Good skeleton."}));
}

TEST(SkeletonFileText, ParsesNamesAndRefusesControlBytes) {
  std::string why;
  const auto parsed = Settings::ParseSkeletonFile(R"({"nodes": ["Root", "Spine\u00e9"]})", &why);
  ASSERT_TRUE(parsed) << why;
  ASSERT_EQ(parsed->Nodes().size(), 2u);
  EXPECT_EQ(parsed->Nodes()[1].name, "Spine\xc3\xa9");
  // The text is joined as std::string because a plain C string would end at the NUL, and the
  // parser would then see a cut-off list instead of the control byte.
  EXPECT_FALSE(Settings::ParseSkeletonFile(std::string(R"({"nodes": ["A)") + '\0' + R"("]})", &why));
  EXPECT_FALSE(Settings::ParseSkeletonFile(R"({"nodes": ["A\u001fB"]})", &why));
  EXPECT_EQ(why, "nodes[0] holds the control byte 0x1F");
  EXPECT_FALSE(Settings::ParseSkeletonFile("", &why));
}

}  // namespace
