/*
 * Checks the glTF animation importer by comparing its raw keys, playable clips and reports with
 * values worked out independently. Real files are read a second time through tinygltf, and that
 * model supplies the expected keys, node transforms and durations. Synthetic files are assembled
 * with GlbBuilder, so each test can vary one property of the file and trace its effect through
 * loading, selecting an animation, building raw tracks and converting them to a clip. Clips are
 * read back by sampling at a ratio from 0 to 1, not in seconds. The last tests damage one rich
 * file by edits, truncation and random mutation, and expect either a null result or a clip with
 * finite output.
 */
#include <gtest/gtest.h>

#include <limits>

#include "Serialization/TinyGltfOracle.h"

#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/FaceData.h"
#include "Serialization/GLTFImport.h"
#include "Settings/SkeletonDescriptor.h"
#include "Util/Ascii.h"
#include "support/TempDir.h"
#include "support/GlbBuilder.h"
#include "support/Workload.h"

namespace {

namespace fs = std::filesystem;
namespace imp = Serialization::GLTFImport;
using Animation::OzzAnimation;
using Animation::OzzSkeleton;
using Animation::RawOzzAnimation;
using Rig::Float3;
using Rig::Quaternion;
using test::GlbBuilder;

// ---------------------------------------------------------------------------------------------
// Helpers

std::optional<fs::path> GltfFolder() {
  // getenv gives null for an unset variable, and fs::path must not be built from null, so that
  // check comes first. A set variable whose gltf subfolder does not exist counts as no data too.
  const char* root = std::getenv("VYR_TESTDATA");
  if (!root) return std::nullopt;
  const fs::path folder = fs::path(root) / "gltf";
  if (!fs::is_directory(folder)) return std::nullopt;
  return folder;
}

// A macro because GTEST_SKIP returns from the function it stands in, which a helper could not do
// for its caller. It expands to several statements and declares two names, so it belongs at the
// top level of a test body. The optional stays in scope beside the reference, which keeps the path
// that `name` refers to alive.
#define VYR_REQUIRE_GLTF_FOLDER(name)                                                                   \
  const std::optional<fs::path> name##Found = GltfFolder();                                            \
  if (!name##Found) GTEST_SKIP() << "VYR_TESTDATA is unset or has no gltf folder: real files not tested"; \
  const fs::path& name = *name##Found

// A file that cannot be opened yields an empty vector, not an error, so a wrong path shows up in
// the caller's later checks.
std::vector<uint8_t> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The view carries its own length, so no terminating zero ends up among the bytes.
std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

using TempDir = test::TempDir;

// Each pair is a joint name and its parent's name, with "" for a root. All joints get an identity
// rest transform, so any other value a test sees in a clip must have come from the glTF file.
std::unique_ptr<OzzSkeleton> Skeleton(std::initializer_list<std::pair<const char*, const char*>> joints) {
  Settings::SkeletonDescriptor descriptor;
  for (const auto& [name, parent] : joints) descriptor.AddNode(name, parent, Rig::Transform::Identity());
  return descriptor.BuildRuntime("test");
}

// The synthetic rig: Root → Hip → Knee (joints 0, 1, 2).
std::unique_ptr<OzzSkeleton> Chain() { return Skeleton({{"Root", ""}, {"Hip", "Root"}, {"Knee", "Hip"}}); }
// These follow the order of the list in Chain(); the tests index raw tracks and sampled poses with
// them, so reordering that list means changing them as well.
constexpr size_t kRoot = 0, kHip = 1, kKnee = 2;

// Runs load, selection and conversion in one go. Null can come from any of the three stages, so
// tests that care which one refused call the stages themselves.
std::unique_ptr<OzzAnimation> Import(std::span<const uint8_t> bytes, const OzzSkeleton& skeleton,
                                     std::string_view id = {}) {
  // `animation` below points into this object, so it has to live until the conversion returns. The
  // clip handed back is used after it has been destroyed.
  const std::unique_ptr<imp::GltfAssetData> data = imp::LoadGltfAssetFromMemory(bytes);
  if (!data) return nullptr;
  const Serialization::Gltf::Animation* animation = imp::SelectAnimation(*data, id);
  if (!animation) return nullptr;
  return imp::ConvertAnimation(*data, *animation, skeleton);
}

// Stops one stage before Import: the result still holds the uncompressed keys with their exact
// times and values. Comparing the two shows whether a file was refused while reading or while
// building the playable clip.
std::unique_ptr<RawOzzAnimation> ImportRaw(std::span<const uint8_t> bytes, const OzzSkeleton& skeleton) {
  const std::unique_ptr<imp::GltfAssetData> data = imp::LoadGltfAssetFromMemory(bytes);
  if (!data) return nullptr;
  const Serialization::Gltf::Animation* animation = imp::SelectAnimation(*data, "");
  if (!animation) return nullptr;
  return imp::BuildRawAnimation(*data, *animation, skeleton);
}

// The local pose of every joint at `ratio`, through the clip's own sampling interface.
std::vector<Rig::Transform> Sample(const OzzAnimation& clip, float ratio, int numJoints) {
  // A fresh context per call means no sampling state carries over, so calls may use ratios in any
  // order.
  const std::unique_ptr<Animation::IBasicAnimationContext> context = clip.CreateContext();
  // Poses are stored four joints to a group, rounded up: 3 joints need (3 + 3) / 4 = 1 group, 5
  // joints need 2.
  std::vector<Rig::SoaTransform> soa(size_t(numJoints + 3) / 4, Rig::SoaTransform::Identity());
  clip.SampleAnimation(ratio, soa, context.get());
  std::vector<Rig::Transform> pose(static_cast<size_t>(numJoints));
  for (int j = 0; j < numJoints; ++j) {
    // Joint 5 sits in group 5 / 4 = 1, lane 5 % 4 = 1. Lanes beyond the last joint are not copied
    // out.
    const Rig::SoaTransform& group = soa[size_t(j) / 4];
    pose[size_t(j)] = {Rig::GetLane(group.translation, j % 4), Rig::GetLane(group.rotation, j % 4),
                       Rig::GetLane(group.scale, j % 4)};
  }
  return pose;
}

std::array<float, Animation::kFaceMorphCount> SampleFace(const OzzAnimation& clip, float ratio) {
  std::array<float, Animation::kFaceMorphCount> weights;
  // No test expects a weight of -1, so a channel that the clip leaves unwritten stands out instead
  // of passing as 0.
  weights.fill(-1.f);
  clip.SampleFaceAnimation(ratio, weights);
  return weights;
}

// Angle in radians between two rotations, either sign.
double RotationError(Quaternion a, Quaternion b) {
  // Dividing by the lengths lets slightly unnormalised quaternions be compared by angle alone. A
  // zero quaternion gives NaN, which fails the EXPECT_LE checks made on the result.
  const double la = std::sqrt(double(Rig::Dot(a, a))), lb = std::sqrt(double(Rig::Dot(b, b)));
  const double ax = a.x / la, ay = a.y / la, az = a.z / la, aw = a.w / la;
  const double bx = b.x / lb, by = b.y / lb, bz = b.z / lb, bw = b.w / lb;
  // a · conj(b): its vector part's length and w give half the angle.
  const double w = aw * bw + ax * bx + ay * by + az * bz;
  // x, y and z are the vector part of the product, whose length is the sine of half the angle
  // between the two rotations.
  const double x = -aw * bx + ax * bw - ay * bz + az * by;
  const double y = -aw * by + ay * bw - az * bx + ax * bz;
  const double z = -aw * bz + az * bw - ax * by + ay * bx;
  // The absolute value of w makes q and -q equal, as they are the same rotation. atan2 stays
  // accurate for tiny angles, where acos of a value near 1 loses its digits. Example: identity
  // against (0, 0, 1, 0) gives w = 0 and length 1, so 2 · atan2(1, 0) = π.
  return 2.0 * std::atan2(std::sqrt(x * x + y * y + z * z), std::fabs(w));
}

// Rig keeps translations and scales within 5e-5 of the key below magnitude 1; relative above.
double VectorError(Float3 actual, Float3 expected) {
  // The divisor is at least 1, so the error is absolute for short vectors and relative for long
  // ones. Being off by 0.005 counts as 0.005 against a vector of length 0.5, but as 0.00005
  // against one of length 100.
  const double d = std::sqrt(double(Rig::LengthSqr(actual - expected)));
  return d / std::max(1.0, double(Rig::Length(expected)));
}

// Twice the 5e-5 that the storage may lose, which leaves room for float rounding during sampling.
// It is applied to scales as well.
constexpr double kTranslationTolerance = 1e-4;
constexpr double kRotationTolerance = 2e-4;  // radians

// Uses EXPECT, not ASSERT, so one call reports every component that is off, each with the value
// actually sampled.
void ExpectNear(const Rig::Transform& actual, const Rig::Transform& expected) {
  EXPECT_LE(VectorError(actual.translation, expected.translation), kTranslationTolerance)
      << actual.translation.x << " " << actual.translation.y << " " << actual.translation.z;
  EXPECT_LE(RotationError(actual.rotation, expected.rotation), kRotationTolerance)
      << actual.rotation.x << " " << actual.rotation.y << " " << actual.rotation.z << " " << actual.rotation.w;
  EXPECT_LE(VectorError(actual.scale, expected.scale), kTranslationTolerance)
      << actual.scale.x << " " << actual.scale.y << " " << actual.scale.z;
}

// ---------------------------------------------------------------------------------------------
// The oracle for real files: tinygltf's view of the same file

using test::LoadWithTinyGltf;

// FLOAT accessors only (all the real files' animation data is), strides honoured.
std::vector<float> OracleFloats(const tinygltf::Model& model, int index) {
  // The caller passes an index taken from a sampler of the same model; it is used unchecked.
  const tinygltf::Accessor& accessor = model.accessors[size_t(index)];
  EXPECT_EQ(accessor.componentType, TINYGLTF_COMPONENT_TYPE_FLOAT);
  EXPECT_FALSE(accessor.sparse.isSparse);
  // The element type decides how many floats each key takes: 1 for SCALAR, 3 for VEC3, 4 for VEC4.
  // The output is one flat array, so key k starts at k times that number.
  const size_t components = size_t(tinygltf::GetNumComponentsInType(uint32_t(accessor.type)));
  std::vector<float> out(accessor.count * components);
  const tinygltf::BufferView& view = model.bufferViews[size_t(accessor.bufferView)];
  // tinygltf returns the view's byteStride, or the packed element size when the view declares
  // none, so both layouts go through the same loop.
  const size_t stride = size_t(accessor.ByteStride(view));
  const unsigned char* base = model.buffers[size_t(view.buffer)].data.data() + view.byteOffset + accessor.byteOffset;
  // Copies one element at a time to step over padding between elements. memcpy is used because the
  // address within the byte buffer need not be aligned for float. With VEC3 elements 20 bytes
  // apart, element 1 is read from byte 20 into out[3] to out[5].
  for (size_t i = 0; i < accessor.count; ++i) std::memcpy(&out[i * components], base + i * stride, components * 4);
  return out;
}

std::unique_ptr<OzzSkeleton> SkeletonOfModel(const tinygltf::Model& model) {
  // glTF lists children on the parent, while the descriptor wants the parent of each node, so the
  // links are inverted first. Nodes that nobody lists as a child keep -1 and become roots.
  std::vector<int> parent(model.nodes.size(), -1);
  for (size_t n = 0; n < model.nodes.size(); ++n)
    for (const int child : model.nodes[n].children) parent[size_t(child)] = int(n);
  // Parents are passed by name, so nodes sharing a name cannot be told apart here. The rest
  // transforms are identity, not the nodes' own, so a node transform found in a clip was put there
  // by the importer.
  Settings::SkeletonDescriptor descriptor;
  for (size_t n = 0; n < model.nodes.size(); ++n)
    descriptor.AddNode(model.nodes[n].name, parent[n] < 0 ? "" : model.nodes[size_t(parent[n])].name,
                       Rig::Transform::Identity());
  return descriptor.BuildRuntime("model");
}

// tinygltf leaves the array empty for a property the node does not give, hence the size checks;
// such a part keeps the default of Rig::Transform. Quaternions are in x, y, z, w order on both
// sides.
Rig::Transform NodeTransform(const tinygltf::Node& node) {
  Rig::Transform t;
  if (node.translation.size() == 3)
    t.translation = {float(node.translation[0]), float(node.translation[1]), float(node.translation[2])};
  if (node.rotation.size() == 4)
    t.rotation = {float(node.rotation[0]), float(node.rotation[1]), float(node.rotation[2]), float(node.rotation[3])};
  if (node.scale.size() == 3) t.scale = {float(node.scale[0]), float(node.scale[1]), float(node.scale[2])};
  return t;
}

// Checks the clip of animation `index` against the file as tinygltf reads it: every channel at
// each of its key times and at both ends (its first and last keys extend there), every joint
// path without a channel at the node transform of the last node of its name (identity when no
// node names it), and the duration (the latest key time, at least 0.001 s).
void ExpectClipMatchesModel(const tinygltf::Model& model, size_t index, const OzzAnimation& clip,
                            const OzzSkeleton& skeleton) {
  const tinygltf::Animation& animation = model.animations[index];
  const int numJoints = skeleton.NumJoints();
  std::map<std::string, int> jointByName;
  // Both sides of the lookup are folded to lower case, since joints and nodes match regardless of
  // case.
  for (int j = 0; j < numJoints; ++j) jointByName[Util::ToLowerAscii(skeleton.data->JointNames()[size_t(j)])] = j;
  // Every joint starts at identity, the expected result when no node names it. An empty optional
  // marks a joint whose transform is not compared.
  std::vector<std::optional<Rig::Transform>> fallback(size_t(numJoints), Rig::Transform::Identity());
  for (const tinygltf::Node& node : model.nodes) {
    const auto it = jointByName.find(Util::ToLowerAscii(node.name));
    if (it == jointByName.end()) continue;
    // A matrix node's decomposition is the reader's business, tested there.
    fallback[size_t(it->second)] = node.matrix.empty() ? std::optional(NodeTransform(node)) : std::nullopt;
  }

  // One channel as flat arrays: `values` has 4 floats per key for a rotation and 3 for a
  // translation or scale.
  struct Keys {
    int joint;
    std::string path;
    std::vector<float> times, values;
  };
  std::vector<Keys> channels;
  // One flag per joint for translation, rotation and scale, in that order. A path without a
  // channel is compared with the node transform further down.
  std::vector<std::array<bool, 3>> animated(size_t(numJoints), {false, false, false});
  // Starting at the minimum makes std::max apply the lower bound, so a model whose latest key is
  // at 0 still expects 0.001 s.
  float duration = 0.001f;
  for (const tinygltf::AnimationChannel& channel : animation.channels) {
    const auto joint = jointByName.find(Util::ToLowerAscii(model.nodes[size_t(channel.target_node)].name));
    // Channels the skeleton cannot take, and weights, are passed over before their times are read,
    // so they do not lengthen the expected duration.
    if (joint == jointByName.end() || channel.target_path == "weights") continue;
    const tinygltf::AnimationSampler& sampler = animation.samplers[size_t(channel.sampler)];
    Keys keys{joint->second, channel.target_path, OracleFloats(model, sampler.input), OracleFloats(model, sampler.output)};
    for (const float t : keys.times) duration = std::max(duration, t);
    // Anything that is neither translation nor rotation counts as scale here; weights were already
    // filtered out above.
    const int slot = keys.path == "translation" ? 0 : keys.path == "rotation" ? 1 : 2;
    animated[size_t(keys.joint)][size_t(slot)] = true;
    channels.push_back(std::move(keys));
  }
  EXPECT_FLOAT_EQ(clip.GetDuration(), duration);

  size_t compared = 0;
  for (const Keys& keys : channels) {
    SCOPED_TRACE(skeleton.data->JointNames()[size_t(keys.joint)] + " " + keys.path);
    const size_t n = keys.times.size();
    // Samples the clip at `ratio` and compares the channel's joint with key number `key` of the
    // file.
    auto check = [&](float ratio, size_t key) {
      const Rig::Transform actual = Sample(clip, ratio, numJoints)[size_t(keys.joint)];
      if (keys.path == "rotation") {
        const float* v = &keys.values[key * 4];
        EXPECT_LE(RotationError(actual.rotation, {v[0], v[1], v[2], v[3]}), kRotationTolerance) << "key " << key;
      } else {
        const float* v = &keys.values[key * 3];
        EXPECT_LE(VectorError(keys.path == "translation" ? actual.translation : actual.scale, {v[0], v[1], v[2]}),
                  kTranslationTolerance)
            << "key " << key;
      }
      ++compared;
    };
    // Sampling takes a fraction of the whole clip, so key times are divided by the common duration
    // and not by the channel's own last time. A key at 0.354 s in a 0.708 s clip is checked at
    // 0.5.
    for (size_t k = 0; k < n; ++k) check(keys.times[k] / duration, k);
    // A channel may start after 0 or end before the clip does, so its first key must hold at ratio
    // 0 and its last at ratio 1.
    check(0.f, 0);
    check(1.f, n - 1);
  }
  // A path without a channel is constant over the clip, so one sample in the middle is enough to
  // judge it.
  const std::vector<Rig::Transform> middle = Sample(clip, 0.5f, numJoints);
  for (int j = 0; j < numJoints; ++j) {
    if (!fallback[size_t(j)]) continue;
    SCOPED_TRACE(skeleton.data->JointNames()[size_t(j)]);
    const Rig::Transform& expected = *fallback[size_t(j)];
    const Rig::Transform& actual = middle[size_t(j)];
    if (!animated[size_t(j)][0]) {
      EXPECT_LE(VectorError(actual.translation, expected.translation), kTranslationTolerance);
    }
    if (!animated[size_t(j)][1]) {
      EXPECT_LE(RotationError(actual.rotation, expected.rotation), kRotationTolerance);
    }
    if (!animated[size_t(j)][2]) {
      EXPECT_LE(VectorError(actual.scale, expected.scale), kTranslationTolerance);
    }
  }
  // Guards against passing without having checked anything, for instance if no channel's node had
  // matched a joint.
  EXPECT_GT(compared, 0u);
}

// ---------------------------------------------------------------------------------------------
// Real files

TEST(GltfImport, RealFilesMatchTheirOwnKeys) {
  VYR_REQUIRE_GLTF_FOLDER(folder);
  // Covers binary and text files, from a single animated triangle to rigs, and one file holding
  // two animations.
  const char* kFiles[] = {"Fox/Fox.glb",
                          "RiggedFigure/RiggedFigure.gltf",
                          "RiggedSimple/RiggedSimple.gltf",
                          "BoxAnimated/BoxAnimated.gltf",
                          "BoxAnimated-2anims/BoxAnimated.gltf",
                          "SimpleSkin/SimpleSkin.gltf",
                          "SimpleSkin-assimp/simple_skin.gltf",
                          "AnimatedTriangle/AnimatedTriangle.gltf"};
  for (const char* file : kFiles) {
    // Names the file in every failure below. The ASSERTs return from the whole test, so one
    // unreadable file also ends the check of those after it.
    SCOPED_TRACE(file);
    tinygltf::Model model;
    ASSERT_TRUE(LoadWithTinyGltf(folder / file, model));
    // A skeleton of the file's own nodes. Unnamed nodes fold into one joint named "", which every
    // unnamed node's channels then drive.
    const std::unique_ptr<OzzSkeleton> skeleton = SkeletonOfModel(model);
    ASSERT_NE(skeleton, nullptr);
    // This load goes through the path-based entry, whereas the synthetic tests mostly hand over
    // bytes in memory.
    const std::unique_ptr<imp::GltfAssetData> data = imp::LoadGltfAsset(folder / file);
    ASSERT_NE(data, nullptr);
    // The loop uses one index for both lists, so they must have the same length and order before
    // anything is compared.
    ASSERT_EQ(data->asset.animations.size(), model.animations.size());
    for (size_t a = 0; a < model.animations.size(); ++a) {
      SCOPED_TRACE("animation " + std::to_string(a));
      const std::unique_ptr<OzzAnimation> clip = imp::ConvertAnimation(*data, data->asset.animations[a], *skeleton);
      ASSERT_NE(clip, nullptr);
      EXPECT_FALSE(clip->HasFaceAnimation());
      ExpectClipMatchesModel(model, a, *clip, *skeleton);
    }
  }
}

TEST(GltfImport, SelectsAnimationsByLowerCaseName) {
  VYR_REQUIRE_GLTF_FOLDER(folder);
  const std::unique_ptr<imp::GltfAssetData> fox = imp::LoadGltfAsset(folder / "Fox/Fox.glb");
  ASSERT_NE(fox, nullptr);
  // SelectAnimation returns a pointer into this vector, so the results are compared by address and
  // not by name.
  const auto& animations = fox->asset.animations;
  ASSERT_EQ(animations.size(), 3u);
  // An empty id selects the first animation of the file.
  EXPECT_EQ(imp::SelectAnimation(*fox, ""), &animations[0]);
  EXPECT_EQ(imp::SelectAnimation(*fox, "survey"), &animations[0]);
  EXPECT_EQ(imp::SelectAnimation(*fox, "walk"), &animations[1]);
  EXPECT_EQ(imp::SelectAnimation(*fox, "run"), &animations[2]);
  EXPECT_EQ(animations[1].name, "Walk");
  // Ids arrive lower-cased; only the file's names are folded.
  EXPECT_EQ(imp::SelectAnimation(*fox, "Walk"), nullptr);
  // The whole name must match; a prefix is not enough.
  EXPECT_EQ(imp::SelectAnimation(*fox, "wal"), nullptr);
  EXPECT_EQ(imp::SelectAnimation(*fox, "jump"), nullptr);

  // Each imports its own clip: Survey 0–3.417 s, Walk 0–0.708 s, Run 0–1.158 s.
  tinygltf::Model model;
  ASSERT_TRUE(LoadWithTinyGltf(folder / "Fox/Fox.glb", model));
  const std::unique_ptr<OzzSkeleton> skeleton = SkeletonOfModel(model);
  // Import parses these bytes again for each id, separately from `fox`, which serves for the
  // selection checks and the index below.
  const std::vector<uint8_t> bytes = ReadFile(folder / "Fox/Fox.glb");
  const std::pair<const char*, float> kClips[] = {{"", 3.417f}, {"survey", 3.417f}, {"walk", 0.708f}, {"run", 1.158f}};
  for (const auto& [id, duration] : kClips) {
    SCOPED_TRACE(id);
    const std::unique_ptr<OzzAnimation> clip = Import(bytes, *skeleton, id);
    ASSERT_NE(clip, nullptr);
    EXPECT_NEAR(clip->GetDuration(), duration, 1e-3f);
    // The distance between the selected pointer and the start of the array is the animation's
    // index: "walk" gives 1. The model was read from the same file, so that index fits its list as
    // well.
    ExpectClipMatchesModel(model, size_t(imp::SelectAnimation(*fox, id) - animations.data()), *clip, *skeleton);
  }

  // This file loads but has no animation to pick, so even the empty id gives null. A null here is
  // therefore distinct from a failed load.
  const std::unique_ptr<imp::GltfAssetData> none = imp::LoadGltfAsset(folder / "SimpleSparseAccessor/SimpleSparseAccessor.gltf");
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(imp::SelectAnimation(*none, ""), nullptr);
}

TEST(GltfImport, FilesWithoutUsableChannelsLoadAsRestClips) {
  VYR_REQUIRE_GLTF_FOLDER(folder);
  // Weights channels on meshes without "targetNames": nothing maps, so nothing is read (not even
  // AnimatedMorphCube's external buffer); every joint holds its node transform for 0.001 s.
  for (const char* file : {"SimpleMorph/SimpleMorph.gltf", "AnimatedMorphCube/AnimatedMorphCube.gltf"}) {
    SCOPED_TRACE(file);
    const std::unique_ptr<imp::GltfAssetData> data = imp::LoadGltfAsset(folder / file);
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(data->meshTargetNames.empty());
    // One joint named after the cube's node and one that no node has, so both sources of a rest
    // value, node transform and identity, are in play.
    const std::unique_ptr<OzzSkeleton> skeleton = Skeleton({{"AnimatedMorphCube", ""}, {"Other", ""}});
    const std::unique_ptr<OzzAnimation> clip = imp::ConvertAnimation(*data, *imp::SelectAnimation(*data, ""), *skeleton);
    // Skipping every channel is not a failure: the result is a clip of the minimum length without
    // face data.
    ASSERT_NE(clip, nullptr);
    EXPECT_FALSE(clip->HasFaceAnimation());
    EXPECT_FLOAT_EQ(clip->GetDuration(), 0.001f);
  }
  // Fox for a skeleton sharing none of its names: identity everywhere.
  const std::unique_ptr<OzzSkeleton> chain = Chain();
  const std::unique_ptr<OzzAnimation> clip = Import(ReadFile(folder / "Fox/Fox.glb"), *chain, "run");
  ASSERT_NE(clip, nullptr);
  EXPECT_FLOAT_EQ(clip->GetDuration(), 0.001f);
  // Exact equality holds here: identity comes through building and sampling without rounding.
  for (const Rig::Transform& t : Sample(*clip, 0.5f, 3)) EXPECT_EQ(t, Rig::Transform::Identity());
}

TEST(GltfImport, RefusesFilesWhoseChannelsNeedAnExternalBuffer) {
  VYR_REQUIRE_GLTF_FOLDER(folder);
  const std::unique_ptr<OzzSkeleton> chain = Chain();
  // Fox.gltf parses (its buffer is Fox.bin beside it), but no channel's data is in memory.
  const std::unique_ptr<imp::GltfAssetData> fox = imp::LoadGltfAsset(folder / "Fox/Fox.gltf");
  ASSERT_NE(fox, nullptr);
  tinygltf::Model model;
  ASSERT_TRUE(LoadWithTinyGltf(folder / "Fox/Fox.glb", model));
  const std::unique_ptr<OzzSkeleton> skeleton = SkeletonOfModel(model);
  // The raw build and the full conversion are tried on different animations, and both must refuse.
  EXPECT_EQ(imp::BuildRawAnimation(*fox, fox->asset.animations[0], *skeleton), nullptr);
  EXPECT_EQ(imp::ConvertAnimation(*fox, fox->asset.animations[1], *skeleton), nullptr);
  // Without a joint of its names, Fox.gltf reads nothing and loads.
  EXPECT_NE(imp::ConvertAnimation(*fox, fox->asset.animations[0], *chain), nullptr);

  // AnimatedMorphCube with face names on its mesh: now its weights must be read, from its .bin.
  std::string text;
  // Reads the file as text so that the mesh can be edited before parsing.
  for (const uint8_t c : ReadFile(folder / "AnimatedMorphCube/AnimatedMorphCube.gltf")) text += char(c);
  // The first "primitives" key lies inside the first mesh object, so text inserted before it
  // becomes another member of that mesh. The inserted piece ends in a comma to keep the JSON
  // valid.
  const size_t at = text.find("\"primitives\"");
  ASSERT_NE(at, std::string::npos);
  // The same game name serves for both targets: one usable name is enough to make the weights
  // needed.
  const std::string& morph = imp::GetFaceMorphNames()[7];
  text.insert(at, R"("extras":{"targetNames":[")" + morph + R"(",")" + morph + R"("]},)");
  const std::unique_ptr<imp::GltfAssetData> cube = imp::LoadGltfAssetFromMemory(Bytes(text));
  ASSERT_NE(cube, nullptr);
  // The names are stored under the index of their mesh.
  EXPECT_EQ(cube->meshTargetNames.at(0), (std::vector<std::string>{morph, morph}));
  // The chain shares no joint with this file, so the refusal can come only from the weights
  // channel and its external data.
  EXPECT_EQ(imp::ConvertAnimation(*cube, cube->asset.animations[0], *chain), nullptr);
}

// zlib's one-shot compressor (a zlib stream) and its gzip file writer, independent of ours.
std::vector<uint8_t> ZlibCompress(const std::vector<uint8_t>& in) {
  // compressBound gives the largest size the output could take. compress2 reads `size` as the room
  // available and overwrites it with the length written, so the vector is cut to that afterwards.
  uLongf size = compressBound(uLong(in.size()));
  std::vector<uint8_t> out(size);
  EXPECT_EQ(compress2(out.data(), &size, in.data(), uLong(in.size()), 9), Z_OK);
  out.resize(size);
  return out;
}

fs::path GzWrite(const fs::path& file, const std::vector<uint8_t>& in) {
  // The 9 in the mode string is the compression level, as with compress2 above.
  gzFile gz = gzopen(file.c_str(), "wb9");
  EXPECT_NE(gz, nullptr);
  EXPECT_EQ(gzwrite(gz, in.data(), unsigned(in.size())), int(in.size()));
  // gzclose flushes the remaining data and writes the trailer, so the file is complete only from
  // here on. Returning the path lets the call stand inside a list of files.
  EXPECT_EQ(gzclose(gz), Z_OK);
  return file;
}

TEST(GltfImport, CompressedCopiesLoadLikeTheOriginal) {
  VYR_REQUIRE_GLTF_FOLDER(folder);
  const TempDir dir;
  const fs::path original = folder / "Fox/Fox.glb";
  const std::vector<uint8_t> bytes = ReadFile(original);
  tinygltf::Model model;
  ASSERT_TRUE(LoadWithTinyGltf(original, model));
  const std::unique_ptr<OzzSkeleton> skeleton = SkeletonOfModel(model);
  const int numJoints = skeleton->NumJoints();

  // Takes the path through the whole import with the same animation and skeleton, so results can
  // differ only by how the file was stored.
  auto load = [&](const fs::path& path) -> std::unique_ptr<OzzAnimation> {
    const std::unique_ptr<imp::GltfAssetData> data = imp::LoadGltfAsset(path);
    if (!data) return nullptr;
    return imp::ConvertAnimation(*data, *imp::SelectAnimation(*data, "walk"), *skeleton);
  };
  const std::unique_ptr<OzzAnimation> reference = load(original);
  ASSERT_NE(reference, nullptr);

  const std::vector<uint8_t> zlib = ZlibCompress(bytes);
  // One copy in gzip form, one as a zlib stream, and one left plain under a .gz name.
  const fs::path kCopies[] = {GzWrite(dir.Path() / "fox.glb.gz", bytes), dir.Write("fox.glb.z", zlib),
                              // Not gzip at all: the content decides, not the suffix.
                              dir.Write("plain.glb.gz", bytes)};
  for (const fs::path& copy : kCopies) {
    SCOPED_TRACE(copy.filename().string());
    const std::unique_ptr<OzzAnimation> clip = load(copy);
    ASSERT_NE(clip, nullptr);
    // Equality is exact, not within a tolerance: once unpacked, the bytes are identical and the
    // conversion must give the same result.
    EXPECT_EQ(clip->GetDuration(), reference->GetDuration());
    // Both ends and two points inside, so interpolated poses are compared too.
    for (const float ratio : {0.f, 0.3f, 0.77f, 1.f}) {
      const std::vector<Rig::Transform> expected = Sample(*reference, ratio, numJoints);
      const std::vector<Rig::Transform> actual = Sample(*clip, ratio, numJoints);
      for (int j = 0; j < numJoints; ++j) EXPECT_EQ(actual[size_t(j)], expected[size_t(j)]) << j;
    }
  }
  // The in-memory entry unpacks compressed input as well, not just the one that takes a path.
  EXPECT_NE(Import(zlib, *skeleton, "walk"), nullptr);

  const std::vector<uint8_t> gzip = ReadFile(dir.Path() / "fox.glb.gz");
  // A gzip file ends in 8 bytes of checksum and length. Cutting 9 removes these and the last byte
  // of the compressed data, so neither may be silently ignored.
  const fs::path kBad[] = {dir.Write("cut.glb.gz", {gzip.begin(), gzip.end() - 9}),
                           dir.Write("cut.glb.z", {zlib.begin(), zlib.begin() + ptrdiff_t(zlib.size() / 2)}),
                           dir.Write("junk.gz", Bytes("this is not a glTF file")), dir.Path() / "missing.glb"};
  for (const fs::path& bad : kBad) {
    SCOPED_TRACE(bad.filename().string());
    EXPECT_EQ(imp::LoadGltfAsset(bad), nullptr);
  }
}

// ---------------------------------------------------------------------------------------------
// Synthetic files: the rules one by one

struct Fixture {
  GlbBuilder b;
  // Creates animation 0, which Channel() adds to, so a Fixture can be given channels at once.
  Fixture() { b.AddAnimation({"clip", {}, {}}); }
  // Gives each channel a sampler of its own, even when two share an input accessor. Sampler and
  // channel numbers therefore agree in a file built this way, which the tests that edit or report
  // on channels by index rely on. Without a node the channel has no target.
  void Channel(std::optional<int> node, std::string path, int input, int output, std::string interpolation = {}) {
    GlbBuilder::Animation& a = b.AnimationAt(0);
    // The sampler goes in first because the channel refers to it by the list's last index: after
    // the first push the size is 1 and the index is 0.
    a.samplers.push_back({input, output, std::move(interpolation)});
    a.channels.push_back({int(a.samplers.size() - 1), node, std::move(path)});
  }
  std::vector<uint8_t> Glb() const { return b.Glb(); }
};

template <class Key>
void ExpectKeys(const std::vector<Key>& keys, std::vector<std::pair<float, decltype(Key::value)>> expected) {
  // ASSERT leaves only this helper, which prevents indexing past the shorter list; the calling
  // test goes on. Times and values are then compared exactly, which works because raw keys are not
  // yet compressed.
  ASSERT_EQ(keys.size(), expected.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(keys[i].time, expected[i].first) << i;
    EXPECT_EQ(keys[i].value, expected[i].second) << i;
  }
}

TEST(GltfImport, BuildsOneTrackPerJointFromChannelsAndNodeTransforms) {
  Fixture f;
  const Float3 hipT{0, 1, 0}, hipS{2, 2, 2}, shinT{0, 0.5f, 0};
  // 0.6² + 0.8² = 1, so this is a unit quaternion and can be expected back unchanged.
  const Quaternion hipR{0, 0, 0.6f, 0.8f};
  // Node names differ in case from the joints Root and Hip on purpose, to show that matching
  // ignores it.
  const int root = f.b.AddNode({.name = "ROOT", .translation = Float3{1, 2, 3}});
  const int hip = f.b.AddNode({.name = "hip", .translation = hipT, .rotation = hipR, .scale = hipS});
  // Matched by its "original_name"; the node named "knee" is not, its own name being replaced.
  const int shin = f.b.AddNode({.name = "Shin", .translation = shinT, .originalName = "kNee"});
  const int notKnee = f.b.AddNode({.name = "knee", .translation = Float3{5, 5, 5}, .originalName = "other"});
  // A later node of the same name overwrites the earlier one's transform.
  f.b.AddNode({.name = "root", .translation = Float3{7, 8, 9}});
  (void)root;

  // The three time lists differ in length and range. t2 starts at 0.25 s and ends at 1.5 s, inside
  // the 2 s clip, so its first and last keys have to extend to the ends.
  const float t3[] = {0.f, 0.5f, 2.f}, t2[] = {0.25f, 1.5f}, t01[] = {0.f, 1.f};
  const float translations[] = {1, 0, 0, 2, 0, 0, 3, 0, 0};
  const float rotations[] = {0, 0, 0, 1, 0, 1, 0, 0};
  const float scales[] = {1, 1, 1, 3, 3, 3};
  f.Channel(hip, "translation", f.b.AddTimes(t3), f.b.AddFloats(translations, "VEC3"));
  // Declared STEP, yet its keys are expected unchanged and the playback below to blend between
  // them.
  f.Channel(hip, "rotation", f.b.AddTimes(t2), f.b.AddFloats(rotations, "VEC4"), "STEP");
  f.Channel(shin, "scale", f.b.AddTimes(t01), f.b.AddFloats(scales, "VEC3"));
  // Aimed at the node called "knee", whose original name is "other". If the plain name were still
  // considered, these keys would land on the Knee joint and disturb the single translation key
  // expected there.
  f.Channel(notKnee, "translation", f.b.AddTimes(t01), f.b.AddFloats(scales, "VEC3"));

  const std::unique_ptr<OzzSkeleton> chain = Chain();
  const std::unique_ptr<RawOzzAnimation> raw = ImportRaw(f.Glb(), *chain);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->faceData, nullptr);
  // What a report says of the same file: every channel, which joint it drives, its keys.
  {
    // ImportRaw does not expose the report, so the file is loaded again and built with one.
    const auto asset = Serialization::GLTFImport::LoadGltfAssetFromMemory(f.Glb());
    ASSERT_NE(asset, nullptr);
    Serialization::GLTFImport::ImportReport report;
    ASSERT_NE(Serialization::GLTFImport::BuildRawAnimation(*asset, asset->asset.animations[0], *chain, &report), nullptr);
    ASSERT_EQ(report.channels.size(), 4u);
    // One entry per channel in file order; -1 stands for a channel that reaches no joint.
    const int joints[] = {int(kHip), int(kHip), int(kKnee), -1};
    const size_t keys[] = {3, 2, 2, 0};
    for (size_t c = 0; c < 4; ++c) {
      SCOPED_TRACE(c);
      EXPECT_EQ(report.channels[c].joint, joints[c]);
      EXPECT_EQ(report.channels[c].keys, keys[c]);
      // A skip reason is present for the fourth channel alone.
      EXPECT_EQ(report.channels[c].skipped.empty(), c < 3);
    }
    // The node is listed by its index in the file, not by name.
    EXPECT_EQ(report.unmatchedNodes, std::vector<uint32_t>{uint32_t(notKnee)});
  }
  const Rig::RawAnimation& a = *raw->animation;
  EXPECT_EQ(a.duration, 2.f);  // the latest key
  ASSERT_EQ(a.NumTracks(), 3);
  // A path without a channel gets one key at this time, holding the node's value or identity.
  const float pad = 1e-4f;
  ExpectKeys(a.tracks[kRoot].translations, {{pad, {7, 8, 9}}});
  ExpectKeys(a.tracks[kRoot].rotations, {{pad, Quaternion::Identity()}});
  ExpectKeys(a.tracks[kRoot].scales, {{pad, Float3::One()}});
  ExpectKeys(a.tracks[kHip].translations, {{0.f, {1, 0, 0}}, {0.5f, {2, 0, 0}}, {2.f, {3, 0, 0}}});
  ExpectKeys(a.tracks[kHip].rotations, {{0.25f, {0, 0, 0, 1}}, {1.5f, {0, 1, 0, 0}}});
  ExpectKeys(a.tracks[kHip].scales, {{pad, hipS}});
  ExpectKeys(a.tracks[kKnee].translations, {{pad, shinT}});
  ExpectKeys(a.tracks[kKnee].rotations, {{pad, Quaternion::Identity()}});
  ExpectKeys(a.tracks[kKnee].scales, {{0.f, {1, 1, 1}}, {1.f, {3, 3, 3}}});

  // Played: the step sampler interpolates; the first key extends back to time 0.
  const std::unique_ptr<OzzAnimation> clip = Import(f.Glb(), *chain);
  ASSERT_NE(clip, nullptr);
  // Ratios are fractions of the 2 s duration, so 1 s is 0.5.
  const std::vector<Rig::Transform> at1 = Sample(*clip, 1.f / 2.f, 3);  // 1 s
  // Hip's x goes from 2 at 0.5 s to 3 at 2 s. At 1 s it is (1 - 0.5) / 1.5 = 1/3 of the way, about
  // 2.333.
  EXPECT_LE(VectorError(at1[kHip].translation, {2 + 0.5f / 1.5f, 0, 0}), 1e-4);
  // Sixty percent of the way from (0, 0, 0, 1) to (0, 1, 0, 0) is (0, 0.6, 0, 0.4), which is then
  // normalised.
  const Quaternion nlerp = Rig::Normalize(Quaternion{0, 0.6f, 0, 0.4f});  // at (1 − 0.25) / 1.25
  EXPECT_LE(RotationError(at1[kHip].rotation, nlerp), 2e-4);
  EXPECT_LE(RotationError(Sample(*clip, 0.f, 3)[kHip].rotation, Quaternion::Identity()), 2e-4);
  // The last scale key is at exactly 1 s, so its value is reached here and held to the end of the
  // clip.
  EXPECT_LE(VectorError(at1[kKnee].scale, {3, 3, 3}), 1e-4);
  EXPECT_LE(VectorError(at1[kRoot].translation, {7, 8, 9}), 1e-4);
}

TEST(GltfImport, SkipsUnusableChannelsOneByOne) {
  struct Case {
    const char* name;
    // Receives the fixture and the index of a Hip node already in it, and adds the one channel
    // under test.
    std::function<void(Fixture&, int hip)> add;
    const char* reason;  // as the import report gives it
  };
  // The last time is 3 s, so a skipped channel whose times were counted by mistake would give a
  // duration of 3 s and not 0.001 s.
  const float t2[] = {0.f, 3.f};
  const float vec3x2[] = {1, 1, 1, 2, 2, 2}, vec3x3[] = {1, 1, 1, 2, 2, 2, 3, 3, 3};
  const float vec4x2[] = {0, 0, 0, 1, 0, 1, 0, 0}, vec4x6[] = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0,
                                                                0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  const Case kCases[] = {
      // In-tangent, value, out-tangent per key: three output elements per input element.
      {"cubic spline", [&](Fixture& f, int hip) {
         f.Channel(hip, "rotation", f.b.AddTimes(t2), f.b.AddFloats(vec4x6, "VEC4"), "CUBICSPLINE");
       }, "its times and values differ in count (a cubic-spline sampler?)"},
      {"key counts differ", [&](Fixture& f, int hip) {
         // Two times against three values is reported with the same reason as a cubic-spline
         // sampler, since it is the counts that are compared.
         f.Channel(hip, "translation", f.b.AddTimes(t2), f.b.AddFloats(vec3x3, "VEC3"));
       }, "its times and values differ in count (a cubic-spline sampler?)"},
      {"translation of VEC4", [&](Fixture& f, int hip) {
         f.Channel(hip, "translation", f.b.AddTimes(t2), f.b.AddFloats(vec4x2, "VEC4"));
       }, "an accessor has another element type"},
      {"rotation of VEC3", [&](Fixture& f, int hip) {
         f.Channel(hip, "rotation", f.b.AddTimes(t2), f.b.AddFloats(vec3x2, "VEC3"));
       }, "an accessor has another element type"},
      {"times of VEC3", [&](Fixture& f, int hip) {
         // Here it is the input accessor that has the wrong type; the values alone would be fine.
         f.Channel(hip, "scale", f.b.AddFloats(vec3x2, "VEC3"), f.b.AddFloats(vec3x2, "VEC3"));
       }, "an accessor has another element type"},
      {"unknown path", [&](Fixture& f, int hip) {
         f.Channel(hip, "pointer", f.b.AddTimes(t2), f.b.AddFloats(vec3x2, "VEC3"));
       }, "its target path is not translation, rotation, scale or weights"},
      {"no target node", [&](Fixture& f, int) {
         f.Channel(std::nullopt, "translation", f.b.AddTimes(t2), f.b.AddFloats(vec3x2, "VEC3"));
       }, "it has no target node, or the node index is out of range"},
      {"node of no joint", [&](Fixture& f, int) {
         // Adds a node that no joint of the chain is named after; Hip itself is then left without
         // a channel.
         const int tail = f.b.AddNode({.name = "tail"});
         f.Channel(tail, "translation", f.b.AddTimes(t2), f.b.AddFloats(vec3x2, "VEC3"));
       }, "its node matches no joint"},
      {"weights on a node without a mesh", [&](Fixture& f, int hip) {
         // The two times double as two scalar weights, so the count is plausible and the lack of a
         // mesh is what stops the channel.
         f.Channel(hip, "weights", f.b.AddTimes(t2), f.b.AddFloats(t2, "SCALAR"));
       }, "its node has no mesh"},
  };
  const std::unique_ptr<OzzSkeleton> chain = Chain();
  const Rig::Transform hipPose{{0, 1, 0}, {0, 0, 0.6f, 0.8f}, {2, 2, 2}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const int hip =
        f.b.AddNode({.name = "Hip", .translation = hipPose.translation, .rotation = hipPose.rotation, .scale = hipPose.scale});
    c.add(f, hip);
    const std::unique_ptr<RawOzzAnimation> raw = ImportRaw(f.Glb(), *chain);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->animation->duration, 0.001f);  // no key time counted
    EXPECT_EQ(raw->faceData, nullptr);
    const auto& track = raw->animation->tracks[kHip];
    // With its channel skipped, the joint falls back to its node transform, one key per path, as
    // if the channel were not in the file.
    ExpectKeys(track.translations, {{1e-4f, hipPose.translation}});
    ExpectKeys(track.rotations, {{1e-4f, hipPose.rotation}});
    ExpectKeys(track.scales, {{1e-4f, hipPose.scale}});
    const std::unique_ptr<OzzAnimation> clip = Import(f.Glb(), *chain);
    ASSERT_NE(clip, nullptr);
    // All tracks are constant, so the ratio chosen does not matter. This also shows that the
    // playable clip can be built from single keys.
    ExpectNear(Sample(*clip, 0.7f, 3)[kHip], hipPose);
    const auto asset = Serialization::GLTFImport::LoadGltfAssetFromMemory(f.Glb());
    ASSERT_NE(asset, nullptr);
    Serialization::GLTFImport::ImportReport report;
    // A skipped channel is no failure: the animation is still built, the reason is kept with the
    // channel, and the report's overall failure text stays empty.
    ASSERT_NE(Serialization::GLTFImport::BuildRawAnimation(*asset, asset->asset.animations[0], *chain, &report), nullptr);
    ASSERT_EQ(report.channels.size(), 1u);
    EXPECT_EQ(report.channels[0].skipped, c.reason);
    EXPECT_EQ(report.channels[0].keys, 0u);
    EXPECT_TRUE(report.failure.empty());
  }
}

TEST(GltfImport, ReadsNormalisedStridedAndSparseOutputs) {
  struct Case {
    const char* name;
    const char* path;
    // Adds the output data to the builder and returns its accessor index.
    std::function<int(GlbBuilder&)> output;  // two keys
    std::vector<float> expected;             // as read, before any normalisation by the builder
  };
  const float kSparseValue[] = {5, 6, 7};
  // Turns an accessor into a sparse one that replaces a single element. AddComponents and
  // AddFloats are used to get the index and the value into the file; only their buffer views are
  // needed, and the accessors they create stay unused. The index is written as an unsigned short,
  // and the sparse entry's component type is left at its default.
  auto sparse = [&](GlbBuilder& b, int accessor, double index, std::span<const float> value) {
    const double indices[] = {index};
    b.AccessorAt(accessor).sparse = GlbBuilder::Sparse{.count = 1};
    const int indexAccessor = b.AddComponents(indices, "SCALAR", GlbBuilder::kUnsignedShort, false);
    const int valueAccessor = b.AddFloats(value, "VEC3");
    b.AccessorAt(accessor).sparse->indicesView = *b.AccessorAt(indexAccessor).bufferView;
    b.AccessorAt(accessor).sparse->valuesView = *b.AccessorAt(valueAccessor).bufferView;
    return accessor;
  };
  const Case kCases[] = {
      {"rotation, normalised short", "rotation",
       [](GlbBuilder& b) {
         // Normalised shorts are divided by 32767, so 32767 becomes 1 and 23170 about 0.7071:
         // identity, then a quarter turn about y.
         const double c[] = {0, 0, 0, 32767, 0, 23170, 0, 23170};
         return b.AddComponents(c, "VEC4", GlbBuilder::kShort, true);
       },
       {0, 0, 0, 1, 0, 23170 / 32767.f, 0, 23170 / 32767.f}},
      {"rotation, normalised byte with -128", "rotation",
       [](GlbBuilder& b) {
         // Bytes are divided by 127, which would make -128 about -1.008; the result has to be
         // clamped to -1.
         const double c[] = {0, 0, 0, 127, -128, 0, 0, 0};
         return b.AddComponents(c, "VEC4", GlbBuilder::kByte, true);
       },
       {0, 0, 0, 1, -1, 0, 0, 0}},
      {"translation, unsigned short as is", "translation",
       [](GlbBuilder& b) {
         // Without the normalised flag the integers are taken at face value, so 65535 stays 65535
         // and does not become 1.
         const double c[] = {0, 300, 65535, 1, 2, 3};
         return b.AddComponents(c, "VEC3", GlbBuilder::kUnsignedShort, false);
       },
       {0, 300, 65535, 1, 2, 3}},
      {"scale, normalised unsigned byte 8 apart", "scale",
       [](GlbBuilder& b) {
         // Unsigned bytes are divided by 255: 51 gives 0.2, 102 gives 0.4, 204 gives 0.8. An
         // element takes 3 bytes but they lie 8 apart, so the second key must be read from byte 8
         // and not byte 3.
         const double c[] = {255, 0, 51, 102, 204, 255};
         return b.AddComponents(c, "VEC3", GlbBuilder::kUnsignedByte, true, 8);
       },
       {1, 0, 0.2f, 0.4f, 0.8f, 1}},
      {"translation, floats 20 apart", "translation",
       [](GlbBuilder& b) {
         // Elements of 12 bytes lie 20 apart, leaving 8 bytes of padding that must be stepped
         // over. All values are exact in binary.
         const double c[] = {-1.5, 2.25, 8, 0.125, -4, 16};
         return b.AddComponents(c, "VEC3", GlbBuilder::kFloat, false, 20);
       },
       {-1.5f, 2.25f, 8, 0.125f, -4, 16}},
      {"translation, sparse over a view", "translation",
       [&](GlbBuilder& b) {
         const float base[] = {1, 1, 1, 2, 2, 2};
         // Replaces element 1 of two, so the first key keeps its value from the view and the
         // second becomes (5, 6, 7).
         return sparse(b, b.AddFloats(base, "VEC3"), 1, kSparseValue);
       },
       {1, 1, 1, 5, 6, 7}},
      {"translation, sparse without a view", "translation",
       [&](GlbBuilder& b) {
         // An accessor without a view counts as all zeros. Replacing element 0 leaves the second
         // key at (0, 0, 0).
         const int zeros = b.AddAccessor({.count = 2, .type = "VEC3"});
         return sparse(b, zeros, 0, kSparseValue);
       },
       {5, 6, 7, 0, 0, 0}},
  };
  const std::unique_ptr<OzzSkeleton> chain = Chain();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const int knee = f.b.AddNode({.name = "Knee"});
    const float times[] = {0.f, 1.f};
    const int input = f.b.AddTimes(times);
    f.Channel(knee, c.path, input, c.output(f.b));
    const std::unique_ptr<RawOzzAnimation> raw = ImportRaw(f.Glb(), *chain);
    ASSERT_NE(raw, nullptr);
    const auto& track = raw->animation->tracks[kKnee];
    const bool rotation = std::string_view(c.path) == "rotation";
    // Floats per key: 4 for a quaternion, 3 for a vector. The two keys are flattened into `read`
    // so that one comparison serves all paths.
    const size_t n = rotation ? 4 : 3;
    std::vector<float> read;
    for (size_t k = 0; k < 2; ++k) {
      if (rotation) {
        // Stops before indexing if a channel was skipped, since the track would then hold one
        // fallback key and not two.
        ASSERT_EQ(track.rotations.size(), 2u);
        const Quaternion q = track.rotations[k].value;
        read.insert(read.end(), {q.x, q.y, q.z, q.w});
      } else {
        const bool scale = std::string_view(c.path) == "scale";
        ASSERT_EQ(scale ? track.scales.size() : track.translations.size(), 2u);
        const Float3 v = scale ? track.scales[k].value : track.translations[k].value;
        read.insert(read.end(), {v.x, v.y, v.z});
      }
    }
    ASSERT_EQ(read.size(), 2 * n);
    for (size_t i = 0; i < read.size(); ++i) EXPECT_NEAR(read[i], c.expected[i], 1e-6f) << i;
    // Values read from each of these layouts must also be accepted by the step that builds the
    // playable clip.
    EXPECT_NE(Import(f.Glb(), *chain), nullptr);
  }
}

TEST(GltfImport, AppendsChannelsOnOneJointAndPathInFileOrder) {
  const std::unique_ptr<OzzSkeleton> chain = Chain();
  // Builds a file with two translation channels for Hip, reached through two nodes. The first
  // always has keys at 0 and 1 s; the caller picks the times of the second.
  auto make = [](std::span<const float> secondTimes) {
    Fixture f;
    const int hip = f.b.AddNode({.name = "Hip"});
    // Its own name matches nothing, but its original name does, regardless of case.
    const int hipAlias = f.b.AddNode({.name = "other", .originalName = "HIP"});
    const float first[] = {0.f, 1.f};
    const float a[] = {0, 0, 0, 1, 0, 0}, b[] = {2, 0, 0, 3, 0, 0};
    f.Channel(hip, "translation", f.b.AddTimes(first), f.b.AddFloats(a, "VEC3"));
    // Another node of the same joint: the keys go to the same list, after the first channel's.
    f.Channel(hipAlias, "translation", f.b.AddTimes(secondTimes), f.b.AddFloats(b, "VEC3"));
    return f.Glb();
  };
  const float later[] = {2.f, 4.f};
  const std::unique_ptr<RawOzzAnimation> raw = ImportRaw(make(later), *chain);
  ASSERT_NE(raw, nullptr);
  ExpectKeys(raw->animation->tracks[kHip].translations,
             {{0.f, {0, 0, 0}}, {1.f, {1, 0, 0}}, {2.f, {2, 0, 0}}, {4.f, {3, 0, 0}}});
  const std::unique_ptr<OzzAnimation> clip = Import(make(later), *chain);
  ASSERT_NE(clip, nullptr);
  EXPECT_EQ(clip->GetDuration(), 4.f);
  // 3 s lies halfway between the keys at 2 s (x = 2) and 4 s (x = 3), so x is 2.5.
  EXPECT_LE(VectorError(Sample(*clip, 3.f / 4.f, 3)[kHip].translation, {2.5f, 0, 0}), 1e-4);

  // Overlapping times: the raw animation holds them, the builder refuses the file.
  const float overlapping[] = {1.f, 2.f};
  const std::unique_ptr<RawOzzAnimation> overlap = ImportRaw(make(overlapping), *chain);
  ASSERT_NE(overlap, nullptr);
  // The count of four shows that the duplicate time is kept at this stage, not merged or dropped.
  EXPECT_EQ(overlap->animation->tracks[kHip].translations.size(), 4u);
  EXPECT_EQ(Import(make(overlapping), *chain), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Face weights

const std::string& Morph(size_t index) { return imp::GetFaceMorphNames()[index]; }

TEST(GltfImport, RefusesValuesThatCannotPlayWithTheirReason) {
  // Every case drives the chain Root → Hip → Knee; the reason is what `vyrsim inspect` prints.
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    // Fills an empty fixture, adding the nodes it needs as well as the channels.
    std::function<void(Fixture&)> build;
    std::string failure;  // empty: loads
  };
  const float t2[] = {0.f, 1.f};
  // Two scale keys, 1 at the start and `value` at 1 s, so the size under test appears only in the
  // second key.
  const auto scaleKeys = [&](Fixture& f, int node, float value) {
    const float scales[] = {1, 1, 1, value, value, value};
    f.Channel(node, "scale", f.b.AddTimes(t2), f.b.AddFloats(scales, "VEC3"));
  };
  const Case kCases[] = {
      {"NaN translation key",
       [&](Fixture& f) {
         const int hip = f.b.AddNode({.name = "Hip"});
         const float values[] = {0, 0, 0, nan, 0, 0};
         f.Channel(hip, "translation", f.b.AddTimes(t2), f.b.AddFloats(values, "VEC3"));
       },
       "channel 0: its values are not all finite"},
      {"infinite rotation key after a good channel",
       [&](Fixture& f) {
         const int hip = f.b.AddNode({.name = "Hip"});
         // This channel is valid, so the failure must name channel 1, counted in file order, and
         // one good channel does not rescue the file.
         scaleKeys(f, hip, 2.f);
         const float values[] = {0, 0, 0, 1, 0, inf, 0, 1};
         f.Channel(hip, "rotation", f.b.AddTimes(t2), f.b.AddFloats(values, "VEC4"));
       },
       "channel 1: its values are not all finite"},
      {"scale key of 1e38", [&](Fixture& f) { scaleKeys(f, f.b.AddNode({.name = "Knee"}), 1e38f); },
       "channel 0: its values are too large to play (beyond 1e18)"},
      {"NaN face weight",
       [&](Fixture& f) {
         // A mesh with a usable morph name is needed, since a weights channel that maps to nothing
         // would be skipped before its values mattered.
         const int mesh = f.b.AddMesh({.morphTargets = 1, .targetNames = std::vector<std::string>{Morph(3)}});
         const int head = f.b.AddNode({.name = "head", .mesh = mesh});
         const float weights[] = {0.5f, nan};
         f.Channel(head, "weights", f.b.AddTimes(t2), f.b.AddFloats(weights, "SCALAR"));
       },
       "channel 0: its values are not all finite"},
      {"node scale of 1e38", [&](Fixture& f) { f.b.AddNode({.name = "hip", .scale = Float3{1e38f, 1e38f, 1e38f}}); },
       "the transform of the node for joint \"Hip\" is not finite or too large to play"},
      {"node scales that overflow together",
       [&](Fixture& f) {
         // Each scale is within 1e18 by itself, but Hip's composed scale is 1e10 · 1e10 = 1e20.
         // The limit therefore has to be checked along the chain, not per joint.
         f.b.AddNode({.name = "Root", .scale = Float3{1e10f, 1e10f, 1e10f}});
         f.b.AddNode({.name = "Hip", .scale = Float3{1e10f, 1e10f, 1e10f}});
       },
       "joint \"Hip\" overflows when composed with its parents (scale or reach beyond 1e18)"},
      {"a keyed scale and a far translation below it",
       [&](Fixture& f) {
         // The scale reaches 1e9 only in a key, and the translation below it is a node transform.
         // Their product, 1e19, exceeds 1e18, so keyed and unkeyed values must be combined in the
         // check.
         scaleKeys(f, f.b.AddNode({.name = "Hip"}), 1e9f);
         f.b.AddNode({.name = "Knee", .translation = Float3{1e10f, 0, 0}});
       },
       "joint \"Knee\" overflows when composed with its parents (scale or reach beyond 1e18)"},
      {"large values that compose within range",
       [&](Fixture& f) {
         // The counterpart that must load: 1e8 · 1e8 = 1e16 for Hip, and a reach of 10 · 1e16 =
         // 1e17 for Knee, still under 1e18.
         f.b.AddNode({.name = "Root", .scale = Float3{1e8f, 1e8f, 1e8f}});
         scaleKeys(f, f.b.AddNode({.name = "Hip"}), 1e8f);
         f.b.AddNode({.name = "Knee", .translation = Float3{1e1f, 0, 0}});
       },
       ""},
      {"a NaN key on a node that drives no joint",
       [&](Fixture& f) {
         // No joint is named Tail, so its bad key cannot reach the clip and must not cause a
         // refusal.
         const float values[] = {0, 0, 0, nan, 0, 0};
         f.Channel(f.b.AddNode({.name = "Tail"}), "translation", f.b.AddTimes(t2), f.b.AddFloats(values, "VEC3"));
       },
       ""},
  };
  const std::unique_ptr<OzzSkeleton> chain = Chain();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.build(f);
    const std::vector<uint8_t> glb = f.Glb();
    const auto asset = imp::LoadGltfAssetFromMemory(glb);
    ASSERT_NE(asset, nullptr);
    const Serialization::Gltf::Animation& animation = asset->asset.animations[0];
    // A separate report for each of the three entry points, so that what one writes cannot hide
    // what another leaves out.
    imp::ImportReport report, checked, converted;
    // A result and a failure text exclude each other: exactly one of them is there.
    EXPECT_EQ(imp::BuildRawAnimation(*asset, animation, *chain, &report) != nullptr, c.failure.empty());
    EXPECT_EQ(report.failure, c.failure);
    // The check without keys says the same; the clip loads exactly when the raw import does.
    EXPECT_EQ(imp::CheckAnimation(*asset, animation, *chain, checked), c.failure.empty());
    EXPECT_EQ(checked.failure, c.failure);
    // Sizes are checked first because the next loop indexes both lists together.
    ASSERT_EQ(checked.channels.size(), report.channels.size());
    for (size_t k = 0; k < report.channels.size(); ++k) EXPECT_EQ(checked.channels[k].skipped, report.channels[k].skipped);
    const std::unique_ptr<OzzAnimation> clip = imp::ConvertAnimation(*asset, animation, *chain, &converted);
    EXPECT_EQ(clip != nullptr, c.failure.empty());
    EXPECT_EQ(converted.failure, c.failure);
    if (clip) {
      // Runs for the cases that load, the large-value one included, and makes sure that staying
      // under the limits really gives finite poses.
      for (const Rig::Transform& joint : Sample(*clip, 0.5f, chain->NumJoints())) {
        EXPECT_TRUE(std::isfinite(joint.translation.x) && std::isfinite(joint.rotation.w) && std::isfinite(joint.scale.x));
      }
    }
  }
}

TEST(GltfImport, TextFilesMayStartWithAByteOrderMark) {
  const TempDir dir;
  Fixture f;
  const float t2[] = {0.f, 2.f}, values[] = {0, 0, 0, 1, 2, 3};
  f.Channel(f.b.AddNode({.name = "Hip"}), "translation", f.b.AddTimes(t2), f.b.AddFloats(values, "VEC3"));
  // These three bytes are the UTF-8 byte order mark, which is not part of JSON and has to be
  // stepped over before parsing.
  const std::string text = "\xEF\xBB\xBF" + f.b.Gltf();
  const std::vector<uint8_t> bytes(text.begin(), text.end());
  const std::unique_ptr<OzzSkeleton> chain = Chain();
  // In the second file the mark appears only after unpacking, so it has to be looked for in the
  // unpacked text.
  for (const fs::path& file : {dir.Write("bom.gltf", bytes), GzWrite(dir.Path() / "bom.gltf.gz", bytes)}) {
    SCOPED_TRACE(file.filename().string());
    const std::unique_ptr<imp::GltfAssetData> data = imp::LoadGltfAsset(file);
    ASSERT_NE(data, nullptr);
    const std::unique_ptr<OzzAnimation> clip = imp::ConvertAnimation(*data, *imp::SelectAnimation(*data, ""), *chain);
    ASSERT_NE(clip, nullptr);
    EXPECT_EQ(clip->GetDuration(), 2.f);
    // Ratio 1 falls on the last key, at 2 s, and these small whole numbers come back exactly.
    EXPECT_EQ(Sample(*clip, 1.f, chain->NumJoints())[kHip].translation, (Float3{1, 2, 3}));
  }
}

TEST(GltfImport, FaceMorphTablesComeFromTheGame) {
  const std::vector<std::string>& names = imp::GetFaceMorphNames();
  // Must hold before the loop, which indexes the game's table with the same numbers.
  ASSERT_EQ(names.size(), Animation::kFaceMorphCount);
  const auto game = RE::BSFaceGenAnimationData::GetMorphNames();
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(names[i], game[i]);
    // The map is the inverse of the list: looking up the name at position i gives i.
    EXPECT_EQ(imp::GetFaceMorphIndexMap().at(names[i]), int(i));
  }
  // Together with the loop, equal sizes show that the map has no extra entries and that no name
  // occurs twice.
  EXPECT_EQ(imp::GetFaceMorphIndexMap().size(), names.size());
}

TEST(GltfImport, MapsWeightsByTargetNameOntoFaceChannels) {
  Fixture f;
  // Target 0 maps to morph 10 and target 2 to morph 25. The middle one has no game name, but its
  // weights still take up a place in each key.
  const int mesh0 = f.b.AddMesh({.morphTargets = 3, .targetNames = std::vector<std::string>{Morph(10), "NotAGameMorph", Morph(25)}});
  // The same two morphs in the opposite order, so mapping by position would give wrong values.
  const int mesh1 = f.b.AddMesh({.morphTargets = 2, .targetNames = std::vector<std::string>{Morph(25), Morph(10)}});
  const int face = f.b.AddNode({.name = "face", .mesh = mesh0});
  const int lashes = f.b.AddNode({.name = "lashes", .mesh = mesh1});
  // Three keys of three targets, plus one element the integer division ignores; the declared
  // max (4 s), not the last key (2 s), scales the ratios. Morph 25 is all zeros here.
  const float times0[] = {0.f, 1.f, 2.f};
  const int input0 = f.b.AddTimes(times0);
  // Replaces the maximum that belongs to the keys. Their ratios become 0 / 4, 1 / 4 and 2 / 4.
  f.b.AccessorAt(input0).max = {4.0};
  // Weights are grouped by key, three to each: 10 / 3 = 3 whole keys and one left over. Morph 10
  // gets the first of each group: 0.1, 0.5, 0.3.
  const float weights0[] = {0.1f, 0.9f, 0.f, 0.5f, 0.9f, 0.f, 0.3f, 0.9f, 0.f, 0.7f};
  f.Channel(face, "weights", input0, f.b.AddFloats(weights0, "SCALAR"));
  // A later channel fills morph 25, emptied above; morph 10 is taken; its 2 s do not change the
  // face duration.
  const float times1[] = {0.f, 2.f};
  // In groups of two, morph 25 gets 0.2 and 0.4. The 0.8 and 0.6 belong to morph 10, which already
  // has keys from the first channel, and are dropped.
  const float weights1[] = {0.2f, 0.8f, 0.4f, 0.6f};
  f.Channel(lashes, "weights", f.b.AddTimes(times1), f.b.AddFloats(weights1, "SCALAR"));

  const std::unique_ptr<OzzSkeleton> chain = Chain();
  const std::unique_ptr<RawOzzAnimation> raw = ImportRaw(f.Glb(), *chain);
  ASSERT_NE(raw, nullptr);
  ASSERT_NE(raw->faceData, nullptr);
  EXPECT_EQ(raw->faceData->duration, 4.f);
  EXPECT_EQ(raw->animation->duration, 0.001f);  // weights never lengthen the skeletal clip
  for (size_t k = 0; k < Animation::kFaceMorphCount; ++k) {
    SCOPED_TRACE(k);
    const auto& keys = raw->faceData->faceTracks[k].keyframes;
    std::vector<std::pair<float, float>> expected = {{0.f, 0.f}};  // an empty channel's single key
    if (k == 10) expected = {{0.f, 0.1f}, {0.25f, 0.5f}, {0.5f, 0.3f}};
    // These keys are scaled by their own channel's 2 s, so the second sits at ratio 1 even though
    // the face lasts 4 s.
    if (k == 25) expected = {{0.f, 0.2f}, {1.f, 0.4f}};
    ASSERT_EQ(keys.size(), expected.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(keys[i].interpolation, Rig::TrackInterpolation::Linear);
      EXPECT_EQ(keys[i].ratio, expected[i].first);
      EXPECT_EQ(keys[i].value, expected[i].second);
    }
  }

  // Only a weights channel: a clip with face data and a 0.001 s skeletal part, played over the
  // face's length.
  const std::unique_ptr<OzzAnimation> clip = Import(f.Glb(), *chain);
  ASSERT_NE(clip, nullptr);
  EXPECT_TRUE(clip->HasSkeletalAnimation());
  EXPECT_TRUE(clip->HasFaceAnimation());
  EXPECT_FLOAT_EQ(clip->animation->Duration(), 0.001f);
  // The clip reports the longer of its parts, the face's 4 s and not the skeleton's 0.001 s.
  EXPECT_EQ(clip->GetDuration(), 4.f);
  EXPECT_EQ(clip->faceData->duration, 4.f);
  const auto quarter = SampleFace(*clip, 0.125f), late = SampleFace(*clip, 0.75f);
  for (size_t k = 0; k < Animation::kFaceMorphCount; ++k) {
    // At 0.125 morph 10 is halfway from 0.1 to 0.5, which is 0.3. Morph 25 runs from 0.2 to 0.4
    // over the whole clip: 0.2 + 0.125 · 0.2 = 0.225.
    const float expectedQuarter = k == 10 ? 0.3f : k == 25 ? 0.225f : 0.f;
    // At 0.75 morph 10 is past its last key at 0.5 and holds 0.3, while morph 25 is at 0.2 + 0.75
    // · 0.2 = 0.35.
    const float expectedLate = k == 10 ? 0.3f : k == 25 ? 0.35f : 0.f;
    EXPECT_NEAR(quarter[k], expectedQuarter, 1e-6f) << k;
    EXPECT_NEAR(late[k], expectedLate, 1e-6f) << k;
  }
}

TEST(GltfImport, FaceRatiosFollowTheDeclaredMaximum) {
  struct Case {
    const char* name;
    std::vector<float> times;
    // A double, so that 1e39 can be written to the file; it lies beyond the range of float, about
    // 3.4e38, and becomes infinite there.
    double max;
    std::vector<float> ratios;
    float duration;  // of the face
  };
  const Case kCases[] = {
      {"scaled by max", {0.5f, 1.f}, 2.0, {0.25f, 0.5f}, 2.f},
      {"clamped on both sides", {-1.f, 0.5f, 6.f}, 2.0, {0.f, 0.25f, 1.f}, 2.f},
      // A max that is no duration gives way to the last key time (0 / 0 would be NaN, and every
      // key after 0 would share one ratio).
      {"zero max", {0.f, 1.f}, 0.0, {0.f, 1.f}, 1.f},
      {"zero max, three keys", {0.f, 1.f, 4.f}, 0.0, {0.f, 0.25f, 1.f}, 4.f},
      {"negative max", {0.f, 1.f, 4.f}, -3.0, {0.f, 0.25f, 1.f}, 4.f},
      {"infinite max", {0.f, 1.f, 4.f}, 1e39, {0.f, 0.25f, 1.f}, 4.f},
      // With no key after 0 either, the face has no length.
      {"negative max, one key at 0", {0.f}, -3.0, {0.f}, 0.f},
      {"infinite max, one key at 0", {0.f}, 1e39, {0.f}, 0.f},
  };
  const std::unique_ptr<OzzSkeleton> chain = Chain();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const int mesh = f.b.AddMesh({.morphTargets = 1, .targetNames = std::vector<std::string>{Morph(3)}});
    const int face = f.b.AddNode({.name = "face", .mesh = mesh});
    const int input = f.b.AddTimes(c.times);
    // Overrides whatever maximum AddTimes declared, so the bound can disagree with the keys.
    f.b.AccessorAt(input).max = {c.max};
    // The weights are all the same because only the ratios matter. Being non-zero, they keep the
    // channel from counting as empty.
    std::vector<float> weights(c.times.size(), 0.5f);
    f.Channel(face, "weights", input, f.b.AddFloats(weights, "SCALAR"));
    const std::unique_ptr<RawOzzAnimation> raw = ImportRaw(f.Glb(), *chain);
    ASSERT_NE(raw, nullptr);
    ASSERT_NE(raw->faceData, nullptr);
    EXPECT_EQ(raw->faceData->duration, c.duration);
    const auto& keys = raw->faceData->faceTracks[3].keyframes;
    ASSERT_EQ(keys.size(), c.ratios.size());
    // Exact comparison works, as every expected ratio is a binary fraction: 0.5 / 2 = 0.25, while
    // 6 / 2 = 3 is clamped to 1 and -1 / 2 to 0.
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i].ratio, c.ratios[i]) << i;
  }
}

// A first weights channel keyed at 0 only, under a bound that is no duration, has no length: a
// later channel's gives the face's, and a clip that moves only its face plays over it.
TEST(GltfImport, TheFirstWeightsChannelWithALengthGivesTheFaces) {
  const std::unique_ptr<OzzSkeleton> chain = Chain();
  for (const double bound : {0.0, -3.0, 1e39}) {
    SCOPED_TRACE(bound);
    Fixture f;
    // The two nodes drive different morphs, 3 and 7, so neither channel takes the other's place.
    const int still = f.b.AddNode({.name = "still", .mesh = f.b.AddMesh({.morphTargets = 1, .targetNames = std::vector<std::string>{Morph(3)}})});
    const int moving = f.b.AddNode({.name = "moving", .mesh = f.b.AddMesh({.morphTargets = 1, .targetNames = std::vector<std::string>{Morph(7)}})});
    const float stillTimes[] = {0.f}, stillWeights[] = {0.5f};
    const int stillInput = f.b.AddTimes(stillTimes);
    f.b.AccessorAt(stillInput).max = {bound};
    f.Channel(still, "weights", stillInput, f.b.AddFloats(stillWeights, "SCALAR"));
    const float times[] = {0.f, 1.f, 2.f}, weights[] = {0.f, 1.f, 0.f};
    f.Channel(moving, "weights", f.b.AddTimes(times), f.b.AddFloats(weights, "SCALAR"));

    const std::unique_ptr<OzzAnimation> clip = Import(f.Glb(), *chain);
    ASSERT_NE(clip, nullptr);
    ASSERT_NE(clip->faceData, nullptr);
    EXPECT_EQ(clip->faceData->duration, 2.f);
    EXPECT_EQ(clip->GetDuration(), 2.f);
    // Ratio 0.5 is 1 s of the 2 s face, where morph 7 peaks at 1. Morph 3 has a single key and
    // holds 0.5 throughout.
    const auto late = SampleFace(*clip, 0.5f);
    EXPECT_EQ(late[3], 0.5f);
    EXPECT_EQ(late[7], 1.f);
  }
}

TEST(GltfImport, SkipsWeightsChannelsItCannotMap) {
  struct Case {
    const char* name;
    std::string meshExtras;           // raw extras of the mesh; empty: "targetNames" as given
    std::vector<std::string> names;   // target names
    // Two key times and two targets call for 4 weights. 3 leaves the second key incomplete, and 12
    // makes three values per key and target, the layout of a cubic-spline sampler.
    size_t outputCount;               // weights written
    bool withMax = true;
    const char* outputType = "SCALAR";
  };
  const Case kCases[] = {
      {"names not all strings", R"({"targetNames":["x",1]})", {}, 4},
      {"names not an array", R"({"targetNames":"x"})", {}, 4},
      {"no game name", "", {"left", "right"}, 4},
      {"one element short", "", {Morph(1), Morph(2)}, 3},
      {"three elements per key", "", {Morph(1), Morph(2)}, 12},
      {"no declared max", "", {Morph(1), Morph(2)}, 4, false},
      {"weights of VEC2", "", {Morph(1), Morph(2)}, 8, true, "VEC2"},
  };
  const std::unique_ptr<OzzSkeleton> chain = Chain();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    GlbBuilder::Mesh mesh{.morphTargets = 2, .extras = c.meshExtras};
    // Names are set only when no raw extras are given, so the two sources of "targetNames" cannot
    // compete.
    if (c.meshExtras.empty()) mesh.targetNames = c.names;
    const int face = f.b.AddNode({.name = "face", .mesh = f.b.AddMesh(mesh)});
    const float times[] = {0.f, 1.f};
    const int input = f.b.AddTimes(times);
    // Without a declared maximum a weights channel is skipped; there is no fallback to the last
    // key time as there is for a maximum of zero.
    if (!c.withMax) f.b.AccessorAt(input).max.clear();
    std::vector<float> weights(c.outputCount);
    for (size_t i = 0; i < weights.size(); ++i) weights[i] = 0.1f * float(i + 1);
    f.Channel(face, "weights", input, f.b.AddFloats(weights, c.outputType));
    const std::unique_ptr<RawOzzAnimation> raw = ImportRaw(f.Glb(), *chain);
    // A weights channel that cannot be mapped costs the clip its face data, but the rest of the
    // animation is still built.
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->faceData, nullptr);
  }

  // Two targets of one game name: the first takes the channel.
  Fixture f;
  const int face = f.b.AddNode({.name = "face", .mesh = f.b.AddMesh({.morphTargets = 2, .targetNames = std::vector<std::string>{Morph(3), Morph(3)}})});
  // By key: 0.2 and 0.7 at 0 s, 0.4 and 0.9 at 1 s. The first target's values are 0.2 and 0.4, and
  // the second target's must not be mixed in or replace them.
  const float times[] = {0.f, 1.f}, weights[] = {0.2f, 0.7f, 0.4f, 0.9f};
  f.Channel(face, "weights", f.b.AddTimes(times), f.b.AddFloats(weights, "SCALAR"));
  const std::unique_ptr<RawOzzAnimation> raw = ImportRaw(f.Glb(), *chain);
  ASSERT_NE(raw, nullptr);
  ASSERT_NE(raw->faceData, nullptr);
  const auto& keys = raw->faceData->faceTracks[3].keyframes;
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].value, 0.2f);
  EXPECT_EQ(keys[1].value, 0.4f);
}

// ---------------------------------------------------------------------------------------------
// Bad files: null, never a crash (the sanitizer build checks the "never")

// A rich small file: joint channels, a weights channel, a sparse accessor and a strided one.
GlbBuilder RichFile() {
  // The tests below edit this file by position: accessor 0 holds the shared key times, and
  // samplers and channels 0 to 3 are translation, rotation, weights and scale. Changing the order
  // in which things are added changes what those edits hit.
  Fixture f;
  const int mesh = f.b.AddMesh({.morphTargets = 2, .targetNames = std::vector<std::string>{Morph(5), Morph(6)}});
  // The child index 1 refers to the node added next, so the knee must follow directly.
  const int hip = f.b.AddNode({.name = "Hip", .translation = Float3{0, 1, 0}, .children = {1}});
  const int knee = f.b.AddNode({.name = "knee", .mesh = mesh});
  const float times[] = {0.f, 0.5f, 1.f};
  const int input = f.b.AddTimes(times);
  const float translations[] = {0, 0, 0, 1, 2, 3, 4, 5, 6};
  // Three rotations as normalised shorts: identity, a quarter turn about y and a half turn about
  // z. They are written 12 bytes apart although each takes 8.
  const double rotations[] = {0, 0, 0, 32767, 0, 23170, 0, 23170, 0, 0, 32767, 0};
  const float weights[] = {0, 1, 0.5f, 0.5f, 1, 0};
  const int translation = f.b.AddFloats(translations, "VEC3");
  f.Channel(hip, "translation", input, translation);
  f.Channel(knee, "rotation", input, f.b.AddComponents(rotations, "VEC4", GlbBuilder::kShort, true, 12));
  f.Channel(knee, "weights", input, f.b.AddFloats(weights, "SCALAR"));
  // Replaces the third element only. The scale accessor shares the translation's view, so its keys
  // are (0, 0, 0), (1, 2, 3) and (9, 9, 9).
  const double index[] = {2};
  const float value[] = {9, 9, 9};
  const int indices = f.b.AddComponents(index, "SCALAR", GlbBuilder::kUnsignedByte, false);
  const int values = f.b.AddFloats(value, "VEC3");
  const int sparse = f.b.AddAccessor({.bufferView = f.b.AccessorAt(translation).bufferView, .count = 3, .type = "VEC3"});
  f.b.AccessorAt(sparse).sparse = GlbBuilder::Sparse{.count = 1,
                                                    .indicesView = *f.b.AccessorAt(indices).bufferView,
                                                    .indicesComponent = GlbBuilder::kUnsignedByte,
                                                    .valuesView = *f.b.AccessorAt(values).bufferView};
  f.Channel(knee, "scale", input, sparse);
  return f.b;
}

TEST(GltfImport, TheRichFileLoads) {
  const std::unique_ptr<OzzSkeleton> chain = Chain();
  const GlbBuilder rich = RichFile();
  // The same content as a binary file and as text, since the tests below start from both forms.
  for (const std::vector<uint8_t>& bytes : {rich.Glb(), Bytes(rich.Gltf())}) {
    const std::unique_ptr<OzzAnimation> clip = Import(bytes, *chain);
    ASSERT_NE(clip, nullptr);
    EXPECT_TRUE(clip->HasFaceAnimation());
    // At the end of the clip the last keys apply. The knee's scale of 9 shows that the sparse
    // value replaced (4, 5, 6) from the shared view.
    const std::vector<Rig::Transform> end = Sample(*clip, 1.f, 3);
    EXPECT_LE(VectorError(end[kHip].translation, {4, 5, 6}), 1e-4);
    EXPECT_LE(VectorError(end[kKnee].scale, {9, 9, 9}), 1e-4);
    EXPECT_LE(RotationError(end[kKnee].rotation, {0, 0, 1, 0}), 2e-4);
    // Morph 5 is the first of two targets, with weights 0, 0.5 and 1; the middle key lies at ratio
    // 0.5.
    EXPECT_NEAR(SampleFace(*clip, 0.5f)[5], 0.5f, 1e-6f);
  }
}

// A GLB has a 12-byte header, then the JSON chunk's 4-byte length and 4-byte type, so the JSON
// begins at byte 20 and the BIN chunk follows it.
std::vector<uint8_t> WithoutBinChunk(std::vector<uint8_t> glb) {
  uint32_t jsonLength = 0;
  std::memcpy(&jsonLength, glb.data() + 12, 4);
  glb.resize(20 + jsonLength);
  const uint32_t total = uint32_t(glb.size());
  // The total length at byte 8 is corrected to the new size. Otherwise the file would be refused
  // for a wrong length and not for its absent binary data.
  std::memcpy(glb.data() + 8, &total, 4);
  return glb;
}

TEST(GltfImport, RefusesMalformedFilesWithoutCrashing) {
  using Edit = std::function<void(GlbBuilder&)>;
  struct Case {
    const char* name;
    Edit edit;
    // Most cases change the builder and write a GLB. A case that has to alter the bytes, or
    // replace them altogether, supplies its own writer.
    std::function<std::vector<uint8_t>(const GlbBuilder&)> write = [](const GlbBuilder& b) { return b.Glb(); };
  };
  const float nanTimes[] = {0.f, NAN, 1.f}, negativeTimes[] = {-0.5f, 0.5f, 1.f}, descending[] = {0.f, 1.f, 0.5f};
  // The returned edit keeps only a view of the times, so the arrays must outlive the loop that
  // runs it; they are declared in the test body for that reason.
  auto setTimes = [](std::span<const float> times) {
    return [times](GlbBuilder& b) {
      const int input = b.AddTimes(times);
      // Redirects every sampler, so no channel is left with the good times.
      for (auto& sampler : b.AnimationAt(0).samplers) sampler.input = input;
    };
  };
  const Case kCases[] = {
      {"channel sampler out of range", [](GlbBuilder& b) { b.AnimationAt(0).channels[0].sampler = 9; }},
      {"channel node out of range", [](GlbBuilder& b) { b.AnimationAt(0).channels[1].node = 99; }},
      {"sampler input out of range", [](GlbBuilder& b) { b.AnimationAt(0).samplers[0].input = 99; }},
      {"sampler output out of range", [](GlbBuilder& b) { b.AnimationAt(0).samplers[2].output = -1; }},
      {"node mesh out of range", [](GlbBuilder& b) { b.AddNode({.name = "x", .mesh = 4}); }},
      {"node child out of range", [](GlbBuilder& b) { b.AddNode({.name = "x", .children = {77}}); }},
      {"accessor view out of range", [](GlbBuilder& b) { b.AccessorAt(0).bufferView = 40; }},
      {"sparse view out of range", [](GlbBuilder& b) { b.AccessorAt(b.AnimationAt(0).samplers[3].output).sparse->valuesView = 40; }},
      {"sparse indices not increasing", [](GlbBuilder& b) {
         // Both sparse entries name element 1. Indices have to increase strictly, so a repeated
         // one is refused.
         const double twice[] = {1, 1};
         const float values[] = {1, 1, 1, 2, 2, 2};
         const int indices = *b.AccessorAt(b.AddComponents(twice, "SCALAR", GlbBuilder::kUnsignedByte, false)).bufferView;
         const int valueView = *b.AccessorAt(b.AddFloats(values, "VEC3")).bufferView;
         GlbBuilder::Sparse& sparse = *b.AccessorAt(b.AnimationAt(0).samplers[3].output).sparse;
         // Count and both views are changed together, leaving the order of the indices as the one
         // thing wrong.
         sparse.count = 2;
         sparse.indicesView = indices;
         sparse.valuesView = valueView;
       }},
      {"normalised unsigned int", [](GlbBuilder& b) {
         // glTF does not allow normalised unsigned ints. The count of nine numbers still makes
         // three keys, so the type alone is at fault.
         const double c[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
         b.AnimationAt(0).samplers[0].output = b.AddComponents(c, "VEC3", GlbBuilder::kUnsignedInt, true);
       }},
      {"huge count with a view", [](GlbBuilder& b) { b.AccessorAt(0).count = uint64_t(1) << 60; }},
      {"huge count without a view", [](GlbBuilder& b) {
         // Without a view there is no data to measure the count against. It has to be refused on
         // its own, before memory for that many zeros is asked for.
         b.AccessorAt(0).bufferView.reset();
         b.AccessorAt(0).count = 1000000000000ull;
       }},
      {"count past its view", [](GlbBuilder& b) { b.AccessorAt(0).count = 4; }},
      {"NaN key time", setTimes(nanTimes)},
      {"negative key time", setTimes(negativeTimes)},
      {"key times not ascending", setTimes(descending)},
      // 257 channels sharing one 65536-key sampler declare more keys than an import may hold.
      {"too many declared keys", [](GlbBuilder& b) {
         // The file stores 65536 keys once, but 257 channels each ask for a copy: 257 · 65536 =
         // 16,842,752 keys. The size of the file therefore says little about the memory an import
         // would need.
         std::vector<float> times(65536), values(65536 * 3);
         for (size_t i = 0; i < times.size(); ++i) times[i] = float(i);
         const int input = b.AddTimes(times);
         b.AnimationAt(0).samplers.push_back({input, b.AddFloats(values, "VEC3"), {}});
         for (int i = 0; i < 257; ++i)
           b.AnimationAt(0).channels.push_back({int(b.AnimationAt(0).samplers.size() - 1), 0, "translation"});
       }},
      {"GLB without its BIN chunk", [](GlbBuilder&) {}, [](const GlbBuilder& b) { return WithoutBinChunk(b.Glb()); }},
      {"external buffer", [](GlbBuilder&) {}, [](const GlbBuilder& b) { return Bytes(b.Gltf("rich.bin")); }},
      {"GLB version 1", [](GlbBuilder&) {}, [](const GlbBuilder& b) {
         std::vector<uint8_t> glb = b.Glb();
         // Byte 4 is the low byte of the version field, stored little-endian.
         glb[4] = 1;
         return glb;
       }},
      {"not glTF", [](GlbBuilder&) {}, [](const GlbBuilder&) { return Bytes("<html>"); }},
      {"gzip of nothing valid", [](GlbBuilder&) {}, [](const GlbBuilder&) {
         // A complete 10-byte gzip header followed by 0xFF, whose low bits announce a block type
         // that deflate reserves, so unpacking fails at the first block.
         return std::vector<uint8_t>{0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3, 0xFF};
       }},
  };
  const std::unique_ptr<OzzSkeleton> chain = Chain();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new file per case, so edits do not add up.
    GlbBuilder b = RichFile();
    c.edit(b);
    // The unedited file is shown to load in the test above, so a null here is due to the edit.
    EXPECT_EQ(Import(c.write(b), *chain), nullptr);
  }

  // Every truncation of a GLB cuts its header, chunks or data short of the declared lengths.
  const std::vector<uint8_t> glb = RichFile().Glb();
  // Starts at length 0, so empty input is covered, and stops one byte short of the whole file.
  for (size_t n = 0; n < glb.size(); ++n) EXPECT_EQ(Import({glb.data(), n}, *chain), nullptr) << n;
  // And of its gzip form.
  uLongf size = compressBound(uLong(glb.size()));
  // This is a zlib stream, which ends in a checksum, so losing even the last byte must be noticed.
  std::vector<uint8_t> z(size);
  ASSERT_EQ(compress2(z.data(), &size, glb.data(), uLong(glb.size()), 9), Z_OK);
  z.resize(size);
  // The uncut stream has to load, otherwise the nulls below would prove nothing.
  ASSERT_NE(Import(z, *chain), nullptr);
  for (size_t n = 0; n < z.size(); ++n) EXPECT_EQ(Import({z.data(), n}, *chain), nullptr) << n;
}

TEST(GltfImport, SurvivesMutatedFiles) {
  const std::unique_ptr<OzzSkeleton> chain = Chain();
  const GlbBuilder rich = RichFile();
  const std::vector<uint8_t> glb = rich.Glb(), text = Bytes(rich.Gltf());
  // Characters that carry structure or numbers in JSON. Writing them over others yields text that
  // is more often close to valid than random bytes would be.
  const char kJsonBytes[] = "{}[]\",:019-.eE";
  // The fixed seed repeats the same mutations in every run, so the iteration number in a failure
  // message is enough to reproduce it.
  test::SplitMix64 rng(77);
  int loaded = 0, refused = 0;
  for (int iteration = 0; iteration < 3000; ++iteration) {
    // One iteration in three starts from the text form, the others from the GLB. The copy keeps
    // the originals unchanged.
    std::vector<uint8_t> bytes = iteration % 3 == 2 ? text : glb;
    const size_t size = bytes.size();
    switch (rng.Next() % 4) {
      case 0:
        // Flips one bit in each of one to four randomly chosen bytes.
        for (int k = 1 + int(rng.Next() % 4); k > 0; --k) bytes[rng.Next() % size] ^= uint8_t(1u << (rng.Next() % 8));
        break;
      case 1: bytes[rng.Next() % size] = uint8_t(rng.Next()); break;
      case 2:
        for (int k = 1 + int(rng.Next() % 3); k > 0; --k)
          bytes[rng.Next() % size] = uint8_t(kJsonBytes[rng.Next() % (sizeof(kJsonBytes) - 1)]);
        break;
      default: {
        // A digit of some number in the JSON made larger.
        const size_t at = rng.Next() % size;
        // Puts a 9 in front of the digit, so 5 becomes 95. In a GLB this also shifts the rest of
        // the file by one byte against its declared lengths. When the chosen byte is no digit, the
        // file stays as it was and should load.
        if (bytes[at] >= '0' && bytes[at] <= '9') bytes.insert(bytes.begin() + ptrdiff_t(at), uint8_t('9'));
        break;
      }
    }
    const std::unique_ptr<OzzAnimation> clip = Import(bytes, *chain);
    // Refusing a mutated file is a valid outcome; the conditions below apply to what was accepted.
    if (!clip) {
      ++refused;
      continue;
    }
    ++loaded;
    // What loads has a finite duration and samples into finite transforms with unit rotations
    // and finite face weights, wherever it is sampled.
    ASSERT_TRUE(std::isfinite(clip->GetDuration())) << iteration;
    EXPECT_GE(clip->GetDuration(), 0.f) << iteration;
    // Both ends and a point inside, so interpolated values are covered as well as held ones.
    for (const float ratio : {0.f, 0.37f, 1.f}) {
      for (const Rig::Transform& t : Sample(*clip, ratio, 3)) {
        ASSERT_TRUE(std::isfinite(t.translation.x) && std::isfinite(t.translation.y) && std::isfinite(t.translation.z))
            << iteration;
        ASSERT_TRUE(std::isfinite(t.scale.x) && std::isfinite(t.scale.y) && std::isfinite(t.scale.z)) << iteration;
        // This is the squared length, so the rotation's own length may be off by about half the
        // tolerance.
        ASSERT_NEAR(Rig::Dot(t.rotation, t.rotation), 1.f, 1e-3f) << iteration;
      }
      for (const float w : SampleFace(*clip, ratio)) ASSERT_TRUE(std::isfinite(w)) << iteration;
    }
  }
  // At least a tenth of the 3000 files must fall on each side. If nearly all were refused, or
  // nearly all loaded, the loop would no longer exercise both paths.
  EXPECT_GT(loaded, 300);
  EXPECT_GT(refused, 300);
}

}  // namespace
