/*
 * Tests the glTF export, from the byte layout of the GLB container up to files rewritten on disk.
 * Clips are built in memory and exported, then read back as raw JSON, through tinygltf and through
 * the project's own parser and importer, so that a mistake made alike in writer and reader can
 * still show. Where the optimizer may drop keys, the sampling helpers compare poses instead of key
 * lists. The file tests start from one fixture with an exported clip in a temporary folder, and
 * compare bytes, folder entries and printed lines around each rewrite. Some of them fork or lower
 * process limits, so there the order of setup, call and restore matters.
 */
#include <gtest/gtest.h>

#include "Serialization/TinyGltfOracle.h"

#include <signal.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "Rig/SkeletonBuilder.h"
#include "Serialization/GLTFExport.h"
#include "Serialization/GLTFImport.h"
#include "Serialization/Gltf.h"
#include "Serialization/GltfWriter.h"
#include "Serialization/Streams.h"
#include "support/GlbBuilder.h"
#include "support/TempDir.h"
#include "support/Workload.h"

namespace {

namespace fs = std::filesystem;
namespace gw = Serialization::GltfWriter;
namespace gltf = Serialization::Gltf;
namespace ex = Serialization::GLTFExport;
namespace im = Serialization::GLTFImport;
using json = nlohmann::json;
using Rig::Float3;
using Rig::Quaternion;

constexpr float kPaddingKeySeconds = 1e-4f;  // the importer's key for a channel the file lacks

// ---------------------------------------------------------------------------------------------
// Fixtures and independent readers

uint32_t U32(const std::vector<uint8_t>& bytes, size_t at) {
  // Assembles the value from its lowest byte up, as GLB stores it, which works at any alignment
  // and on any host byte order. The caller must make sure that four bytes exist at the offset.
  return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
         uint32_t(bytes[at + 3]) << 24;
}

// The JSON chunk of a GLB, read straight from the container layout.
std::string JsonChunk(const std::vector<uint8_t>& glb) {
  // The first 20 bytes are the 12-byte file header and the 8-byte header of the first chunk, whose
  // length stands at offset 12. Input too short for either gives an empty string.
  if (glb.size() < 20) return {};
  const uint32_t length = U32(glb, 12);
  // The length is widened before the addition, so a huge value from the bytes can't wrap around
  // and pass the check.
  if (glb.size() < 20 + size_t(length)) return {};
  return std::string(glb.begin() + 20, glb.begin() + 20 + length);
}

// An empty or broken chunk makes json::parse throw, which ends the test as a failure.
json JsonOf(const std::vector<uint8_t>& glb) { return json::parse(JsonChunk(glb)); }

// A chain skeleton: names[0] is the root, each next joint the child of the previous.
std::shared_ptr<Animation::OzzSkeleton> ChainSkeleton(const std::vector<std::string>& names) {
  Rig::RawSkeleton raw;
  // Points at the list that takes the next joint and moves down to the new joint's children after
  // each push. Each list receives one element only, so no later push can move a joint that the
  // pointer leads into.
  std::vector<Rig::RawSkeleton::Joint>* level = &raw.roots;
  for (const std::string& name : names) {
    level->push_back({name, Rig::Transform::Identity(), {}});
    level = &level->back().children;
  }
  auto skeleton = std::make_shared<Animation::OzzSkeleton>();
  skeleton->data = Rig::SkeletonBuilder::Build(raw);
  skeleton->name = "TestRace";
  return skeleton;
}

// The same wrapping as in ChainSkeleton, for a hierarchy that is already built and may branch.
std::shared_ptr<Animation::OzzSkeleton> FromRaw(const Rig::RawSkeleton& raw) {
  auto skeleton = std::make_shared<Animation::OzzSkeleton>();
  skeleton->data = Rig::SkeletonBuilder::Build(raw);
  skeleton->name = "TestRace";
  return skeleton;
}

// A unit quaternion holds the sine and cosine of half the angle: 0 gives (0, 0, 0, 1), and 1 rad
// gives z of about 0.479 and w of about 0.878.
Quaternion AboutZ(float radians) { return {0.f, 0.f, std::sin(radians / 2), std::cos(radians / 2)}; }

std::vector<std::string> NumberedNames() {
  std::vector<std::string> names;
  // One name for each of the 104 face channels, so "m7" in an exported file can be traced straight
  // back to channel 7.
  for (int k = 0; k < 104; ++k) names.push_back(std::string(1, 'm').append(std::to_string(k)));
  return names;
}

// Exposes the folder as `path`, as the tests below read it.
struct TempDir : test::TempDir {
  // The base is constructed before the member, so Path() can already be called in the initialiser.
  TempDir() : test::TempDir("vyr-export"), path(Path()) {}
  const fs::path path;
};

// A file that can't be opened gives an empty vector and no error, so callers that need the file
// check its contents afterwards.
std::vector<uint8_t> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces what the file held before. Failures are not reported here and show up when the test
// reads the file.
void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

using test::IgnoreImage;

// Accessor elements as tinygltf sees them (tightly packed floats).
std::vector<float> OracleFloats(const tinygltf::Model& model, int accessorIndex) {
  // Adds the offset of the view and that of the accessor, then copies count times components
  // floats: three VEC3 elements are 9 floats, or 36 bytes. It ignores any stride, so it suits only
  // data packed like the exporter's.
  const tinygltf::Accessor& a = model.accessors[size_t(accessorIndex)];
  const tinygltf::BufferView& view = model.bufferViews[size_t(a.bufferView)];
  const size_t n = a.count * size_t(tinygltf::GetNumComponentsInType(uint32_t(a.type)));
  std::vector<float> out(n);
  std::memcpy(out.data(), model.buffers[size_t(view.buffer)].data.data() + view.byteOffset + a.byteOffset, n * 4);
  return out;
}

// Re-imports an exported GLB (plain or gzip) for `skeleton` through the importer.
std::unique_ptr<Animation::RawOzzAnimation> Reimport(std::span<const uint8_t> bytes,
                                                     const Animation::OzzSkeleton& skeleton) {
  // Null means that the bytes didn't load, that no animation was found, or that the builder
  // returned null. Callers assert on the result before using it.
  const std::unique_ptr<im::GltfAssetData> data = im::LoadGltfAssetFromMemory(bytes);
  if (!data) return nullptr;
  const gltf::Animation* animation = im::SelectAnimation(*data, "");
  if (!animation) return nullptr;
  return im::BuildRawAnimation(*data, *animation, skeleton);
}

// Ordinary comparison treats 0 and -0 as equal and NaN as unequal to itself. Comparing the bits
// tells the first pair apart and accepts identical NaNs.
bool SameBits(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

// Times must match bit for bit, while values use the equality of their type. The assertion on the
// sizes leaves only this helper, before the loop could index past the shorter list; the calling
// test goes on.
template <class Key>
void ExpectSameKeys(const std::vector<Key>& expected, const std::vector<Key>& actual, const char* what, int joint) {
  SCOPED_TRACE(testing::Message() << what << " of joint " << joint);
  ASSERT_EQ(expected.size(), actual.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(SameBits(expected[i].time, actual[i].time)) << "key " << i;
    EXPECT_EQ(expected[i].value, actual[i].value) << "key " << i;
  }
}

// What the importer gives back for exported joint tracks: the same rotation and translation keys,
// an empty channel as one padding key of the identity, and scale always as one padding key of 1.
void ExpectReimportedJoints(const Rig::RawAnimation& exported, const Rig::RawAnimation& reimported) {
  // The first argument is what the exporter reports it wrote, after optimizing, and not the clip
  // it was given. Scale keys of the exported tracks are never looked at, because the export writes
  // rotation and translation channels only.
  ASSERT_EQ(exported.NumTracks(), reimported.NumTracks());
  for (int j = 0; j < exported.NumTracks(); ++j) {
    const Rig::RawAnimation::JointTrack& e = exported.tracks[size_t(j)];
    const Rig::RawAnimation::JointTrack& r = reimported.tracks[size_t(j)];
    const std::vector<Rig::RotationKey> identityRotation = {{kPaddingKeySeconds, Quaternion::Identity()}};
    const std::vector<Rig::TranslationKey> zeroTranslation = {{kPaddingKeySeconds, Float3::Zero()}};
    const std::vector<Rig::ScaleKey> unitScale = {{kPaddingKeySeconds, Float3::One()}};
    ExpectSameKeys(e.rotations.empty() ? identityRotation : e.rotations, r.rotations, "rotations", j);
    ExpectSameKeys(e.translations.empty() ? zeroTranslation : e.translations, r.translations, "translations", j);
    ExpectSameKeys(unitScale, r.scales, "scales", j);
  }
}

// A clip on `skeleton` with `keys` keys per channel at 30 Hz: smooth motion plus noise (seeded).
Rig::RawAnimation SmoothClip(const Rig::Skeleton& skeleton, int keys, uint64_t seed) {
  // The generator starts from the given seed, so a call with the same arguments gives the same
  // clip in each run.
  test::SplitMix64 rng(seed);
  Rig::RawAnimation clip;
  // The last key falls on the duration: 31 keys span 1 s and 40 keys span 1.3 s. At least two keys
  // are needed for a clip with any length.
  clip.duration = float(keys - 1) / 30.f;
  clip.tracks.resize(size_t(skeleton.NumJoints()));
  for (Rig::RawAnimation::JointTrack& track : clip.tracks) {
    // Each joint gets its own phase, so their curves differ and identical data isn't merged by
    // accident.
    const float phase = rng.Uniform(0.f, 6.28f);
    for (int k = 0; k < keys; ++k) {
      const float t = float(k) / 30.f;
      const float s = std::sin(phase + 2.f * t);
      // The noise reaches ten times the optimizer's largest tolerance of 1e-5, so few of these
      // keys can be dropped as lying on a line.
      track.translations.push_back({t, {0.1f * s + rng.Uniform(-1e-4f, 1e-4f), 0.2f, 0.f}});
      track.rotations.push_back({t, AboutZ(0.5f * s + rng.Uniform(-1e-3f, 1e-3f))});
      // Scale is keyed although the export leaves it out, so the round trips also show that it
      // does no harm there.
      track.scales.push_back({t, {1.f + 0.05f * s, 1.f, 1.f}});
    }
  }
  return clip;
}

// ---------------------------------------------------------------------------------------------
// The GLB writer

gw::Asset OneNodeAsset() {
  gw::Asset asset;
  asset.nodes.push_back({.name = "n", .translation = Float3{1.f, 2.f, 3.f}});
  return asset;
}

TEST(GltfWriter, ContainerHeaderChunksAndPadding) {
  gw::Asset asset = OneNodeAsset();
  // 13 bytes of BIN (needs 3 bytes of padding) with one float accessor over its first 12.
  for (float v : {0.f, 0.5f, 1.f}) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    asset.bin.insert(asset.bin.end(), p, p + 4);
  }
  // The thirteenth byte belongs to no accessor. It makes the data end off a four-byte boundary, so
  // the writer has to pad it.
  asset.bin.push_back(0xAB);
  asset.bufferViews.push_back({0, 0, 12});
  asset.accessors.push_back(
      {.bufferView = 0, .count = 3, .type = gltf::ElementType::Scalar, .min = {0.f}, .max = {1.f}});

  std::vector<uint8_t> glb;
  ASSERT_EQ(gw::WriteGlb(asset, glb), gw::WriteError::None);
  // 28 bytes are the file header of 12 and two chunk headers of 8, the least a file with both
  // chunks can have. The reads below depend on it.
  ASSERT_GE(glb.size(), 28u);
  EXPECT_EQ(std::string(glb.begin(), glb.begin() + 4), "glTF");
  EXPECT_EQ(U32(glb, 4), 2u);
  // The length in the header counts the whole file, with headers and padding.
  EXPECT_EQ(U32(glb, 8), glb.size());

  const uint32_t jsonLength = U32(glb, 12);
  EXPECT_EQ(jsonLength % 4, 0u);
  EXPECT_EQ(U32(glb, 16), 0x4E4F534Au);
  const std::string text = JsonChunk(glb);
  // The JSON chunk is padded with spaces, which a JSON parser skips. The last other character must
  // be the closing brace, and fewer than four spaces may follow it.
  const size_t end = text.find_last_not_of(' ');
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(text[end], '}');
  EXPECT_LT(text.size() - (end + 1), 4u) << "padded with at most three spaces";

  // The binary chunk starts right after the padded JSON. Its own header takes 8 bytes, and the 13
  // data bytes are padded to 16.
  const size_t bin = 20 + jsonLength;
  ASSERT_EQ(glb.size(), bin + 8 + 16);
  EXPECT_EQ(U32(glb, bin), 16u);
  EXPECT_EQ(U32(glb, bin + 4), 0x004E4942u);
  EXPECT_TRUE(std::equal(asset.bin.begin(), asset.bin.end(), glb.begin() + long(bin) + 8));
  // Unlike the JSON chunk, the binary one is padded with zero bytes.
  EXPECT_EQ(std::vector<uint8_t>(glb.end() - 3, glb.end()), std::vector<uint8_t>(3, 0));

  const json doc = json::parse(text);
  EXPECT_EQ(doc["asset"], json::parse(R"({"version":"2.0","generator":"VyrkelSF"})"));
  // The chunk header says 16 while the buffer says 13, so a reader can tell the data from its
  // padding.
  EXPECT_EQ(doc["buffers"], json::parse(R"([{"byteLength":13}])")) << "the unpadded length";

  // Our reader and tinygltf both take it.
  const gltf::ParseResult parsed = gltf::Parse(std::span<const uint8_t>(glb));
  ASSERT_EQ(parsed.error, gltf::Error::None) << gltf::ToString(parsed.error);
  std::vector<float> floats;
  ASSERT_EQ(gltf::ReadAccessorFloats(parsed.document, 0, gltf::ElementType::Scalar, floats), gltf::Error::None);
  EXPECT_EQ(floats, (std::vector<float>{0.f, 0.5f, 1.f}));
  tinygltf::TinyGLTF loader;
  loader.SetImageLoader(IgnoreImage, nullptr);
  tinygltf::Model model;
  std::string err, warn;
  EXPECT_TRUE(loader.LoadBinaryFromMemory(&model, &err, &warn, glb.data(), unsigned(glb.size()))) << err;
}

TEST(GltfWriter, FloatsReadBackToTheSameBits) {
  // Values at the edges of the format: the largest, the smallest normal and the smallest subnormal
  // float, negative zero, and 16777217, which a float can't hold and which becomes 16777216 when
  // compiled.
  const float kAwkward[] = {0.1f,
                            1.f / 3.f,
                            1e-7f,
                            -2.5e-5f,
                            16777217.f,
                            std::numeric_limits<float>::max(),
                            std::numeric_limits<float>::min(),
                            std::numeric_limits<float>::denorm_min(),
                            -0.f,
                            123456.789f};
  for (const float v : kAwkward) {
    SCOPED_TRACE(v);
    gw::Asset asset;
    // One value gives three tests: itself, its opposite sign and its half. Half of the smallest
    // subnormal rounds to zero, so this case is covered as well.
    asset.nodes.push_back({.name = "n", .translation = Float3{v, -v, v * 0.5f}});
    std::vector<uint8_t> glb;
    ASSERT_EQ(gw::WriteGlb(asset, glb), gw::WriteError::None);
    // The decimal text must carry enough digits to lead back to one float only. Nine significant
    // digits are always enough for that, while six would already lose 16777216.
    const json t = JsonOf(glb)["nodes"][0]["translation"];
    // Read back as a decimal number the way any JSON reader does (to double, then to float).
    EXPECT_TRUE(SameBits(float(t[0].get<double>()), v));
    EXPECT_TRUE(SameBits(float(t[1].get<double>()), -v));
    EXPECT_TRUE(SameBits(float(t[2].get<double>()), v * 0.5f));
    const gltf::ParseResult parsed = gltf::Parse(std::span<const uint8_t>(glb));
    ASSERT_EQ(parsed.error, gltf::Error::None);
    // The same value must come through the project's parser too, which converts the text by its
    // own path.
    EXPECT_TRUE(SameBits(parsed.document.nodes[0].translation.x, v));
  }
}

TEST(GltfWriter, StringsAreEscaped) {
  // The zero byte needs the length constructor: a plain C string would stop after "nul", and the
  // eight bytes hold three letters, the zero and four letters.
  const std::vector<std::string> names = {
      "plain",         "quote\"inside",           "back\\slash", "line\nbreak\ttab\r", std::string("nul\0byte", 8),
      "\x01\x1f ctrl", "caf\xC3\xA9 \xE2\x9C\x93"};
  gw::Asset asset;
  for (const std::string& name : names) asset.nodes.push_back({.name = name});
  // The target names pass through a second place in the document, under extras. A mesh needs an
  // attribute to be written at all, so POSITION names accessor 0, and the lines below give that
  // accessor a float to read.
  asset.meshes.push_back({.name = "m\"", .attributes = {{"POSITION", 0}}, .targetNames = names});
  const float zero = 0.f;
  const auto* p = reinterpret_cast<const uint8_t*>(&zero);
  asset.bin.assign(p, p + 4);
  asset.bufferViews.push_back({0, 0, 4});
  asset.accessors.push_back({.bufferView = 0, .count = 1});

  std::vector<uint8_t> glb;
  ASSERT_EQ(gw::WriteGlb(asset, glb), gw::WriteError::None);
  const json doc = JsonOf(glb);
  // A standard JSON parser undoes the escapes first, which checks the text without help from the
  // project's own reader.
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(doc["nodes"][i]["name"], names[i]);
  EXPECT_EQ(doc["meshes"][0]["extras"]["targetNames"], json(names));

  const gltf::ParseResult parsed = gltf::Parse(std::span<const uint8_t>(glb));
  ASSERT_EQ(parsed.error, gltf::Error::None) << gltf::ToString(parsed.error);
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(parsed.document.nodes[i].name, names[i]);
  ASSERT_TRUE(parsed.document.meshes[0].targetNames.has_value());
  EXPECT_EQ(*parsed.document.meshes[0].targetNames, names);
}

TEST(GltfWriter, RefusesWhatWouldMakeAnInvalidFile) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // A complete asset: two nodes, a time and a value accessor, one animation.
  auto valid = [] {
    gw::Asset a;
    a.nodes = {{.name = "a", .translation = Float3::Zero()}, {.name = "b"}};
    // The 32 bytes hold two times in bytes 0 to 7, then the rows (0, 0, 0) and (1, 1, 1) from byte
    // 8. The case with NaN in the data overwrites byte 20, which is x of the second row.
    for (float v : {0.f, 1.f, 0.f, 0.f, 0.f, 1.f, 1.f, 1.f}) {
      const auto* p = reinterpret_cast<const uint8_t*>(&v);
      a.bin.insert(a.bin.end(), p, p + 4);
    }
    a.bufferViews = {{0, 0, 32}};
    a.accessors = {{.bufferView = 0, .count = 2, .type = gltf::ElementType::Scalar, .min = {0.f}, .max = {1.f}},
                   {.bufferView = 0, .byteOffset = 8, .count = 2, .type = gltf::ElementType::Vec3}};
    a.animations = {{.name = "x", .samplers = {{0, 1}}, .channels = {{0, 1, gltf::TargetPath::Translation}}}};
    return a;
  };
  std::vector<uint8_t> glb;
  // The unspoiled asset has to be written without an error, or the cases below could fail for a
  // reason other than their own.
  ASSERT_EQ(gw::WriteGlb(valid(), glb), gw::WriteError::None);

  // Each case changes one thing in a fresh copy of the valid asset and names the error that must
  // follow.
  struct Case {
    const char* name;
    std::function<void(gw::Asset&)> spoil;
    gw::WriteError error;
  };
  // The range cases miss by little or by one element: a view of 33 bytes over 32, and an accessor
  // of three rows that would end at 8 + 36 = 44. The index cases use the first value past the end,
  // such as node 2 of two nodes.
  const Case kCases[] = {
      {"NaN node translation", [&](gw::Asset& a) { a.nodes[0].translation->y = nan; }, gw::WriteError::NonFiniteValue},
      {"infinite node rotation",
       [&](gw::Asset& a) {
         a.nodes[1].rotation = Quaternion{0, 0, 0, inf};
       },
       gw::WriteError::NonFiniteValue},
      {"infinite max", [&](gw::Asset& a) { a.accessors[0].max = {inf}; }, gw::WriteError::NonFiniteValue},
      {"NaN in accessor data", [&](gw::Asset& a) { std::memcpy(a.bin.data() + 20, &nan, 4); },
       gw::WriteError::NonFiniteValue},
      {"sampler accessor out of range", [](gw::Asset& a) { a.animations[0].samplers[0].output = 2; },
       gw::WriteError::InvalidIndex},
      {"channel node out of range", [](gw::Asset& a) { a.animations[0].channels[0].node = 2; },
       gw::WriteError::InvalidIndex},
      {"channel sampler out of range", [](gw::Asset& a) { a.animations[0].channels[0].sampler = 1; },
       gw::WriteError::InvalidIndex},
      {"unknown path", [](gw::Asset& a) { a.animations[0].channels[0].path = gltf::TargetPath::Other; },
       gw::WriteError::InvalidIndex},
      {"node mesh out of range", [](gw::Asset& a) { a.nodes[0].mesh = 0; }, gw::WriteError::InvalidIndex},
      {"view past the data", [](gw::Asset& a) { a.bufferViews[0].byteLength = 33; }, gw::WriteError::InvalidRange},
      {"accessor past its view", [](gw::Asset& a) { a.accessors[1].count = 3; }, gw::WriteError::InvalidRange},
      {"accessor of no elements", [](gw::Asset& a) { a.accessors[0].count = 0; }, gw::WriteError::InvalidRange},
      {"misaligned float accessor",
       [](gw::Asset& a) {
         // With a single row the accessor ends at 6 + 12 = 18 and stays inside its view, so the
         // offset that is no multiple of four is the only thing wrong.
         a.accessors[1].byteOffset = 6;
         a.accessors[1].count = 1;
       },
       gw::WriteError::InvalidRange},
      {"animation without channels", [](gw::Asset& a) { a.animations[0].channels.clear(); },
       gw::WriteError::Incomplete},
      {"mesh without attributes", [](gw::Asset& a) { a.meshes.push_back({.name = "m"}); }, gw::WriteError::Incomplete},
      {"name not UTF-8", [](gw::Asset& a) { a.nodes[1].name = "bad\xC3"; }, gw::WriteError::InvalidString},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    gw::Asset asset = valid();
    c.spoil(asset);
    // The output starts with old bytes in it, so the check below proves that a refused write
    // empties the vector and doesn't leave stale data for the caller to save.
    glb.assign(5, 1);
    EXPECT_EQ(gw::WriteGlb(asset, glb), c.error);
    EXPECT_TRUE(glb.empty());
  }
}

// ---------------------------------------------------------------------------------------------
// The optimized export: content

TEST(GltfExport, LevelTolerances) {
  // Levels 0 and 1 share a tolerance of zero and differ in whether the optimizer drops keys at
  // all. Levels above 4 take the tolerance of level 4.
  const std::pair<int, float> kTable[] = {{0, 0.f},   {1, 0.f},   {2, 1e-7f},  {3, 1e-6f},
                                          {4, 1e-5f}, {5, 1e-5f}, {255, 1e-5f}};
  for (const auto& [level, tolerance] : kTable) EXPECT_EQ(ex::ToleranceForLevel(uint8_t(level)), tolerance) << level;
  // The rotation cases further down count on this distance: an error of a small angle in radians
  // then measures about the same number as a length.
  EXPECT_EQ(ex::kOptimizerDistance, 1.f);
}

// Two joints and three face channels, written at level 0: every part of the document checked
// against values worked out by hand.
TEST(GltfExport, ExactDocumentOfATinyClip) {
  const auto skeleton = ChainSkeleton({"root", "child"});
  Animation::RawOzzAnimation raw;
  raw.animation = std::make_unique<Rig::RawAnimation>();
  Rig::RawAnimation& clip = *raw.animation;
  clip.duration = 0.5f;
  clip.tracks.resize(2);
  clip.tracks[0].rotations = {{0.f, AboutZ(0.f)}, {0.5f, AboutZ(1.f)}};
  clip.tracks[0].translations = {{0.f, {0, 0, 0}}, {0.25f, {1, 2, 3}}, {0.5f, {4, 5, 6}}};
  clip.tracks[0].scales = {{0.f, {2, 2, 2}}, {0.5f, {3, 3, 3}}};
  // Only the times match the root's, the values don't. The child therefore reuses the time
  // accessor but needs one of its own for the rotations.
  clip.tracks[1].rotations = {{0.f, AboutZ(0.5f)}, {0.5f, AboutZ(0.25f)}};  // same times as root's
  // A single key away from 0, which must be written at its own time and not moved to the start.
  clip.tracks[1].translations = {{0.1f, {7, 8, 9}}};
  raw.faceData = std::make_unique<Animation::RawFaceAnimationData>();
  // Face keys are stored as a ratio of this duration and written in seconds, so the ratio 1 of
  // channel 3 becomes 2 s, four times the length of the body clip.
  raw.faceData->duration = 2.f;
  raw.faceData->faceTracks[3].keyframes = {{Rig::TrackInterpolation::Linear, 0.f, 0.2f},
                                           {Rig::TrackInterpolation::Linear, 1.f, 0.8f}};
  // The key is constant but not zero, so the channel must be kept. It has no second key, and its
  // 0.5 is repeated in the row that channel 3 needs at 2 s.
  raw.faceData->faceTracks[7].keyframes = {{Rig::TrackInterpolation::Linear, 0.f, 0.5f}};  // one non-zero key
  raw.faceData->faceTracks[10].keyframes = {{Rig::TrackInterpolation::Linear, 0.f, 0.f}};  // one zero key: left out
  const std::vector<std::string> names = NumberedNames();

  // At level 0 nothing is optimized away, so the arrays given above must come out as they are.
  const std::vector<uint8_t> glb = ex::CreateOptimizedAsset(raw, *skeleton, 0, names);
  ASSERT_FALSE(glb.empty());
  const json doc = JsonOf(glb);

  EXPECT_EQ(doc["asset"]["version"], "2.0");
  EXPECT_EQ(doc["asset"]["generator"], "VyrkelSF");
  // Each joint node carries the rest transform written out in full, and the skeleton's hierarchy
  // isn't stored: the child below has no parent link to the root.
  const json restNode = json::parse(R"({"translation":[0,0,0],"rotation":[0,0,0,1],"scale":[1,1,1]})");
  ASSERT_EQ(doc["nodes"].size(), 3u);
  for (int j = 0; j < 2; ++j) {
    EXPECT_EQ(doc["nodes"][j]["name"], j == 0 ? "root" : "child");
    for (const char* key : {"translation", "rotation", "scale"}) EXPECT_EQ(doc["nodes"][j][key], restNode[key]);
    EXPECT_FALSE(doc["nodes"][j].contains("mesh"));
    EXPECT_FALSE(doc["nodes"][j].contains("children"));
  }
  EXPECT_EQ(doc["nodes"][2], json::parse(R"({"name":"_MorphTarget_","mesh":0})"));
  // A valid mesh for the names: one point (accessor 9, in a view of its own) and a morph target
  // per exported channel, as the weights channel requires.
  EXPECT_EQ(doc["meshes"], json::parse(R"([{"name":"_MorphTarget_",
      "primitives":[{"attributes":{"POSITION":9},"mode":0,"targets":[{"POSITION":9},{"POSITION":9}]}],
      "extras":{"targetNames":["m3","m7"]}}])"));

  // Accessors in creation order; the child's rotation times reuse accessor 0. Bounds hold one
  // value per component: the block's real minimum and maximum.
  const Quaternion r1 = AboutZ(1.f), c0 = AboutZ(0.5f), c1 = AboutZ(0.25f);
  // One row for each accessor of the document. The last member defaults to view 0, where the
  // animation data lies.
  struct Expected {
    const char* type;
    int count;
    int byteOffset;
    std::vector<float> min, max;
    int bufferView = 0;
  };
  // The offsets add up block by block: two times take 8 bytes, two quaternions 32 more to reach
  // 40, three times 12 to reach 52, and so on up to 160. The four weights are 16 bytes from 144.
  // The point for the mesh begins at 0 of the second view.
  const Expected kAccessors[] = {
      {"SCALAR", 2, 0, {0.f}, {0.5f}},                                     // root rotation times
      {"VEC4", 2, 8, {0, 0, 0, r1.w}, {0, 0, r1.z, 1}},                    // root rotations
      {"SCALAR", 3, 40, {0.f}, {0.5f}},                                    // root translation times
      {"VEC3", 3, 52, {0, 0, 0}, {4, 5, 6}},                               // root translations
      {"VEC4", 2, 88, {0, 0, c1.z, c0.w}, {0, 0, c0.z, c1.w}},             // child rotations
      {"SCALAR", 1, 120, {0.1f}, {0.1f}},                                  // child translation time
      {"VEC3", 1, 124, {7, 8, 9}, {7, 8, 9}},                              // child translation
      {"SCALAR", 2, 136, {0.f}, {2.f}},                                    // weights times: ratio × face duration
      {"SCALAR", 4, 144, {0.2f}, {0.8f}},                                  // weights, one row of two channels per key
      {"VEC3", 1, 0, {0, 0, 0}, {0, 0, 0}, 1},                             // the placeholder point
  };
  ASSERT_EQ(doc["accessors"].size(), std::size(kAccessors));
  for (size_t i = 0; i < std::size(kAccessors); ++i) {
    SCOPED_TRACE(i);
    const json& a = doc["accessors"][i];
    EXPECT_EQ(a["type"], kAccessors[i].type);
    EXPECT_EQ(a["count"], kAccessors[i].count);
    EXPECT_EQ(a["byteOffset"], kAccessors[i].byteOffset);
    EXPECT_EQ(a["bufferView"], kAccessors[i].bufferView);
    EXPECT_EQ(a["componentType"], 5126);
    // The bounds are compared exactly as floats. For the root's rotations the smallest w is that
    // of the second key and the largest is 1, so a minimum can mix components from different keys.
    EXPECT_EQ(a["min"].get<std::vector<float>>(), kAccessors[i].min);
    EXPECT_EQ(a["max"].get<std::vector<float>>(), kAccessors[i].max);
    EXPECT_FALSE(a.value("normalized", false));
  }
  // The first view ends at 160, where the second begins with its one point of 12 bytes. Together
  // they make the 172 bytes of the buffer.
  EXPECT_EQ(doc["bufferViews"], json::parse(R"([{"buffer":0,"byteOffset":0,"byteLength":160},
                                                 {"buffer":0,"byteOffset":160,"byteLength":12,"target":34962}])"));
  EXPECT_EQ(doc["buffers"], json::parse(R"([{"byteLength":172}])"));

  ASSERT_EQ(doc["animations"].size(), 1u);
  const json& animation = doc["animations"][0];
  EXPECT_EQ(animation["name"], "Animation");
  // The third sampler is the child's rotation and reads input 0 like the first. The child's
  // translation has a time of its own and starts with accessor 5.
  EXPECT_EQ(animation["samplers"], json::parse(R"([
      {"input":0,"output":1,"interpolation":"LINEAR"}, {"input":2,"output":3,"interpolation":"LINEAR"},
      {"input":0,"output":4,"interpolation":"LINEAR"}, {"input":5,"output":6,"interpolation":"LINEAR"},
      {"input":7,"output":8,"interpolation":"LINEAR"}])"));
  // Node 2 is the face node that follows the two joints, so the weights channel must move with the
  // number of joints.
  EXPECT_EQ(animation["channels"], json::parse(R"([
      {"sampler":0,"target":{"node":0,"path":"rotation"}}, {"sampler":1,"target":{"node":0,"path":"translation"}},
      {"sampler":2,"target":{"node":1,"path":"rotation"}}, {"sampler":3,"target":{"node":1,"path":"translation"}},
      {"sampler":4,"target":{"node":2,"path":"weights"}}])"));

  // The buffer's floats, read by tinygltf.
  tinygltf::TinyGLTF loader;
  loader.SetImageLoader(IgnoreImage, nullptr);
  tinygltf::Model model;
  std::string err, warn;
  ASSERT_TRUE(loader.LoadBinaryFromMemory(&model, &err, &warn, glb.data(), unsigned(glb.size()))) << err;
  EXPECT_EQ(OracleFloats(model, 0), (std::vector<float>{0.f, 0.5f}));
  EXPECT_EQ(OracleFloats(model, 1), (std::vector<float>{0, 0, 0, 1, r1.x, r1.y, r1.z, r1.w}));
  EXPECT_EQ(OracleFloats(model, 2), (std::vector<float>{0.f, 0.25f, 0.5f}));
  EXPECT_EQ(OracleFloats(model, 3), (std::vector<float>{0, 0, 0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(OracleFloats(model, 4), (std::vector<float>{c0.x, c0.y, c0.z, c0.w, c1.x, c1.y, c1.z, c1.w}));
  EXPECT_EQ(OracleFloats(model, 5), (std::vector<float>{0.1f}));
  EXPECT_EQ(OracleFloats(model, 6), (std::vector<float>{7, 8, 9}));
  EXPECT_EQ(OracleFloats(model, 7), (std::vector<float>{0.f, 2.f}));
  // Weights are stored row by row, one row for each time: 0.2 and 0.5 at 0 s, then 0.8 and 0.5 at
  // 2 s. Storing one channel after the other would swap the middle two.
  EXPECT_EQ(OracleFloats(model, 8), (std::vector<float>{0.2f, 0.5f, 0.8f, 0.5f}));
}

TEST(GltfExport, NoFaceDataMeansNoMorphTargetNodeOrMesh) {
  const auto skeleton = ChainSkeleton({"a", "b"});
  // Face data that is absent and face data whose 104 channels hold one zero key each must give the
  // same kind of document.
  for (const bool withFaceOfZeros : {false, true}) {
    SCOPED_TRACE(withFaceOfZeros);
    Animation::RawOzzAnimation raw;
    raw.animation = std::make_unique<Rig::RawAnimation>(SmoothClip(*skeleton->data, 4, 1));
    if (withFaceOfZeros) {
      raw.faceData = std::make_unique<Animation::RawFaceAnimationData>();
      raw.faceData->duration = 1.f;
      for (Rig::RawFloatTrack& track : raw.faceData->faceTracks)
        track.keyframes = {{Rig::TrackInterpolation::Linear, 0.f, 0.f}};
    }
    const std::vector<uint8_t> glb = ex::CreateOptimizedAsset(raw, *skeleton, 0, NumberedNames());
    ASSERT_FALSE(glb.empty());
    const json doc = JsonOf(glb);
    // The two nodes are the joints; a third would be the face node.
    EXPECT_EQ(doc["nodes"].size(), 2u);
    EXPECT_FALSE(doc.contains("meshes"));
    for (const json& channel : doc["animations"][0]["channels"]) EXPECT_NE(channel["target"]["path"], "weights");
  }
}

// Joints whose key times are equal share one time accessor; equal (times, values) share a
// sampler. Expected counts come from sets of the clip's own arrays.
TEST(GltfExport, IdenticalBlocksShareAccessorsAndSamplers) {
  const auto skeleton = ChainSkeleton({"j0", "j1", "j2", "j3", "j4", "j5"});
  Animation::RawOzzAnimation raw;
  raw.animation = std::make_unique<Rig::RawAnimation>();
  Rig::RawAnimation& clip = *raw.animation;
  clip.duration = 1.f;
  clip.tracks.resize(6);
  const std::vector<float> timesA = {0.f, 0.5f, 1.f}, timesB = {0.f, 0.25f, 0.75f, 1.f};
  test::SplitMix64 rng(7);
  for (int j = 0; j < 6; ++j) {
    Rig::RawAnimation::JointTrack& t = clip.tracks[size_t(j)];
    // Rotation times alternate, A for even joints and B for odd ones. Translation times are B for
    // joints 0 and 3 and A for the rest, so equal times cross over between joints and between
    // channels.
    const std::vector<float>& rt = j % 2 ? timesB : timesA;
    const std::vector<float>& tt = j % 3 ? timesA : timesB;
    for (const float time : rt) t.rotations.push_back({time, AboutZ(rng.Uniform(-1, 1))});
    for (const float time : tt) t.translations.push_back({time, {rng.Uniform(-1, 1), 0, 0}});
  }
  // The joints copied from use the same time arrays as those copied to, so these lines change
  // values only. They leave five different rotation arrays and four different translation arrays.
  clip.tracks[4].rotations = clip.tracks[2].rotations;        // same times and values as joint 2
  clip.tracks[5].translations = clip.tracks[1].translations;  // same times and values as joint 1
  clip.tracks[3].translations = clip.tracks[0].translations;  // same again

  // Sets of whole arrays keep each distinct block once, which is the sharing the exporter should
  // reach. It is worked out from the clip and not from the exported file.
  std::set<std::vector<float>> times, rotations, translations;
  std::set<std::pair<std::vector<float>, std::vector<float>>> samplers;
  for (const Rig::RawAnimation::JointTrack& t : clip.tracks) {
    std::vector<float> rt, rv, tt, tv;
    for (const Rig::RotationKey& k : t.rotations) {
      rt.push_back(k.time);
      rv.insert(rv.end(), {k.value.x, k.value.y, k.value.z, k.value.w});
    }
    for (const Rig::TranslationKey& k : t.translations) {
      tt.push_back(k.time);
      tv.insert(tv.end(), {k.value.x, k.value.y, k.value.z});
    }
    times.insert(rt);
    times.insert(tt);
    rotations.insert(rv);
    translations.insert(tv);
    samplers.insert({rt, rv});
    samplers.insert({tt, tv});
  }
  ASSERT_EQ(times.size(), 2u);
  // Five rotation pairs and four translation pairs make nine. The assertion guards the setup
  // itself: if the random values ever coincided, the test would be checking something else.
  ASSERT_EQ(samplers.size(), 9u);

  const std::vector<uint8_t> glb = ex::CreateOptimizedAsset(raw, *skeleton, 0, NumberedNames());
  ASSERT_FALSE(glb.empty());
  const gltf::ParseResult parsed = gltf::Parse(std::span<const uint8_t>(glb));
  ASSERT_EQ(parsed.error, gltf::Error::None);
  const gltf::Document& doc = parsed.document;
  // Two time arrays, five rotation arrays and four translation arrays make eleven accessors for
  // twelve channels.
  EXPECT_EQ(doc.accessors.size(), times.size() + rotations.size() + translations.size());
  ASSERT_EQ(doc.animations.size(), 1u);
  EXPECT_EQ(doc.animations[0].samplers.size(), samplers.size());
  EXPECT_EQ(doc.animations[0].channels.size(), 12u);
  // Without a face there is no mesh point, so the second view of the previous document is absent.
  EXPECT_EQ(doc.bufferViews.size(), 1u);
  // The bytes stored: each distinct block once.
  size_t floats = 0;
  for (const auto& set : {times, rotations, translations})
    for (const std::vector<float>& block : set) floats += block.size();
  // The times take 3 + 4 = 7 floats, the rotations 72 and the translations 39, which is 118 floats
  // or 472 bytes.
  EXPECT_EQ(doc.buffers[0].byteLength, floats * 4);
  // Channels 2j, 2j+1 drive joint j's rotation and translation, through samplers that read the
  // joint's own keys.
  for (size_t c = 0; c < doc.animations[0].channels.size(); ++c) {
    const gltf::AnimationChannel& channel = doc.animations[0].channels[c];
    // Channels come in pairs for each joint, rotation first. This holds because no track in this
    // clip is empty; a missing channel would shift those after it.
    const size_t j = c / 2;
    EXPECT_EQ(channel.node, j);
    EXPECT_EQ(channel.path, c % 2 ? gltf::TargetPath::Translation : gltf::TargetPath::Rotation);
    std::vector<float> input, output;
    const gltf::AnimationSampler& s = doc.animations[0].samplers[channel.sampler];
    ASSERT_EQ(gltf::ReadAccessorFloats(doc, s.input, gltf::ElementType::Scalar, input), gltf::Error::None);
    const Rig::RawAnimation::JointTrack& t = clip.tracks[j];
    ASSERT_EQ(input.size(), c % 2 ? t.translations.size() : t.rotations.size());
    // Sharing must not hand a joint the times of another, so the input behind each channel is
    // compared with the joint's own keys.
    for (size_t k = 0; k < input.size(); ++k) EXPECT_EQ(input[k], c % 2 ? t.translations[k].time : t.rotations[k].time);
  }
}

// The importer takes the weights input's upper bound as the face duration: face keys that end
// before it still get a last row at the duration (holding their last values), so the bound is the
// duration. Those times equal the joint's (with its duration key) byte for byte: one accessor.
TEST(GltfExport, WeightsTimesEndAtTheFaceDuration) {
  const auto skeleton = ChainSkeleton({"a"});
  Animation::RawOzzAnimation raw;
  raw.animation = std::make_unique<Rig::RawAnimation>();
  // The last joint key is at 0.5 s, so the clip holds its pose for the second half, and its length
  // isn't visible from the keys alone.
  raw.animation->duration = 1.f;
  raw.animation->tracks.resize(1);
  raw.animation->tracks[0].rotations = {{0.f, AboutZ(0.f)}, {0.5f, AboutZ(1.f)}};
  raw.faceData = std::make_unique<Animation::RawFaceAnimationData>();
  raw.faceData->duration = 1.f;
  const std::vector<std::string>& names = im::GetFaceMorphNames();
  ASSERT_EQ(names.size(), 104u);
  raw.faceData->faceTracks[5].keyframes = {{Rig::TrackInterpolation::Linear, 0.f, 0.25f},
                                           {Rig::TrackInterpolation::Linear, 0.5f, 0.75f}};

  // No names are passed, so the export uses its default ones, which the importer must recognise
  // for channel 5 to come back.
  const std::vector<uint8_t> glb = ex::CreateOptimizedAsset(raw, *skeleton, 0);
  ASSERT_FALSE(glb.empty());
  const json doc = JsonOf(glb);
  // The weights sampler is the last one, because the face channel is written after the joints.
  const json& weightsSampler = doc["animations"][0]["samplers"].back();
  const json& input = doc["accessors"][weightsSampler["input"].get<size_t>()];
  EXPECT_EQ(input["max"], json::array({1}));
  // Both inputs are 0, 0.5 and 1 s once their closing times are added. Keys and durations are
  // chosen so that the ratios and the seconds are the same numbers.
  EXPECT_EQ(weightsSampler["input"], doc["animations"][0]["samplers"][0]["input"]) << "one accessor for equal times";

  const std::unique_ptr<Animation::RawOzzAnimation> back = Reimport(glb, *skeleton);
  ASSERT_TRUE(back && back->faceData);
  EXPECT_EQ(back->faceData->duration, 1.f);
  EXPECT_EQ(back->animation->duration, 1.f);
  const auto& keys = back->faceData->faceTracks[5].keyframes;
  // The third key is the added closing row. It repeats 0.75, so the channel still plays as it did.
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].ratio, 0.f);
  EXPECT_EQ(keys[1].ratio, 0.5f);
  EXPECT_EQ(keys[1].value, 0.75f);
  EXPECT_EQ(keys[2].ratio, 1.f);
  EXPECT_EQ(keys[2].value, 0.75f);
}

TEST(GltfExport, FaceNamesWithQuotesAndBackslashesStayValid) {
  // Joint names take the same path into the JSON as face names, so they carry quotes and a
  // backslash too.
  const auto skeleton = ChainSkeleton({"joint \"one\"", "C:\\two"});
  Animation::RawOzzAnimation raw;
  raw.animation = std::make_unique<Rig::RawAnimation>(SmoothClip(*skeleton->data, 3, 2));
  raw.faceData = std::make_unique<Animation::RawFaceAnimationData>();
  raw.faceData->duration = 1.f;
  std::vector<std::string> names = NumberedNames();
  names[0] = "say \"hi\"";
  names[1] = "back\\slash\\";
  names[2] = "\",\"";  // would split into two names if written unescaped
  for (int k = 0; k < 3; ++k)
    raw.faceData->faceTracks[size_t(k)].keyframes = {{Rig::TrackInterpolation::Linear, 0.f, 0.5f}};

  const std::vector<uint8_t> glb = ex::CreateOptimizedAsset(raw, *skeleton, 0, names);
  ASSERT_FALSE(glb.empty());
  const gltf::ParseResult parsed = gltf::Parse(std::span<const uint8_t>(glb));
  ASSERT_EQ(parsed.error, gltf::Error::None) << gltf::ToString(parsed.error);
  ASSERT_EQ(parsed.document.meshes.size(), 1u);
  ASSERT_TRUE(parsed.document.meshes[0].targetNames.has_value());
  // The three names come back whole and in channel order, which a count of the names alone
  // wouldn't prove.
  EXPECT_EQ(*parsed.document.meshes[0].targetNames, (std::vector<std::string>{names[0], names[1], names[2]}));
  EXPECT_EQ(parsed.document.nodes[0].name, "joint \"one\"");
  EXPECT_EQ(parsed.document.nodes[1].name, "C:\\two");
}

// A channel without keys (an identity track the optimizer emptied, or one never keyed) gets no
// sampler and no channel; re-import then holds the identity.
TEST(GltfExport, ChannelsWithoutKeysAreLeftOut) {
  const auto skeleton = ChainSkeleton({"a", "b", "c"});
  Animation::RawOzzAnimation raw;
  raw.animation = std::make_unique<Rig::RawAnimation>(SmoothClip(*skeleton->data, 5, 3));
  // Two different joints lose one channel each, so the remaining channel of the same joint must
  // still be found under the right node.
  raw.animation->tracks[1].rotations.clear();
  raw.animation->tracks[2].translations.clear();

  Rig::RawAnimation exported;
  // The last argument receives the joint tracks as they were written. It is needed because the
  // file can differ from the input once the optimizer has run.
  const std::vector<uint8_t> glb = ex::CreateOptimizedAsset(raw, *skeleton, 0, NumberedNames(), &exported);
  ASSERT_FALSE(glb.empty());
  const json doc = JsonOf(glb);
  std::set<std::pair<int, std::string>> targets;
  for (const json& c : doc["animations"][0]["channels"])
    targets.insert({c["target"]["node"].get<int>(), c["target"]["path"].get<std::string>()});
  // Of six possible channels four remain: joint 1 has no rotation, and joint 2 has no translation.
  const std::set<std::pair<int, std::string>> expected = {
      {0, "rotation"}, {0, "translation"}, {1, "translation"}, {2, "rotation"}};
  EXPECT_EQ(targets, expected);
  for (const json& a : doc["accessors"]) EXPECT_GE(a["count"].get<int>(), 1);

  const std::unique_ptr<Animation::RawOzzAnimation> back = Reimport(glb, *skeleton);
  ASSERT_TRUE(back);
  ExpectReimportedJoints(exported, *back->animation);
}

// A clip that holds the rest pose everywhere loses every key at level 1; the file still holds a
// valid animation (one identity key on joint 0, at the duration), and re-importing it gives the
// same rest pose and the same duration.
TEST(GltfExport, AClipWithNothingLeftStillWritesAValidAnimation) {
  const auto skeleton = ChainSkeleton({"a", "b"});
  Animation::RawOzzAnimation raw;
  raw.animation = std::make_unique<Rig::RawAnimation>();
  raw.animation->duration = 1.f;
  raw.animation->tracks.resize(2);
  // Three equal keys in each channel, with values that are the identity. The optimizer can
  // therefore remove all of them and not only the middle ones.
  for (Rig::RawAnimation::JointTrack& t : raw.animation->tracks)
    for (const float time : {0.f, 0.5f, 1.f}) {
      t.rotations.push_back({time, Quaternion::Identity()});
      t.translations.push_back({time, Float3::Zero()});
    }

  Rig::RawAnimation exported;
  const std::vector<uint8_t> glb = ex::CreateOptimizedAsset(raw, *skeleton, 1, NumberedNames(), &exported);
  ASSERT_FALSE(glb.empty());
  for (const Rig::RawAnimation::JointTrack& t : exported.tracks) {
    // The joint is recognised by its address, since the loop has no index. Joint 0 alone carries
    // the key that keeps the file valid.
    if (&t == &exported.tracks[0]) {
      ASSERT_EQ(t.rotations.size(), 1u);
      // The key sits at the end and not at 0, because the importer finds the length of a clip from
      // its times. A key at 0 would bring the clip back with no duration.
      EXPECT_EQ(t.rotations[0].time, 1.f);
    } else {
      EXPECT_TRUE(t.rotations.empty());
    }
    EXPECT_TRUE(t.translations.empty());
  }
  const json doc = JsonOf(glb);
  ASSERT_EQ(doc["animations"][0]["channels"].size(), 1u);
  EXPECT_EQ(doc["animations"][0]["channels"][0]["target"], json::parse(R"({"node":0,"path":"rotation"})"));
  const std::unique_ptr<Animation::RawOzzAnimation> back = Reimport(glb, *skeleton);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->animation->tracks[0].rotations.size(), 1u);
  EXPECT_EQ(back->animation->tracks[0].rotations[0].value, Quaternion::Identity());
  EXPECT_EQ(back->animation->duration, 1.f);
}

TEST(GltfExport, NonFiniteOrInvalidInputGivesNoBytes) {
  const auto skeleton = ChainSkeleton({"a", "b"});
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // A case spoils a clip that exports properly. The level is part of it, because the case with
  // unordered times runs at level 1 and the others at level 0.
  struct Case {
    const char* name;
    int level;
    std::function<void(Animation::RawOzzAnimation&)> spoil;
  };
  const Case kCases[] = {
      {"NaN rotation", 0, [&](auto& r) { r.animation->tracks[1].rotations[1].value.x = nan; }},
      {"infinite translation", 0, [&](auto& r) { r.animation->tracks[0].translations[0].value.z = inf; }},
      {"infinite face weight", 0,
       [&](auto& r) {
         r.faceData->faceTracks[4].keyframes = {{Rig::TrackInterpolation::Linear, 0.f, 0.f},
                                                {Rig::TrackInterpolation::Linear, 1.f, inf}};
       }},
      {"single NaN face key (counts as not zero)", 0,
       [&](auto& r) {
         // A single zero key means an empty channel and would be left out. NaN isn't equal to
         // zero, so the channel stays and its value has to be refused.
         r.faceData->faceTracks[9].keyframes = {{Rig::TrackInterpolation::Linear, 0.f, nan}};
       }},
      {"NaN face duration", 0, [&](auto& r) { r.faceData->duration = nan; }},
      {"face ratios not rising", 0,
       [&](auto& r) {
         // Two keys at ratio 0.5 would give two rows at the same time. Ratios must rise strictly,
         // so equal ones are refused as well as falling ones.
         r.faceData->faceTracks[4].keyframes = {{Rig::TrackInterpolation::Linear, 0.5f, 0.1f},
                                                {Rig::TrackInterpolation::Linear, 0.5f, 0.2f}};
       }},
      {"keyed face over no duration", 0,
       [&](auto& r) {
         // With a duration of 0 both ratios would land on 0 s, so two different values would share
         // one time.
         r.faceData->duration = 0.f;
         r.faceData->faceTracks[4].keyframes = {{Rig::TrackInterpolation::Linear, 0.f, 0.1f},
                                                {Rig::TrackInterpolation::Linear, 1.f, 0.2f}};
       }},
      {"NaN key time", 0, [&](auto& r) { r.animation->tracks[0].rotations[1].time = nan; }},
      {"times not ascending", 1,
       [&](auto& r) { std::swap(r.animation->tracks[0].rotations[0], r.animation->tracks[0].rotations[1]); }},
      {"track count differs from the skeleton", 0, [&](auto& r) { r.animation->tracks.pop_back(); }},
      {"no joint animation", 0, [&](auto& r) { r.animation.reset(); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Animation::RawOzzAnimation raw;
    raw.animation = std::make_unique<Rig::RawAnimation>(SmoothClip(*skeleton->data, 4, 4));
    raw.faceData = std::make_unique<Animation::RawFaceAnimationData>();
    raw.faceData->duration = 1.f;
    raw.faceData->faceTracks[4].keyframes = {{Rig::TrackInterpolation::Linear, 0.f, 0.5f}};
    // Exporting the clip before it is spoiled shows that the empty result below comes from the one
    // change the case makes.
    ASSERT_FALSE(ex::CreateOptimizedAsset(raw, *skeleton, uint8_t(c.level), NumberedNames()).empty());
    c.spoil(raw);
    EXPECT_TRUE(ex::CreateOptimizedAsset(raw, *skeleton, uint8_t(c.level), NumberedNames()).empty());
  }
}

// The level sets the optimizer's tolerance, measured at distance 1: a key that sits `offset` off
// the straight line between its neighbours survives exactly when the offset exceeds the level's
// tolerance. A rotation offset of θ rad is a chord of ≈ θ at distance 1 (θ / 10 at the default
// 0.1, which level 3 would then drop).
TEST(GltfExport, LevelChoosesWhichKeysSurvive) {
  const auto skeleton = ChainSkeleton({"root"});
  struct Case {
    bool rotation;
    float offset;
    int level;
    bool kept;
  };
  // The offsets lie between the tolerances of neighbouring levels: 5e-7 is above the 1e-7 of level
  // 2 and below the 1e-6 of level 3, so the key stays at the first and goes at the second. Level
  // 255 behaves like level 4: 5e-6 is dropped and 5e-5 is kept.
  const Case kCases[] = {
      {false, 0.f, 0, true},  // level 0 writes every key, even on a straight line
      {false, 1e-8f, 1, true}, {false, 1e-8f, 2, false}, {false, 5e-7f, 2, true},    {false, 5e-7f, 3, false},
      {false, 5e-6f, 3, true}, {false, 5e-6f, 4, false}, {false, 5e-6f, 255, false}, {false, 5e-5f, 255, true},
      {true, 5e-6f, 3, true},  {true, 5e-6f, 4, false},  {true, 5e-5f, 4, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << (c.rotation ? "rotation" : "translation") << " offset " << c.offset << " level "
                                    << c.level);
    Animation::RawOzzAnimation raw;
    raw.animation = std::make_unique<Rig::RawAnimation>();
    raw.animation->duration = 2.f;
    raw.animation->tracks.resize(1);
    Rig::RawAnimation::JointTrack& t = raw.animation->tracks[0];
    if (c.rotation) {
      // The middle key sits halfway in time, and without its offset it is also halfway in angle,
      // at 0.1 between 0 and 0.2. The offset is thus the whole error made by dropping it.
      t.rotations = {{0.f, AboutZ(0.f)}, {1.f, AboutZ(0.1f + c.offset)}, {2.f, AboutZ(0.2f)}};
      // The channel not under test has one key, so it can't affect how many keys the other one
      // keeps.
      t.translations = {{0.f, {0.f, 0.f, 0.f}}};
    } else {
      t.translations = {{0.f, {0.f, 0.f, 0.f}}, {1.f, {0.001f + c.offset, 0.f, 0.f}}, {2.f, {0.002f, 0.f, 0.f}}};
      t.rotations = {{0.f, AboutZ(0.1f)}};
    }
    Rig::RawAnimation exported;
    const std::vector<uint8_t> glb =
        ex::CreateOptimizedAsset(raw, *skeleton, uint8_t(c.level), NumberedNames(), &exported);
    ASSERT_FALSE(glb.empty());
    const size_t keys = c.rotation ? exported.tracks[0].rotations.size() : exported.tracks[0].translations.size();
    // The outer keys stay because they carry the ends of the line, so a dropped middle key leaves
    // two.
    EXPECT_EQ(keys, c.kept ? 3u : 2u);
    // What was written is what the optimizer kept.
    const json doc = JsonOf(glb);
    // Looks up the tested channel by its path and follows it to its sampler and time accessor, so
    // the count compared is the one stored in the file.
    const json& channels = doc["animations"][0]["channels"];
    for (const json& ch : channels)
      if (ch["target"]["path"] == (c.rotation ? "rotation" : "translation")) {
        const json& sampler = doc["animations"][0]["samplers"][ch["sampler"].get<size_t>()];
        EXPECT_EQ(doc["accessors"][sampler["input"].get<size_t>()]["count"], keys);
      }
  }
}

// ---------------------------------------------------------------------------------------------
// Round trips through the importer

// A skeleton of the benchmark's shape, a noisy clip and three face channels named from the game's
// table: the exported file re-imports to the keys that were exported.
TEST(GltfExport, ReimportGivesTheExportedTracks) {
  const auto skeleton = FromRaw(test::MakeHumanoidSkeleton(32));
  const std::vector<std::string>& names = im::GetFaceMorphNames();
  ASSERT_EQ(names.size(), 104u);
  Animation::RawOzzAnimation raw;
  raw.animation = std::make_unique<Rig::RawAnimation>(SmoothClip(*skeleton->data, 31, 5));
  // An empty channel inside a larger clip: the helper expects one identity padding key for it
  // after the import.
  raw.animation->tracks[3].rotations.clear();  // holds its rest pose
  raw.faceData = std::make_unique<Animation::RawFaceAnimationData>();
  raw.faceData->duration = 1.f;
  const size_t kChannels[] = {2, 25, 90};
  // Each of the three channels gets 11 keys on a slope that starts at its own number. Channel 2
  // runs from 0.01 to 0.06, so values swapped between channels would show.
  for (const size_t k : kChannels)
    for (int i = 0; i <= 10; ++i)
      raw.faceData->faceTracks[k].keyframes.push_back(
          {Rig::TrackInterpolation::Linear, float(i) / 10.f, float(k + i) / 200.f});
  // An untouched channel would have no key at all, while the importer gives it a single zero key.
  // Filling them in first lets the comparison below run over all 104 channels in one way.
  for (Rig::RawFloatTrack& track : raw.faceData->faceTracks)  // as the importer leaves the others
    if (track.keyframes.empty()) track.keyframes = {{Rig::TrackInterpolation::Linear, 0.f, 0.f}};

  // Level 0 writes the keys as given, level 1 optimizes with no tolerance, and level 4 uses the
  // largest one.
  for (const int level : {0, 1, 4}) {
    SCOPED_TRACE(testing::Message() << "level " << level);
    Rig::RawAnimation exported;
    const std::vector<uint8_t> glb = ex::CreateOptimizedAsset(raw, *skeleton, uint8_t(level), names, &exported);
    ASSERT_FALSE(glb.empty());
    if (level == 0) {  // every key, as given
      for (size_t j = 0; j < raw.animation->tracks.size(); ++j) {
        ExpectSameKeys(raw.animation->tracks[j].rotations, exported.tracks[j].rotations, "rotations", int(j));
        ExpectSameKeys(raw.animation->tracks[j].translations, exported.tracks[j].translations, "translations", int(j));
      }
    }
    const std::unique_ptr<Animation::RawOzzAnimation> back = Reimport(glb, *skeleton);
    ASSERT_TRUE(back);
    // Compares with the exported tracks and not with the input, so it holds at the optimizing
    // levels too, where keys may be missing.
    ExpectReimportedJoints(exported, *back->animation);
    ASSERT_TRUE(back->faceData);
    EXPECT_EQ(back->faceData->duration, 1.f);
    for (size_t k = 0; k < 104; ++k) {
      SCOPED_TRACE(names[k]);
      const auto& original = raw.faceData->faceTracks[k].keyframes;
      const auto& again = back->faceData->faceTracks[k].keyframes;
      ASSERT_EQ(again.size(), original.size());
      for (size_t i = 0; i < original.size(); ++i) {
        // A ratio is written as seconds and divided by the duration again on import, which may
        // round. The values are stored untouched and must be equal.
        EXPECT_NEAR(again[i].ratio, original[i].ratio, 1e-6f);
        EXPECT_EQ(again[i].value, original[i].value);
      }
    }
  }
}

// Raw keys sampled as the runtime plays them: the first value before the first key, the last
// after the last, linear (rotations normalised) in between; empty channels hold the identity.
template <class Key, class Value>
Value SampleKeys(const std::vector<Key>& keys, float t, Value identity) {
  // Samples a track by finding the pair of keys around t and mixing them. With keys at 0, 0.5 and
  // 2 s, t = 1 falls in the second pair and takes one third of the way between its values.
  if (keys.empty()) return identity;
  if (t <= keys.front().time) return keys.front().value;
  if (t >= keys.back().time) return keys.back().value;
  // The search needs no bound of its own: t is already below the last key's time, so it stops at
  // the last pair at the latest. Moving past keys equal to t also keeps the divisor below above
  // zero.
  size_t i = 0;
  while (keys[i + 1].time <= t) ++i;
  const float a = (t - keys[i].time) / (keys[i + 1].time - keys[i].time);
  return Rig::Lerp(keys[i].value, keys[i + 1].value, a);
}
// Keys normalised first (zero → identity), as the runtime's builder does.
Quaternion SampleRotation(const std::vector<Rig::RotationKey>& keys, float t) {
  // Works like SampleKeys but normalises both keys before mixing. Mixing first would let a longer
  // quaternion pull the result to its side.
  if (keys.empty()) return Quaternion::Identity();
  if (t <= keys.front().time) return Rig::Normalize(keys.front().value);
  if (t >= keys.back().time) return Rig::Normalize(keys.back().value);
  size_t i = 0;
  while (keys[i + 1].time <= t) ++i;
  const float a = (t - keys[i].time) / (keys[i + 1].time - keys[i].time);
  return Rig::NLerp(Rig::Normalize(keys[i].value), Rig::Normalize(keys[i + 1].value), a);
}
float SampleFaceTrack(const std::vector<Rig::RawFloatTrack::Keyframe>& keys, float ratio) {
  // The position is a ratio of the face duration and not seconds, and a channel without keys
  // counts as zero.
  if (keys.empty()) return 0.f;
  if (ratio <= keys.front().ratio) return keys.front().value;
  if (ratio >= keys.back().ratio) return keys.back().value;
  size_t i = 0;
  while (keys[i + 1].ratio <= ratio) ++i;
  return keys[i].value + (keys[i + 1].value - keys[i].value) * (ratio - keys[i].ratio) / (keys[i + 1].ratio - keys[i].ratio);
}
// Distance between two rotations as the chord at distance 1 (sign-independent).
float RotationChord(const Quaternion& a, const Quaternion& b) {
  // A quaternion and its negative are the same rotation, so a negative dot product flips the
  // second one before they are subtracted.
  const float dot = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
  const float s = dot < 0.f ? -1.f : 1.f;
  const float dx = a.x - s * b.x, dy = a.y - s * b.y, dz = a.z - s * b.z, dw = a.w - s * b.w;
  // For a small angle the two unit quaternions lie about half of it apart, so doubling their
  // distance gives the angle in radians. Equal inputs give exactly 0, which the tests at level 0
  // need.
  return 2.f * std::sqrt(dx * dx + dy * dy + dz * dz + dw * dw);
}
float Distance(const Float3& a, const Float3& b) {
  return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

// Export, re-import: at every level the clip and its face keep their durations, every face
// channel keeps its value at each of its key times, and the pose at each original key time stays
// within the level's tolerance (level 0: the same values).
TEST(GltfExport, RoundTripsKeepDurationsFaceChannelsAndPoses) {
  const auto skeleton = ChainSkeleton({"root", "arm"});
  const std::vector<std::string>& names = im::GetFaceMorphNames();
  ASSERT_EQ(names.size(), 104u);
  using Face = std::vector<std::pair<size_t, std::vector<Rig::RawFloatTrack::Keyframe>>>;
  auto key = [](float ratio, float value) { return Rig::RawFloatTrack::Keyframe{Rig::TrackInterpolation::Linear, ratio, value}; };
  // The body function fills the duration and the keys of two joints. An empty face list means a
  // clip without face data, and the face duration is then ignored.
  struct Case {
    const char* name;
    std::function<void(Rig::RawAnimation&)> body;  // duration and joint keys
    float faceDuration;
    Face face;
  };
  const Case kCases[] = {
      {"trailing holds",
       [](Rig::RawAnimation& a) {
         // The clip is longer than its movement. The optimizer can drop the still keys after 1 s,
         // and the file must nevertheless keep its 3 s.
         a.duration = 3.f;
         for (int k = 0; k <= 30; ++k) {
           const float t = float(k) / 10.f;
           a.tracks[0].rotations.push_back({t, AboutZ(0.8f * std::min(t, 1.f))});  // still after 1 s
           a.tracks[0].translations.push_back({t, {0.f, 1.f, 0.f}});               // still throughout
           // The second joint stops at 0.5 s and the first turns until 1 s, so their last useful
           // keys fall at different times.
           a.tracks[1].translations.push_back({t, {0.5f * std::min(t, 0.5f), 0.f, 0.f}});
         }
       },
       0.f, {}},
      {"all-still body with a face channel",
       [](Rig::RawAnimation& a) {
         // The body holds nothing but identity keys, so the optimizer may empty it while the face
         // still moves over the full 3 s.
         a.duration = 3.f;
         for (int k = 0; k <= 30; ++k)
           for (Rig::RawAnimation::JointTrack& t : a.tracks) {
             t.rotations.push_back({float(k) / 10.f, Quaternion::Identity()});
             t.translations.push_back({float(k) / 10.f, Float3::Zero()});
           }
       },
       3.f,
       {{7, [&] {
           // A lambda called on the spot builds 31 keys of a wave between 0 and 1, spaced evenly
           // in ratio.
           std::vector<Rig::RawFloatTrack::Keyframe> keys;
           for (int k = 0; k <= 30; ++k) keys.push_back(key(float(k) / 30.f, 0.5f + 0.5f * std::sin(float(k) * 0.7f)));
           return keys;
         }()}}},
      {"face channels with different key times",
       [](Rig::RawAnimation& a) {
         // The face channels are written with one shared list of times, so a channel needs values
         // at times where it has no key. Channel 2 must then be given 0.5 at 0.5 s for the sake of
         // channel 3.
         a.duration = 1.f;
         a.tracks[0].rotations = {{0.f, AboutZ(0.f)}, {1.f, AboutZ(0.5f)}};
       },
       1.f,
       {{2, {key(0.f, 0.f), key(1.f, 1.f)}},                  // keyed at 0 and 1 s
        {3, {key(0.f, 0.f), key(0.5f, 1.f), key(1.f, 0.f)}},  // peaks at 0.5 s
        {4, {key(0.1f, 0.3f), key(0.3f, 0.9f)}},              // starts late, ends early
        {5, {key(0.f, 0.25f)}}}},                             // one key, held
      {"face shorter than the body, keys ending early",
       [](Rig::RawAnimation& a) {
         // The face runs 1.5 s against 2 s of the body. Its last key at ratio 0.6 is at 0.9 s, so
         // neither duration can be read from the face keys.
         a.duration = 2.f;
         a.tracks[1].rotations = {{0.f, AboutZ(0.f)}, {0.7f, AboutZ(0.3f)}, {2.f, AboutZ(0.3f)}};
       },
       1.5f, {{9, {key(0.f, 0.1f), key(1.f / 3.f, 0.6f), key(0.6f, 0.2f)}}}},
      // glTF wants unit rotations; these play as their normalised values (zero as the identity).
      {"rotations off unit length",
       [](Rig::RawAnimation& a) {
         a.duration = 1.f;
         const Quaternion q = AboutZ(0.4f);
         // The first key is twice the identity, the second three times a unit rotation and the
         // third all zeros. They must come back as the identity, that rotation and the identity.
         a.tracks[0].rotations = {{0.f, {0.f, 0.f, 0.f, 2.f}}, {0.5f, {3 * q.x, 3 * q.y, 3 * q.z, 3 * q.w}}, {1.f, {0, 0, 0, 0}}};
       },
       0.f, {}},
  };
  for (const Case& c : kCases) {
    Animation::RawOzzAnimation raw;
    raw.animation = std::make_unique<Rig::RawAnimation>();
    raw.animation->tracks.resize(2);
    c.body(*raw.animation);
    // With no face list the pointer stays null, and the import has to return null for it as well.
    if (!c.face.empty()) {
      raw.faceData = std::make_unique<Animation::RawFaceAnimationData>();
      raw.faceData->duration = c.faceDuration;
      for (const auto& [channel, keys] : c.face) raw.faceData->faceTracks[channel].keyframes = keys;
      for (Rig::RawFloatTrack& track : raw.faceData->faceTracks)  // as the importer leaves the others
        if (track.keyframes.empty()) track.keyframes = {key(0.f, 0.f)};
    }
    // Collects the key times of both joints and both channels, so each track is also sampled at
    // times where only another one has a key.
    std::set<float> keyTimes;
    for (const Rig::RawAnimation::JointTrack& t : raw.animation->tracks) {
      for (const Rig::RotationKey& k : t.rotations) keyTimes.insert(k.time);
      for (const Rig::TranslationKey& k : t.translations) keyTimes.insert(k.time);
    }
    for (int level = 0; level <= 4; ++level) {
      SCOPED_TRACE(testing::Message() << c.name << ", level " << level);
      const std::vector<uint8_t> glb = ex::CreateOptimizedAsset(raw, *skeleton, uint8_t(level));
      ASSERT_FALSE(glb.empty());
      const std::unique_ptr<im::GltfAssetData> data = im::LoadGltfAssetFromMemory(glb);
      ASSERT_TRUE(data);
      // Besides the raw tracks, the file is converted to the form played at run time, which must
      // succeed and have the same length.
      const std::unique_ptr<Animation::OzzAnimation> clip =
          im::ConvertAnimation(*data, *im::SelectAnimation(*data, ""), *skeleton);
      ASSERT_TRUE(clip) << "the file loads";
      EXPECT_NEAR(clip->GetDuration(), raw.animation->duration, 1e-6f);
      const std::unique_ptr<Animation::RawOzzAnimation> back = Reimport(glb, *skeleton);
      ASSERT_TRUE(back);
      EXPECT_NEAR(back->animation->duration, raw.animation->duration, 1e-6f);

      // Checks the keys themselves, because the sampling below normalises them and would hide a
      // rotation written at another length.
      for (const Rig::RawAnimation::JointTrack& t : back->animation->tracks)
        for (const Rig::RotationKey& k : t.rotations) EXPECT_TRUE(Rig::IsNormalizedEst(k.value)) << "at " << k.time;
      // Level 0 writes the keys as they are; above it the optimizer may move a pose by its tolerance.
      const float tolerance = level == 0 ? 0.f : ex::ToleranceForLevel(uint8_t(level)) + 2e-6f;
      for (size_t j = 0; j < 2; ++j)
        for (const float t : keyTimes) {
          const Rig::RawAnimation::JointTrack &a = raw.animation->tracks[j], &b = back->animation->tracks[j];
          // Both sides go through the same sampler, which normalises, so a key given off unit
          // length is compared as the rotation it plays as.
          EXPECT_LE(RotationChord(SampleRotation(a.rotations, t), SampleRotation(b.rotations, t)), tolerance)
              << "joint " << j << " at " << t;
          EXPECT_LE(Distance(SampleKeys(a.translations, t, Float3::Zero()), SampleKeys(b.translations, t, Float3::Zero())),
                    tolerance)
              << "joint " << j << " at " << t;
        }

      ASSERT_EQ(back->faceData != nullptr, raw.faceData != nullptr);
      if (!raw.faceData) continue;
      EXPECT_NEAR(back->faceData->duration, raw.faceData->duration, 1e-6f);
      // Only the channels a case lists are compared, each at its own key ratios. The imported
      // track may have more keys, taken from the times of other channels, so values are sampled
      // and not matched by index.
      for (const auto& [channel, keys] : c.face)
        for (const Rig::RawFloatTrack::Keyframe& k : keys)
          EXPECT_NEAR(SampleFaceTrack(back->faceData->faceTracks[channel].keyframes, k.ratio), k.value, 1e-6f)
              << names[channel] << " at ratio " << k.ratio;
    }
  }
}

// Several clips in one file share the face mesh: its targets are the channels any clip animates,
// and each clip's weights give its own channels their values and the others zero, so each clip
// re-imports with exactly its own face channels.
TEST(GltfExport, ClipsOfOneFileShareTheFaceTargets) {
  const auto skeleton = ChainSkeleton({"a"});
  const std::vector<std::string>& names = im::GetFaceMorphNames();
  auto key = [](float ratio, float value) { return Rig::RawFloatTrack::Keyframe{Rig::TrackInterpolation::Linear, ratio, value}; };
  // The three clips last 1, 2 and 3 s and have different face channels, or none, so data given to
  // the wrong clip would show.
  Animation::RawOzzAnimation clips[3];
  // The earlier clip uses the higher channel, which shows below that the targets are ordered by
  // channel and not by clip. The last entry is not used, since that clip has no face.
  const size_t kChannel[3] = {5, 2, 0};
  for (int i = 0; i < 3; ++i) {
    clips[i].animation = std::make_unique<Rig::RawAnimation>();
    clips[i].animation->duration = float(i + 1);
    clips[i].animation->tracks.resize(1);
    clips[i].animation->tracks[0].rotations = {{0.f, AboutZ(0.1f * float(i))}};
    if (i == 2) continue;  // no face data
    clips[i].faceData = std::make_unique<Animation::RawFaceAnimationData>();
    clips[i].faceData->duration = float(i + 1);
    for (Rig::RawFloatTrack& track : clips[i].faceData->faceTracks) track.keyframes = {key(0.f, 0.f)};
    // The second key is at ratio 0.5 and not at the end, with a value of its own in each clip:
    // 0.25 in the first and 1.25 in the second.
    clips[i].faceData->faceTracks[kChannel[i]].keyframes = {key(0.f, 0.5f), key(0.5f, 0.25f + float(i))};
  }
  // The entries point at the clips above, which must therefore live until the export returns.
  const ex::NamedClip named[] = {{"one", &clips[0]}, {"two", &clips[1]}, {"three", &clips[2]}};
  const std::vector<uint8_t> glb = ex::CreateOptimizedFile(named, *skeleton, 2, names);
  ASSERT_FALSE(glb.empty());
  const json doc = JsonOf(glb);
  // Channel 2 comes first although only the second clip animates it, and the third clip adds
  // nothing.
  EXPECT_EQ(doc["meshes"][0]["extras"]["targetNames"], json({names[2], names[5]}));
  EXPECT_EQ(doc["meshes"][0]["primitives"][0]["targets"].size(), 2u);

  const std::unique_ptr<im::GltfAssetData> data = im::LoadGltfAssetFromMemory(glb);
  ASSERT_TRUE(data);
  ASSERT_EQ(data->asset.animations.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(named[i].name);
    EXPECT_EQ(data->asset.animations[size_t(i)].name, named[i].name);
    const auto back = im::BuildRawAnimation(*data, data->asset.animations[size_t(i)], *skeleton);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->animation->duration, float(i + 1));
    // The file holds a face mesh for the other two, yet the third clip must come back without face
    // data.
    ASSERT_EQ(back->faceData != nullptr, i != 2);
    if (i == 2) continue;
    EXPECT_EQ(back->faceData->duration, float(i + 1));
    for (size_t k = 0; k < 104; ++k) {
      const auto& keys = back->faceData->faceTracks[k].keyframes;
      if (k != kChannel[i]) {
        // The first clip's file rows also cover channel 2, and the second's cover channel 5, both
        // filled with zeros. Imported, such a channel must be as short as one that was never in
        // the file.
        EXPECT_EQ(keys.size(), 1u) << names[k];  // the single zero key of a channel without data
        continue;
      }
      // The end needs no check of its own here: the face duration above already shows that the
      // closing row exists.
      EXPECT_EQ(SampleFaceTrack(keys, 0.f), 0.5f);
      EXPECT_EQ(SampleFaceTrack(keys, 0.5f), 0.25f + float(i));
    }
  }
}

// A one-joint file: joint "a" turns from the identity to `rotation` over [0, 1] s, and face
// channel 3 holds `weights` at `faceTimes`. The accessors' bounds are the writer's; callers edit
// them through `builder`.
struct TurnAndFaceFile {
  // The builder stays open after construction, and the four accessor numbers are kept, so a test
  // can change the declared bounds before it asks for the bytes.
  test::GlbBuilder builder;
  Quaternion rotation = AboutZ(0.5f);
  int times = -1, rotations = -1, faceTimes = -1, weights = -1;

  TurnAndFaceFile(const std::vector<float>& faceKeyTimes, const std::vector<float>& faceWeights) {
    test::GlbBuilder& b = builder;
    b.AddNode({.name = "a"});
    // The mesh has one target name, that of channel 3, so the weights are one value for each time
    // and both lists passed in must be equally long.
    const int face = b.AddNode({.name = "_MorphTarget_", .mesh = b.AddMesh({.name = "_MorphTarget_",
                                                                            .targetNames = std::vector<std::string>{
                                                                                im::GetFaceMorphNames()[3]}})});
    const Quaternion q = rotation;
    const std::vector<float> turnTimes = {0.f, 1.f}, turn = {0, 0, 0, 1, q.x, q.y, q.z, q.w};
    times = b.AddFloats(turnTimes, "SCALAR");
    rotations = b.AddFloats(turn, "VEC4");
    faceTimes = b.AddFloats(faceKeyTimes, "SCALAR");
    weights = b.AddFloats(faceWeights, "SCALAR");
    // Sampler 0 turns node 0 and sampler 1 drives the face node. The face channel keeps times of
    // its own, so its bounds can be changed without affecting the joint.
    b.AddAnimation({.name = "Animation",
                    .samplers = {{times, rotations}, {faceTimes, weights}},
                    .channels = {{0, 0, "rotation"}, {1, face, "weights"}}});
  }
};

// Files written before the bounds became per component ([0]/[0] on value accessors, [0] and the
// face duration on the weights times) load as they did: only the weights input's max is read.
TEST(GltfExport, FilesInTheEarlierBoundsFormStillLoad) {
  const auto skeleton = ChainSkeleton({"a"});
  // The last face key is at 1 s. With the bound of 2 set below it falls at ratio 0.5, and it would
  // be at 1 if the bound were ignored.
  TurnAndFaceFile file({0.f, 1.f}, {0.f, 0.6f});
  test::GlbBuilder& b = file.builder;
  for (const int accessor : {file.times, file.rotations, file.faceTimes, file.weights}) b.AccessorAt(accessor).min = {0};
  b.AccessorAt(file.times).max = {1};
  // One value for a four-component accessor, and a wrong one for its data. The rotation must load
  // as it is stored, so the bound can't have been used.
  b.AccessorAt(file.rotations).max = {0};
  b.AccessorAt(file.faceTimes).max = {2};  // the face duration, past the last key
  b.AccessorAt(file.weights).max = {0};
  const std::unique_ptr<Animation::RawOzzAnimation> back = Reimport(b.Glb(), *skeleton);
  ASSERT_TRUE(back && back->faceData);
  EXPECT_EQ(back->animation->duration, 1.f);
  ASSERT_EQ(back->animation->tracks[0].rotations.size(), 2u);
  EXPECT_EQ(back->animation->tracks[0].rotations[1].value, file.rotation);
  EXPECT_EQ(back->faceData->duration, 2.f);
  const auto& keys = back->faceData->faceTracks[3].keyframes;
  ASSERT_EQ(keys.size(), 2u);
  // 1 s divided by the declared 2 s. No closing key is expected, as the file itself has only two
  // rows.
  EXPECT_EQ(keys[1].ratio, 0.5f);
  EXPECT_EQ(keys[1].value, 0.6f);
}

// A weights input whose declared max cannot be a duration (0, negative, not finite) would put every
// key after 0 on one ratio: the last key time is the face duration, so the file plays, optimizes
// and re-imports the same. A face keyed at 0 only has no length under such a bound.
TEST(GltfExport, AFaceBoundThatIsNoDurationTakesTheLastKeyTime) {
  const auto skeleton = ChainSkeleton({"a"});
  struct Case {
    const char* name;
    std::vector<float> times, weights;
    float duration;  // of the face, as imported
    std::vector<float> ratios;
  };
  // The last key at 2 s becomes the duration, so 0.5 s is ratio 0.25. In the second case the only
  // time is 0, which gives a duration of 0 and ratio 0.
  const Case kCases[] = {
      {"keys after 0", {0.f, 0.5f, 2.f}, {0.f, 0.6f, 0.2f}, 2.f, {0.f, 0.25f, 1.f}},
      {"one key at 0", {0.f}, {0.6f}, 0.f, {0.f}},
  };
  for (const Case& c : kCases) {
    // 1e39 is finite as a double but beyond the largest float of about 3.4e38, so it stands for a
    // bound that is not finite once converted.
    for (const double bound : {0.0, -1.0, 1e39}) {
      SCOPED_TRACE(testing::Message() << c.name << ", bound " << bound);
      TurnAndFaceFile file(c.times, c.weights);
      file.builder.AccessorAt(file.faceTimes).max = {bound};
      std::unique_ptr<Animation::RawOzzAnimation> raw = Reimport(file.builder.Glb(), *skeleton);
      // The clip is carried through the loop: the first pass checks the import of the built file,
      // and the second checks the import of what level 0 wrote from it.
      for (const uint8_t level : {0, 3}) {
        SCOPED_TRACE(int(level));
        ASSERT_TRUE(raw && raw->faceData);
        EXPECT_EQ(raw->faceData->duration, c.duration);
        const auto& keys = raw->faceData->faceTracks[3].keyframes;
        ASSERT_EQ(keys.size(), c.ratios.size());
        for (size_t i = 0; i < keys.size(); ++i) {
          EXPECT_EQ(keys[i].ratio, c.ratios[i]) << i;
          EXPECT_EQ(keys[i].value, c.weights[i]) << i;
        }
        const std::vector<uint8_t> written = ex::CreateOptimizedAsset(*raw, *skeleton, level);
        ASSERT_FALSE(written.empty());
        raw = Reimport(written, *skeleton);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Files

struct FileFixture {
  // The order of the members matters, since each is initialised in turn: the folder must exist
  // before the path of the source is made from it, and its destructor cleans up last.
  TempDir dir;
  std::shared_ptr<Animation::OzzSkeleton> skeleton = ChainSkeleton({"hip", "knee", "ankle"});
  Animation::RawOzzAnimation raw;
  fs::path source = dir.path / "walk.glb";
  std::vector<uint8_t> original;
  std::vector<std::string> printed;
  // The lambda keeps a pointer to this fixture, so the fixture must stay where it was made and
  // can't be copied or moved along with its printer.
  ex::PrintFunction print = [this](std::string_view line) { printed.emplace_back(line); };

  FileFixture() {
    raw.animation = std::make_unique<Rig::RawAnimation>(SmoothClip(*skeleton->data, 40, 6));
    // Level 0 keeps each key, so the file on disk holds the same rotations and translations as
    // raw, and tests can compare against either.
    original = ex::CreateOptimizedAsset(raw, *skeleton, 0, NumberedNames());
    WriteFile(source, original);
  }
};

// These two bytes open each gzip stream. The size is checked first, so an empty vector from a
// missing file is simply not gzip.
bool IsGzip(const std::vector<uint8_t>& bytes) { return bytes.size() >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b; }

TEST(OptimizeFile, RewritesInPlaceAsGzip) {
  FileFixture f;
  // Source and target are the same path, which is what makes this a rewrite in place.
  ASSERT_TRUE(ex::OptimizeFile(f.source, f.source, 0, *f.skeleton, f.print));
  EXPECT_TRUE(f.printed.empty());
  const std::vector<uint8_t> written = ReadFile(f.source);
  EXPECT_TRUE(IsGzip(written)) << "gzip even though the name ends in .glb";
  EXPECT_EQ(f.dir.Entries(), std::vector<std::string>{"walk.glb"}) << "no temporary file left";

  // Loaded through the path this time, so the importer has to notice the compression from the
  // contents, as the name still says .glb.
  const std::unique_ptr<im::GltfAssetData> data = im::LoadGltfAsset(f.source);
  ASSERT_TRUE(data);
  const std::unique_ptr<Animation::RawOzzAnimation> back =
      im::BuildRawAnimation(*data, data->asset.animations.front(), *f.skeleton);
  ASSERT_TRUE(back);
  // The clip has now been exported twice at level 0, once by the fixture and once by the rewrite,
  // and still has to match the keys it started from.
  ExpectReimportedJoints(*f.raw.animation, *back->animation);
}

TEST(OptimizeFile, KeepsThePermissionsOfTheFileItReplaces) {
  FileFixture f;
  // A mode of 0640, unlike what a newly made file would normally get, so the permissions can't
  // match by chance.
  fs::permissions(f.source, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(ex::OptimizeFile(f.source, f.source, 2, *f.skeleton, f.print));
  EXPECT_EQ(fs::status(f.source).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST(OptimizeFile, ASymbolicLinkKeepsPointingAtTheRewrittenFile) {
  FileFixture f;
  const fs::path link = f.dir.path / "link.glb";
  // The link holds a relative name, which is resolved from the folder of the link and not from the
  // working directory.
  fs::create_symlink("walk.glb", link);
  ASSERT_TRUE(ex::OptimizeFile(link, link, 0, *f.skeleton, f.print));
  // Putting a new file at the path of the link would replace the link and leave walk.glb as it
  // was. Both checks are needed to rule that out.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(IsGzip(ReadFile(f.source)));
}

// Each level keeps a different number of the probe clip's keys, so a file written at the wrong
// level shows.
TEST(OptimizeFile, TestSeriesWritesFiveLevelsBesideTheSource) {
  FileFixture f;
  // Replaces the clip of the fixture and writes the source again, because the smooth clip need not
  // give a different number of keys at each level.
  f.raw.animation = std::make_unique<Rig::RawAnimation>(test::MakeLevelProbeClip(0, 3));
  f.original = ex::CreateOptimizedAsset(f.raw, *f.skeleton, 0, NumberedNames());
  WriteFile(f.source, f.original);
  ASSERT_TRUE(ex::Optimize(f.source, ex::OptimizeMode::FromWord("test"), *f.skeleton, f.print));
  EXPECT_TRUE(f.printed.empty());
  EXPECT_EQ(ReadFile(f.source), f.original) << "the source itself is not touched";
  for (int level = 0; level <= 4; ++level) {
    SCOPED_TRACE(level);
    const fs::path target = f.dir.path / ("walk_" + std::to_string(level) + ".glb");
    const std::vector<uint8_t> bytes = ReadFile(target);
    ASSERT_TRUE(IsGzip(bytes));
    // The files are gzip, while the JSON check and the comparison at the end need the plain GLB
    // bytes.
    std::vector<uint8_t> glb;
    ASSERT_TRUE(Serialization::Streams::DecompressAuto(bytes, glb));
    const std::unique_ptr<Animation::RawOzzAnimation> back = Reimport(glb, *f.skeleton);
    ASSERT_TRUE(back);
    // The expected number comes from the helper that belongs to the probe clip, so the two have to
    // be changed together.
    EXPECT_EQ(back->animation->tracks[0].translations.size(), size_t(test::LevelProbeKeys(level)));
    EXPECT_EQ(back->animation->duration, 8.f);
    // Level 0 keeps the padding keys of the channels the clip lacks (two per joint); the others
    // drop those identity channels.
    EXPECT_EQ(JsonOf(glb)["animations"][0]["channels"].size(), level == 0 ? 6u : 1u);
    // Each file holds what the export gives at its level.
    EXPECT_EQ(glb, ex::CreateOptimizedAsset(*Reimport(f.original, *f.skeleton), *f.skeleton, uint8_t(level)));
  }
  // The source and the five files of the series, with no temporary among them.
  EXPECT_EQ(f.dir.Entries().size(), 6u);
}

TEST(OptimizeFile, FailuresLeaveTheTargetAsItWasAndSayWhy) {
  // A case prepares the folder and returns the path to write to. It may also point the fixture at
  // another source.
  struct Case {
    const char* name;
    // Returns the target; may change the fixture (source, folder rights).
    std::function<fs::path(FileFixture&)> prepare;
    const char* message;
    // A default level for the cases whose failure comes before or after the optimizing; the NaN
    // case sets its own.
    int level = 3;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case kCases[] = {
      {"target inside a missing folder", [](FileFixture& f) { return f.dir.path / "missing" / "walk.glb"; },
       "Failed to save file."},
      {"target is a folder",
       [](FileFixture& f) {
         // The folder isn't empty, so it can be neither replaced by a rename nor removed
         // unnoticed.
         fs::create_directory(f.dir.path / "out.glb");
         WriteFile(f.dir.path / "out.glb" / "keep", {1, 2, 3});
         return f.dir.path / "out.glb";
       },
       "Failed to save file."},
      {"source missing",
       [](FileFixture& f) {
         // The target is the good file that already exists, so a failed load must not have emptied
         // or replaced it.
         f.source = f.dir.path / "nothing.glb";
         return f.dir.path / "walk.glb";
       },
       "Failed to load file."},
      {"source without an animation",
       [](FileFixture& f) {
         // Valid glTF with a node that matches the skeleton. It parses, and the missing animation
         // is what must be reported.
         const std::string text = R"({"asset":{"version":"2.0"},"nodes":[{"name":"hip"}]})";
         f.source = f.dir.path / "still.gltf";
         WriteFile(f.source, {text.begin(), text.end()});
         return f.source;
       },
       "Failed to load file."},
      {"source not glTF",
       [](FileFixture& f) {
         WriteFile(f.source, {'n', 'o', 'p', 'e'});
         return f.source;
       },
       "Failed to load file."},
      {"a NaN key is refused as data",
       [nan](FileFixture& f) {
         // Poison a rotation value in the BIN chunk of a valid file: the import refuses it, so the
         // message names the file, not the disk.
         std::vector<uint8_t> glb = f.original;
         // Accessor 1 holds the first joint's rotations. Its place in the file is the 20 bytes
         // before the JSON, the JSON itself, the 8 bytes of the next chunk header and then the
         // accessor's offset.
         const uint64_t offset = JsonOf(glb)["accessors"][1]["byteOffset"].get<uint64_t>();
         std::memcpy(glb.data() + 20 + U32(glb, 12) + 8 + offset, &nan, 4);
         WriteFile(f.source, glb);
         return f.dir.path / "out.glb";
       },
       "Failed to load anim.", 0},  // level 0 would write every key as read
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FileFixture f;
    // The preparation runs before the state is recorded, because it creates files itself.
    // Recording first would count those as left behind by the call.
    const fs::path target = c.prepare(f);
    std::error_code ec;
    const bool targetExisted = fs::exists(target, ec);
    // Only a regular file is read. A missing target or a folder is recorded as empty, and its
    // contents aren't compared afterwards.
    const std::vector<uint8_t> before = fs::is_regular_file(target, ec) ? ReadFile(target) : std::vector<uint8_t>{};
    const std::vector<std::string> entries = f.dir.Entries();
    const std::vector<uint8_t> sourceBefore = fs::exists(f.source, ec) ? ReadFile(f.source) : std::vector<uint8_t>{};

    EXPECT_FALSE(ex::OptimizeFile(f.source, target, uint8_t(c.level), *f.skeleton, f.print));
    // Comparing the whole list also shows that a failure prints one line and no follow-up.
    EXPECT_EQ(f.printed, std::vector<std::string>{c.message});
    EXPECT_EQ(fs::exists(target, ec), targetExisted);
    if (fs::is_regular_file(target, ec)) {
      EXPECT_EQ(ReadFile(target), before);
    }
    EXPECT_EQ(f.dir.Entries(), entries) << "nothing created, no temporary file left";
    if (fs::exists(f.source, ec)) {
      EXPECT_EQ(ReadFile(f.source), sourceBefore);
    }
  }
}

// A write that fails half-way (here: past the process's file-size limit, as a full disk would)
// must not touch the file being rewritten in place.
TEST(OptimizeFile, AWriteFailingHalfWayKeepsTheOriginal) {
  FileFixture f;
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  // Going over the file-size limit raises SIGXFSZ, which would end the test process. Ignoring it
  // makes the write fail with an error instead, as the code under test has to handle it.
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = previous;
  // The exported file is larger than 64 bytes, so the first part can be written and the rest
  // can't. Only the soft limit is lowered, which a process may raise again without privileges.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool ok = ex::OptimizeFile(f.source, f.source, 0, *f.skeleton, f.print);
  ::setrlimit(RLIMIT_FSIZE, &previous);
  ::signal(SIGXFSZ, oldHandler);

  // Checked only after the limit and the signal handler are back, since the report of a failure
  // may itself have to be written to a file.
  EXPECT_FALSE(ok);
  EXPECT_EQ(f.printed, std::vector<std::string>{"Failed to save file."});
  EXPECT_EQ(ReadFile(f.source), f.original);
  EXPECT_EQ(f.dir.Entries(), std::vector<std::string>{"walk.glb"});
}

// Runs `body` in a forked child as an unprivileged user: as root (where write protection does
// not bind) the child first gives `owned` to the "nobody" ids and drops to them. The child's
// failures print there and fail this test through its exit status.
void AsUnprivilegedUser(const std::vector<fs::path>& owned, const std::function<void()>& body) {
  constexpr uid_t kNobody = 65534;
  const bool root = ::geteuid() == 0;
  if (root) {
    // Ownership has to change while the process is still root, and lchown changes a link itself
    // and not what it points at.
    for (const fs::path& path : owned) ASSERT_EQ(::lchown(path.c_str(), kNobody, kNobody), 0) << path;
  }
  // The child inherits unflushed output and would print it a second time.
  std::fflush(stdout);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Groups are dropped before the user, as the process has no right to change them once setuid
    // has succeeded. Any failure ends the child, because continuing as root would make the
    // permission tests meaningless.
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(3);
    if (::geteuid() == 0) ::_exit(4);
    body();
    // _exit flushes nothing and runs no destructors. The messages therefore have to be flushed
    // here, and the child can't delete the temporary folder that the parent still uses.
    std::fflush(stdout);
    ::_exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child ended by a signal has no exit status, so this comes before the status is read.
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a check failed in the child (above); 3: could not drop privileges";
}

TEST(OptimizeFile, ReadOnlyFolderKeepsTheOriginal) {
  FileFixture f;
  // The folder can be listed and entered but not written to, so neither a temporary nor a rename
  // is possible.
  fs::permissions(f.dir.path, fs::perms::owner_read | fs::perms::owner_exec);
  // The checks have to be inside the body: the child works on its own copy of the fixture, and
  // lines added to printed there never reach the parent.
  AsUnprivilegedUser({f.dir.path, f.source}, [&] {
    EXPECT_FALSE(ex::OptimizeFile(f.source, f.source, 1, *f.skeleton, f.print));
    EXPECT_EQ(f.printed, std::vector<std::string>{"Failed to save file."});
    EXPECT_EQ(ReadFile(f.source), f.original);
  });
  // The write permission has to be back before the fixture is destroyed, or its folder could not
  // be emptied.
  fs::permissions(f.dir.path, fs::perms::owner_all);
}

// The folder would let the rename replace it, but the file itself is write-protected.
TEST(OptimizeFile, ReadOnlyFileIsNotRewritten) {
  FileFixture f;
  fs::permissions(f.source, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::vector<std::string> entries = f.dir.Entries();
  // The folder is handed over with the file, so this user may create and rename in it, and only
  // the mode of the file can stop the rewrite.
  AsUnprivilegedUser({f.dir.path, f.source}, [&] {
    EXPECT_FALSE(ex::OptimizeFile(f.source, f.source, 1, *f.skeleton, f.print));
    EXPECT_EQ(f.printed, std::vector<std::string>{"Failed to save file."});
    EXPECT_EQ(ReadFile(f.source), f.original);
    EXPECT_EQ(fs::status(f.source).permissions(),
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Compared before the copy below is written, which adds an entry of its own.
    EXPECT_EQ(f.dir.Entries(), entries) << "no temporary file left";
    // A writable copy beside it is still rewritten by the same user.
    const fs::path copy = f.dir.path / "copy.glb";
    WriteFile(copy, f.original);
    // This shows that the refusal above came from the protected file and not from the user's
    // rights in the folder.
    EXPECT_TRUE(ex::OptimizeFile(copy, copy, 1, *f.skeleton, f.print));
    EXPECT_TRUE(IsGzip(ReadFile(copy)));
  });
}

// A rewrite killed half-way through writing (here by the file-size limit's signal, as a kill -9
// would) leaves the original whole and, where the folder takes unnamed files, nothing else; a
// named temporary left elsewhere goes with the next rewrite.
TEST(OptimizeFile, ARewriteKilledWhileWritingLeavesNothingBehind) {
  FileFixture f;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // All limits are changed in the child only, so the parent needs no restoring. The default action
  // of the signal ends the process at once, with no chance to clean up.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_DFL);
    // Ending by this signal normally writes a core file. A limit of zero prevents it, so that it
    // can't add an entry to any folder.
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    rlimit small{};
    ::getrlimit(RLIMIT_FSIZE, &small);
    small.rlim_cur = 64;
    ::setrlimit(RLIMIT_FSIZE, &small);
    // Reaching the exit after this call would mean that no signal came, and the parent's check on
    // the status would fail.
    ex::OptimizeFile(f.source, f.source, 0, *f.skeleton, nullptr);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;
  EXPECT_EQ(ReadFile(f.source), f.original);

  // Asks the folder's file system whether it can create a file without a name. The stricter check
  // applies only where it can.
  const int probe = ::open(f.dir.path.c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (probe >= 0) {
    ::close(probe);
    EXPECT_EQ(f.dir.Entries(), std::vector<std::string>{"walk.glb"});
  }
  // A rewrite by a living process then has to succeed and leave the folder with its one file,
  // whichever way the killed one was writing.
  ASSERT_TRUE(ex::OptimizeFile(f.source, f.source, 0, *f.skeleton, f.print));
  EXPECT_EQ(f.dir.Entries(), std::vector<std::string>{"walk.glb"});
}

// A rewrite killed before its rename (where files cannot be unnamed) leaves a complete
// temporary: the next rewrite in that folder removes those of processes that are gone, and
// leaves those of live processes and other names alone.
TEST(OptimizeFile, StaleTemporariesOfDeadProcessesAreRemoved) {
  FileFixture f;
  // A child that exits at once supplies a process id that was real and is now gone. It has to be
  // waited for, as until then it remains as a zombie and its id still counts as in use.
  const pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  // The name is made of a prefix, the process id, a number and the ending. This one matches in
  // full.
  const std::string stale = ".vyr-optimize-" + std::to_string(dead) + "-3.tmp";
  // Each kept name fails in one respect: the process is alive, the number is not numeric, the
  // prefix is absent, or something follows the ending.
  const std::vector<std::string> kept = {".vyr-optimize-1-0.tmp",  // pid 1 lives
                                         ".vyr-optimize-" + std::to_string(dead) + "-x.tmp", "notes.tmp",
                                         ".vyr-optimize-" + std::to_string(dead) + "-3.tmp.bak"};
  WriteFile(f.dir.path / stale, f.original);
  for (const std::string& name : kept) WriteFile(f.dir.path / name, {1, 2, 3});

  ASSERT_TRUE(ex::OptimizeFile(f.source, f.source, 1, *f.skeleton, f.print));
  EXPECT_FALSE(fs::exists(f.dir.path / stale));
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(f.dir.path / name)) << name;
  // The kept files and the rewritten source are all that is left.
  EXPECT_EQ(f.dir.Entries().size(), kept.size() + 1);
}

// In place, a file of several animations keeps each one, in order and under its name, optimized
// like a file of one; a copy written elsewhere holds the first, as "Animation".
TEST(OptimizeFile, InPlaceKeepsEveryAnimationUnderItsName) {
  FileFixture f;
  test::GlbBuilder b;
  // The nodes have the names of the fixture's joints, which is how the importer assigns their
  // channels.
  for (const char* name : {"hip", "knee", "ankle"}) b.AddNode({.name = name});
  const int face = b.AddNode({.name = "face", .mesh = b.AddMesh({.name = "face", .morphTargets = 1,
                                                                  .targetNames = std::vector<std::string>{
                                                                      im::GetFaceMorphNames()[6]}})});
  const std::vector<float> walkTimes = {0.f, 0.5f, 1.f}, runTimes = {0.f, 0.25f, 0.5f, 2.f};
  const Quaternion q0 = AboutZ(0.f), q1 = AboutZ(0.4f), q2 = AboutZ(0.9f);
  const std::vector<float> walkRotations = {q0.x, q0.y, q0.z, q0.w, q1.x, q1.y, q1.z, q1.w, q2.x, q2.y, q2.z, q2.w};
  // x goes 0, 1, 3, 3 at 0, 0.25, 0.5 and 2 s. The last key only prolongs the hold, so the
  // optimizer may drop it, but the clip must stay 2 s long.
  const std::vector<float> runTranslations = {0, 0, 0, 1, 0, 0, 3, 0, 0, 3, 0, 0};  // holds after 0.5 s
  const std::vector<float> weights = {0.f, 0.8f, 0.1f};
  const int walkIn = b.AddTimes(walkTimes), walkOut = b.AddFloats(walkRotations, "VEC4");
  const int runIn = b.AddTimes(runTimes), runOut = b.AddFloats(runTranslations, "VEC3");
  const int faceOut = b.AddFloats(weights, "SCALAR");
  // Walk and Talk read the same time accessor. Each must still get the proper length and keys
  // after the file is written anew.
  b.AddAnimation({.name = "Walk", .samplers = {{walkIn, walkOut}}, .channels = {{0, 0, "rotation"}}});
  b.AddAnimation({.name = "Run", .samplers = {{runIn, runOut}}, .channels = {{0, 1, "translation"}}});
  b.AddAnimation({.name = "Talk", .samplers = {{walkIn, faceOut}}, .channels = {{0, face, "weights"}}});
  const std::vector<uint8_t> original = b.Glb();
  WriteFile(f.source, original);
  const std::unique_ptr<im::GltfAssetData> before = im::LoadGltfAssetFromMemory(original);
  ASSERT_TRUE(before);

  const fs::path copy = f.dir.path / "copy.glb";
  // The copy is made first, while the source still has its three animations as built.
  ASSERT_TRUE(ex::OptimizeFile(f.source, copy, 1, *f.skeleton, f.print));
  ASSERT_TRUE(ex::OptimizeFile(f.source, f.source, 1, *f.skeleton, f.print));
  EXPECT_TRUE(f.printed.empty());
  const std::unique_ptr<im::GltfAssetData> elsewhere = im::LoadGltfAsset(copy);
  ASSERT_TRUE(elsewhere);
  ASSERT_EQ(elsewhere->asset.animations.size(), 1u);
  // The name is the exporter's own and not "Walk", the name of the first animation in the source.
  EXPECT_EQ(elsewhere->asset.animations[0].name, "Animation");

  const std::unique_ptr<im::GltfAssetData> after = im::LoadGltfAsset(f.source);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->asset.animations.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const gltf::Animation& was = before->asset.animations[i];
    SCOPED_TRACE(was.name);
    EXPECT_EQ(after->asset.animations[i].name, was.name);
    const auto a = im::BuildRawAnimation(*before, was, *f.skeleton);
    const auto z = im::BuildRawAnimation(*after, after->asset.animations[i], *f.skeleton);
    ASSERT_TRUE(a && z);
    EXPECT_EQ(z->animation->duration, a->animation->duration);
    for (size_t j = 0; j < 3; ++j)
      for (const float t : runTimes) {
        // Level 1 may drop keys that lie on a line, so the two files are compared as poses with
        // room for rounding, and not key by key.
        EXPECT_LE(RotationChord(SampleRotation(a->animation->tracks[j].rotations, t),
                                SampleRotation(z->animation->tracks[j].rotations, t)),
                  1e-6f);
        EXPECT_LE(Distance(SampleKeys(a->animation->tracks[j].translations, t, Float3::Zero()),
                           SampleKeys(z->animation->tracks[j].translations, t, Float3::Zero())),
                  1e-6f);
      }
    ASSERT_EQ(z->faceData != nullptr, a->faceData != nullptr);
    if (!a->faceData) continue;
    EXPECT_EQ(z->faceData->duration, a->faceData->duration);
    // Only channel 6 is named in the mesh, and Talk is the one clip that has it; the others have
    // left the loop above.
    for (const Rig::RawFloatTrack::Keyframe& k : a->faceData->faceTracks[6].keyframes)
      EXPECT_NEAR(SampleFaceTrack(z->faceData->faceTracks[6].keyframes, k.ratio), k.value, 1e-6f);
  }
}

TEST(OptimizeFile, TestSeriesStopsAtTheFirstFailure) {
  FileFixture f;
  // A folder under the name of the third file makes exactly that write fail, while the names
  // before and after it are free.
  fs::create_directory(f.dir.path / "walk_2.glb");  // level 2 cannot be written
  EXPECT_FALSE(ex::Optimize(f.source, ex::OptimizeMode::FromWord("test"), *f.skeleton, f.print));
  EXPECT_EQ(f.printed, std::vector<std::string>{"Failed to save file."});
  // Files written before the failure stay. The levels run upwards from 0, so levels 3 and 4 were
  // never begun.
  EXPECT_TRUE(fs::is_regular_file(f.dir.path / "walk_0.glb"));
  EXPECT_TRUE(fs::is_regular_file(f.dir.path / "walk_1.glb"));
  EXPECT_FALSE(fs::exists(f.dir.path / "walk_3.glb"));
  EXPECT_FALSE(fs::exists(f.dir.path / "walk_4.glb"));
}

TEST(OptimizeFile, LevelWordsAndSeriesNames) {
  struct Case {
    const char* word;
    bool series;
    int level;
  };
  // The word is read as a number from its start, after spaces and an optional sign, up to the
  // first character that doesn't fit: "12abc" is 12 and "junk" is 0. The result is held between 0
  // and 255, so "-4" gives 0 and "300" gives 255. Only the exact lower-case "test" asks for the
  // series.
  const Case kCases[] = {{"test", true, 0},   {"Test", false, 0},  {"0", false, 0},     {"3", false, 3},
                         {"255", false, 255}, {"256", false, 255}, {"300", false, 255}, {"99999999999", false, 255},
                         {"-4", false, 0},    {"junk", false, 0},  {"", false, 0},      {"12abc", false, 12},
                         {"  7", false, 7},   {"+5", false, 5}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.word);
    const ex::OptimizeMode mode = ex::OptimizeMode::FromWord(c.word);
    EXPECT_EQ(mode.testSeries, c.series);
    // For a series the level has no meaning, as all five are written, so the value in the table is
    // only a filler.
    if (!c.series) {
      EXPECT_EQ(mode.level, c.level);
    }
  }
  // The level goes between the name and a .glb ending, whichever ending the source has and even if
  // it has none. The folder is kept, so the series lands beside its source.
  EXPECT_EQ(ex::TestSeriesPath("data/anims/walk.glb", 3), fs::path("data/anims/walk_3.glb"));
  EXPECT_EQ(ex::TestSeriesPath("walk.gltf", 0), fs::path("walk_0.glb"));
  EXPECT_EQ(ex::TestSeriesPath("walk", 4), fs::path("walk_4.glb"));
}

}  // namespace
