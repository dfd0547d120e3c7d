/*
 * Tests a glTF/GLB reader by building small documents in memory, parsing them and reading their
 * accessors back as floats. Most fixtures derive from one 124-byte binary block and one JSON text,
 * which are wrapped as a GLB or as text with a data URI and then broken by a single edit, patch or
 * truncation. LoadAll chains the two stages, Parse first and then ReadAccessorFloats per accessor,
 * so a case can pin both the error and the stage that reports it. Further tests place input
 * against an inaccessible page, mutate it at random, and check conversions, strides, matrices and
 * extras. The last tests compare sample files with tinygltf's result and are skipped when the
 * sample folder is absent.
 */
#include <gtest/gtest.h>

#include "Serialization/TinyGltfOracle.h"

#include <cfloat>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "Serialization/Gltf.h"
#include "support/AllocationCounter.h"
#include "support/Workload.h"

namespace {

namespace fs = std::filesystem;
using namespace Serialization::Gltf;
using Rig::Float3;
using Rig::Quaternion;

// ---------------------------------------------------------------------------------------------
// Byte and text builders

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Appends the raw object bytes of the values in host order. glTF data is little-endian, so the
// fixtures built with this match the format on a little-endian host. The explicit T at the call
// sites fixes the width of each value: `Append<uint16_t>(out, {1})` adds two bytes, not four.
template <class T>
void Append(std::vector<uint8_t>& out, std::initializer_list<T> values) {
  const size_t at = out.size();
  out.resize(at + values.size() * sizeof(T));
  std::memcpy(out.data() + at, values.begin(), values.size() * sizeof(T));
}

// Encodes three bytes at a time into four characters by packing them into the top of a 24-bit
// value and cutting it into 6-bit indices. A short last group leaves the missing bytes zero and
// marks them with '='. For example {1,2,3,4} becomes "AQID" for the first three bytes and "BA=="
// for the fourth. Empty input gives an empty string.
std::string Base64(std::span<const uint8_t> data) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < data.size(); i += 3) {
    const size_t n = std::min<size_t>(3, data.size() - i);
    uint32_t v = uint32_t(data[i]) << 16;
    if (n > 1) v |= uint32_t(data[i + 1]) << 8;
    if (n > 2) v |= data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    // The third and fourth characters carry data only when the second and third input bytes exist.
    // One leftover byte therefore gives "==" and two give a single '='.
    out += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    out += n > 2 ? kAlphabet[v & 63] : '=';
  }
  return out;
}

std::string DataUri(std::span<const uint8_t> data) { return "data:application/octet-stream;base64," + Base64(data); }

void PutU32(std::vector<uint8_t>& out, uint32_t v) { Append<uint32_t>(out, {v}); }

// A GLB of a JSON chunk (padded with spaces) and an optional BIN chunk (padded with zeros).
std::vector<uint8_t> Glb(std::string json, std::vector<uint8_t> bin, bool withBin = true, bool binFirst = false) {
  while (json.size() % 4) json += ' ';
  while (bin.size() % 4) bin.push_back(0);
  // The chunks are built after the padding loops, so the length fields written below include the
  // padding. GLB requires chunk lengths to be multiples of four.
  std::vector<uint8_t> jsonChunk, binChunk;
  PutU32(jsonChunk, uint32_t(json.size()));
  // Chunk type "JSON" as a little-endian word.
  PutU32(jsonChunk, 0x4E4F534A);
  jsonChunk.insert(jsonChunk.end(), json.begin(), json.end());
  PutU32(binChunk, uint32_t(bin.size()));
  // Chunk type "BIN" followed by a zero byte, as a little-endian word.
  PutU32(binChunk, 0x004E4942);
  binChunk.insert(binChunk.end(), bin.begin(), bin.end());
  std::vector<uint8_t> out;
  // The 12-byte file header: the magic "glTF", version 2, and a total length that stays 0 until
  // both chunks are in place.
  PutU32(out, 0x46546C67);
  PutU32(out, 2);
  PutU32(out, 0);
  const auto& first = binFirst ? binChunk : jsonChunk;
  out.insert(out.end(), first.begin(), first.end());
  // binFirst writes both chunks whatever withBin says. Only withBin = false together with binFirst
  // = false leaves the BIN chunk out.
  if (withBin || binFirst) {
    const auto& second = binFirst ? jsonChunk : binChunk;
    out.insert(out.end(), second.begin(), second.end());
  }
  // The total length counts the header and both chunks, and overwrites the placeholder at byte 8.
  // Tests that need a wrong length patch this same field afterwards.
  const uint32_t length = uint32_t(out.size());
  std::memcpy(out.data() + 8, &length, 4);
  return out;
}

// Replaces the first occurrence only, so a fragment that appears several times must be extended
// until its first match is the intended one. A fragment that is not found records a test failure
// and returns the text unchanged, which keeps an edit of the fixture from turning a malformed case
// into a valid one unnoticed.
std::string Replace(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "fixture has no '" << from << "'";
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// ---------------------------------------------------------------------------------------------
// The small fixture: two nodes, a morph mesh, a two-channel animation and a sparse accessor.

constexpr float kTimes[3] = {0.f, 0.5f, 1.f};
// The rows hold distinct numbers, so a wrong offset or stride shows up as a wrong value. They
// start at byte 12, after the three times.
constexpr float kTranslations[3][3] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
// Unit quaternions in x, y, z, w order, for instance 0.6² + 0.8² = 1. They start at byte 48, after
// 12 bytes of times and 36 of translations.
constexpr float kRotations[3][4] = {{0, 0, 0, 1}, {0.6f, 0, 0, 0.8f}, {0, 0.8f, 0, 0.6f}};
// Replacement values for elements 0 and 2 of the sparse accessor with the default indices. Element
// 1 keeps its base value of zero.
constexpr float kSparseValues[2][3] = {{-1, -2, -3}, {10, 20, 30}};

// Lays the arrays out back to back at the offsets the JSON names: times at 0, translations at 12,
// rotations at 48, sparse indices at 96 and sparse values at 100. Changing the order or size of
// any of them means changing the buffer views, the accessor offsets and the byteLength of 124. The
// indices are a parameter so that tests can store an invalid order without touching the JSON.
std::vector<uint8_t> SmallBin(std::array<uint16_t, 2> sparseIndices = {0, 2}) {
  std::vector<uint8_t> bin;
  for (float t : kTimes) Append<float>(bin, {t});
  for (const auto& v : kTranslations) Append<float>(bin, {v[0], v[1], v[2]});
  for (const auto& v : kRotations) Append<float>(bin, {v[0], v[1], v[2], v[3]});
  Append<uint16_t>(bin, {sparseIndices[0], sparseIndices[1]});
  for (const auto& v : kSparseValues) Append<float>(bin, {v[0], v[1], v[2]});
  return bin;  // 124 bytes
}

// A buffer without a uri takes its data from the GLB's BIN chunk. SmallGltfText searches for this
// exact text and swaps in a buffer with a data URI, so both forms share the rest of the JSON.
constexpr std::string_view kGlbBuffers = R"("buffers":[{"byteLength":124}])";

// View 0 holds times, translations and rotations, view 1 the sparse indices and view 2 the sparse
// values. Accessors 0 to 2 share view 0 at offsets 0, 12 and 48; accessor 3 has no view, so its
// base is all zeros. The malformed cases search for literal fragments of this text, so spacing,
// key order and the first place a fragment appears all matter when it is edited.
const std::string kSmallJson = std::string(R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],
"nodes":[{"name":"root","children":[1]},
         {"name":"hip","mesh":0,"translation":[1,2,3],"extras":{"original_name":"Hip"}}],
"meshes":[{"name":"face","primitives":[{"attributes":{},"targets":[{},{}]}],"extras":{"targetNames":["a","b"]}}],
)") + std::string(kGlbBuffers) +
                               R"(,
"bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":96},{"buffer":0,"byteOffset":96,"byteLength":4},
               {"buffer":0,"byteOffset":100,"byteLength":24}],
"accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"SCALAR","min":[0],"max":[1]},
             {"bufferView":0,"byteOffset":12,"componentType":5126,"count":3,"type":"VEC3"},
             {"bufferView":0,"byteOffset":48,"componentType":5126,"count":3,"type":"VEC4"},
             {"componentType":5126,"count":3,"type":"VEC3",
              "sparse":{"count":2,"indices":{"bufferView":1,"componentType":5123},"values":{"bufferView":2}}}],
"animations":[{"name":"walk","channels":[{"sampler":0,"target":{"node":1,"path":"translation"}},
                                         {"sampler":1,"target":{"node":1,"path":"rotation"}}],
               "samplers":[{"input":0,"output":1},{"input":0,"output":2,"interpolation":"STEP"}]}]})";

// Embeds the binary block as a base64 data URI, so the text form needs no second file. A caller
// may pass another block, but the JSON keeps claiming 124 bytes.
std::string SmallGltfText(const std::vector<uint8_t>& bin = SmallBin()) {
  return Replace(kSmallJson, kGlbBuffers, R"("buffers":[{"byteLength":124,"uri":")" + DataUri(bin) + R"("}])");
}

std::vector<uint8_t> SmallGlb() { return Glb(kSmallJson, SmallBin()); }

// Parse, then read every accessor as its own type: the first error, as an import would meet it.
Error LoadAll(std::span<const uint8_t> data) {
  // A parse error ends the load here, before any accessor is touched. The span is only read, so
  // the same bytes can be loaded again.
  const ParseResult parsed = Parse(data);
  if (parsed.error != Error::None) return parsed.error;
  std::vector<float> values;
  for (size_t i = 0; i < parsed.document.accessors.size(); ++i) {
    // Each accessor is requested as its declared type, so an error returned here comes from the
    // document's data and not from a type mismatch made by the caller. The vector is reused from
    // one accessor to the next.
    const Error e = ReadAccessorFloats(parsed.document, i, parsed.document.accessors[i].type, values);
    if (e != Error::None) return e;
  }
  return Error::None;
}

void ExpectFloat3Near(Float3 actual, Float3 expected, float tolerance) {
  EXPECT_NEAR(actual.x, expected.x, tolerance);
  EXPECT_NEAR(actual.y, expected.y, tolerance);
  EXPECT_NEAR(actual.z, expected.z, tolerance);
}

// Same rotation, either sign.
void ExpectSameRotation(Quaternion actual, Quaternion expected, float tolerance) {
  // q and −q describe the same rotation, and for unit quaternions their dot product has absolute
  // value 1 when they agree. The measure is flat near 1: a tolerance of 1e-6 still admits a
  // rotation difference of about 0.0028 radians. It says nothing about length, which a caller has
  // to check separately.
  EXPECT_NEAR(std::fabs(Rig::Dot(actual, expected)), 1.f, tolerance)
      << actual.x << " " << actual.y << " " << actual.z << " " << actual.w;
}

// ---------------------------------------------------------------------------------------------
// The small fixture itself

TEST(GltfReader, ReadsTheSmallFixtureFromGlbAndText) {
  // The third input is the text form followed by kPaddingBytes zeros, which the reader must treat
  // as padding and not as trailing content.
  std::vector<uint8_t> padded = Bytes(SmallGltfText());
  padded.resize(padded.size() + kPaddingBytes, 0);
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> inputs = {
      {"glb", SmallGlb()}, {"gltf", Bytes(SmallGltfText())}, {"padded gltf", padded}};
  for (const auto& [name, bytes] : inputs) {
    // Runs both overloads of Parse: the rvalue one that takes over the vector, and the span one
    // that leaves the caller's bytes in place. Both must give the same document.
    for (const bool handOver : {false, true}) {
      SCOPED_TRACE(std::string(name) + (handOver ? ", handed over" : ", copied"));
      // A fresh copy per round, because the bytes are moved from or overwritten with 0xCD before
      // the document is checked. A document still pointing into them would then show wrong values
      // instead of passing on stale ones.
      std::vector<uint8_t> copy = bytes;
      const ParseResult parsed = handOver ? Parse(std::move(copy)) : Parse(std::span<const uint8_t>(copy));
      // Whichever way, the document owns what it refers to.
      std::fill(copy.begin(), copy.end(), uint8_t(0xCD));
      copy = {};
      ASSERT_EQ(parsed.error, Error::None) << ToString(parsed.error);
      const Document& doc = parsed.document;
      ASSERT_EQ(doc.nodes.size(), 2u);
      EXPECT_EQ(doc.nodes[0].name, "root");
      EXPECT_EQ(doc.nodes[0].children, std::vector<uint32_t>{1});
      // originalName is optional: the root node has no extras, so it must be absent rather than an
      // empty string.
      EXPECT_FALSE(doc.nodes[0].originalName);
      EXPECT_EQ(doc.nodes[1].name, "hip");
      EXPECT_EQ(doc.nodes[1].originalName, "Hip");
      EXPECT_EQ(doc.nodes[1].mesh, 0u);
      EXPECT_EQ(doc.nodes[1].translation, (Float3{1, 2, 3}));
      // The hip node gives only a translation, so rotation and scale must hold the identity
      // defaults.
      EXPECT_EQ(doc.nodes[1].rotation, Quaternion::Identity());
      EXPECT_EQ(doc.nodes[1].scale, Float3::One());
      ASSERT_EQ(doc.meshes.size(), 1u);
      EXPECT_EQ(doc.meshes[0].morphTargetCount, 2u);
      EXPECT_EQ(doc.meshes[0].targetNames, (std::vector<std::string>{"a", "b"}));
      EXPECT_EQ(doc.scene, 0u);
      ASSERT_EQ(doc.scenes.size(), 1u);
      EXPECT_EQ(doc.scenes[0].nodes, std::vector<uint32_t>{0});
      ASSERT_EQ(doc.buffers.size(), 1u);
      EXPECT_TRUE(doc.buffers[0].inMemory);
      EXPECT_EQ(doc.buffers[0].bytes.size(), 124u);

      ASSERT_EQ(doc.animations.size(), 1u);
      const Animation& anim = doc.animations[0];
      EXPECT_EQ(anim.name, "walk");
      ASSERT_EQ(anim.channels.size(), 2u);
      EXPECT_EQ(anim.channels[0].path, TargetPath::Translation);
      EXPECT_EQ(anim.channels[1].path, TargetPath::Rotation);
      EXPECT_EQ(anim.channels[1].sampler, 1u);
      EXPECT_EQ(anim.channels[1].node, 1u);
      ASSERT_EQ(anim.samplers.size(), 2u);
      // The first sampler has no interpolation key, so this checks the glTF default. The second
      // spells out STEP.
      EXPECT_EQ(anim.samplers[0].interpolation, "LINEAR");
      EXPECT_EQ(anim.samplers[1].interpolation, "STEP");
      EXPECT_EQ(anim.samplers[1].output, 2u);
      EXPECT_EQ(doc.accessors[0].max, std::vector<double>{1.0});

      std::vector<float> values;
      // One vector receives accessors of different sizes in turn, so each read must resize it to
      // its own element count times components: 3, 9, 12 and 9 floats.
      ASSERT_EQ(ReadAccessorFloats(doc, 0, ElementType::Scalar, values), Error::None);
      EXPECT_EQ(values, (std::vector<float>{0.f, 0.5f, 1.f}));
      ASSERT_EQ(ReadAccessorFloats(doc, 1, ElementType::Vec3, values), Error::None);
      EXPECT_EQ(values, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
      ASSERT_EQ(ReadAccessorFloats(doc, 2, ElementType::Vec4, values), Error::None);
      // Exact equality is right here, because float components are copied without any arithmetic.
      EXPECT_EQ(values, (std::vector<float>{0, 0, 0, 1, 0.6f, 0, 0, 0.8f, 0, 0.8f, 0, 0.6f}));
      // No buffer view: zeros, then elements 0 and 2 replaced.
      ASSERT_EQ(ReadAccessorFloats(doc, 3, ElementType::Vec3, values), Error::None);
      EXPECT_EQ(values, (std::vector<float>{-1, -2, -3, 0, 0, 0, 10, 20, 30}));
    }
  }
}

// Checks what a failed read leaves behind: the span overload writes nothing, while the vector
// overload empties its output.
TEST(GltfReader, AccessorReadsRefuseWrongTypeSizeOrIndexWithoutWriting) {
  const std::vector<uint8_t> bytes = SmallGlb();
  const ParseResult parsed = Parse(bytes);
  ASSERT_EQ(parsed.error, Error::None);
  std::array<float, 12> out;
  // A sentinel that occurs nowhere in the fixture, so a partial write before the error would be
  // visible.
  out.fill(42.f);
  // Accessor 1 is a VEC3. The span has room for all 12 floats a VEC4 read would need, so the type
  // alone causes the refusal.
  EXPECT_EQ(ReadAccessorFloats(parsed.document, 1, ElementType::Vec4, std::span<float>(out.data(), 12)),
            Error::AccessorTypeMismatch);
  // Three VEC3 elements need 9 floats and the span offers 8, one too few.
  EXPECT_EQ(ReadAccessorFloats(parsed.document, 1, ElementType::Vec3, std::span<float>(out.data(), 8)),
            Error::InvalidArgument);
  // The fixture has accessors 0 to 3, so index 4 is the first one out of range.
  EXPECT_EQ(ReadAccessorFloats(parsed.document, 4, ElementType::Scalar, std::span<float>(out.data(), 3)),
            Error::InvalidArgument);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 42.f; }));
  // Starts with contents, so the emptiness checked afterwards must come from the failed call.
  std::vector<float> vec(5, 1.f);
  EXPECT_EQ(ReadAccessorFloats(parsed.document, 2, ElementType::Scalar, vec), Error::AccessorTypeMismatch);
  EXPECT_TRUE(vec.empty());
}

// Covers the plain copy and the sparse path, both into storage the caller provides.
TEST(GltfReader, ReadingIntoASpanDoesNotAllocate) {
  const std::vector<uint8_t> bytes = SmallGlb();
  const ParseResult parsed = Parse(bytes);
  ASSERT_EQ(parsed.error, Error::None);
  std::array<float, 12> out{};
  // Declared after the parse and the fixture, so that only the two reads below fall inside the
  // counted scope.
  test::AllocationScope scope;
  EXPECT_EQ(ReadAccessorFloats(parsed.document, 2, ElementType::Vec4, std::span<float>(out)), Error::None);
  EXPECT_EQ(ReadAccessorFloats(parsed.document, 3, ElementType::Vec3, std::span<float>(out.data(), 9)), Error::None);
  EXPECT_EQ(scope.Count(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Malformed input, each with its exact error

struct BadText {
  const char* name;
  std::string_view from, to;  // one edit of the small text fixture
  Error expected;
  bool byParse = true;  // else found when the accessors are read
  // Used only when `from` is empty: the text then stays as it is and these two indices go into the
  // binary block instead.
  std::array<uint16_t, 2> sparseIndices = {0, 2};
};

// Far deeper than the 900 levels another test expects to be accepted. kBadTexts keeps a
// string_view into this string, so it must be defined before that table and live as long as it.
const std::string kDeepArray = std::string(100000, '[') + std::string(100000, ']');

// Each row breaks one rule of the small text fixture. The large numbers probe arithmetic that
// wraps at 64 bits: a view offset of 2^64 − 1 plus a length of 24 wraps to 23, an accessor offset
// of 2^64 − 16 plus 48 wraps to 32, and a count of 2^62 times 16 bytes wraps to 0, all of which
// would look in range. With the stride of 20 only the VEC4 accessor overruns its view; the scalar
// one needs 2 × 20 + 4 = 44 bytes and the VEC3 one 12 + 40 + 12 = 64. Rows marked false parse
// without error and fail on reading.
const BadText kBadTexts[] = {
    {"child index out of range", R"("children":[1])", R"("children":[2])", Error::InvalidDocument},
    {"child of itself", R"("children":[1])", R"("children":[0])", Error::InvalidDocument},
    {"children form a cycle", R"("name":"hip",)", R"("name":"hip","children":[0],)", Error::InvalidDocument},
    {"two parents", R"({"name":"root","children":[1]},)",
     R"({"name":"root","children":[2]},{"name":"second","children":[2]},)", Error::InvalidDocument},
    {"channel node out of range", R"("node":1,"path":"rotation")", R"("node":2,"path":"rotation")",
     Error::InvalidDocument},
    {"channel sampler out of range", R"({"sampler":1,)", R"({"sampler":2,)", Error::InvalidDocument},
    {"sampler accessor out of range", R"("output":2)", R"("output":4)", Error::InvalidDocument},
    {"mesh out of range", R"("mesh":0)", R"("mesh":1)", Error::InvalidDocument},
    {"scene out of range", R"("scene":0)", R"("scene":1)", Error::InvalidDocument},
    {"scene node out of range", R"("nodes":[0])", R"("nodes":[2])", Error::InvalidDocument},
    {"accessor view out of range", R"({"bufferView":0,"componentType")", R"({"bufferView":3,"componentType")",
     Error::InvalidDocument},
    // Elements fit tightly (48 + 3 × 16 = 96), not at a stride of 20 (48 + 2 × 20 + 16 = 104).
    {"count times stride past the view", R"("byteLength":96})", R"("byteLength":96,"byteStride":20})",
     Error::BufferOutOfRange},
    {"count past the view", R"("count":3,"type":"VEC4")", R"("count":4,"type":"VEC4")", Error::BufferOutOfRange},
    {"stride below the element size", R"("byteLength":96})", R"("byteLength":96,"byteStride":8})",
     Error::InvalidDocument},
    {"buffer view past the buffer", R"("byteOffset":100,"byteLength":24)", R"("byteOffset":100,"byteLength":28)",
     Error::BufferOutOfRange},
    {"view offset wraps around", R"("byteOffset":100,"byteLength":24)",
     R"("byteOffset":18446744073709551615,"byteLength":24)", Error::BufferOutOfRange},
    {"accessor offset wraps around", R"("byteOffset":48,)", R"("byteOffset":18446744073709551600,)",
     Error::BufferOutOfRange},
    {"sparse indices not increasing", "", "", Error::InvalidSparse, false, {2, 0}},
    {"sparse indices repeated", "", "", Error::InvalidSparse, false, {1, 1}},
    {"sparse index not below the count", "", "", Error::InvalidSparse, false, {0, 3}},
    {"sparse count above the count", R"("sparse":{"count":2)", R"("sparse":{"count":4)", Error::InvalidDocument},
    {"sparse index type float", R"("componentType":5123})", R"("componentType":5126})", Error::InvalidDocument},
    {"matrix of 15", R"("translation":[1,2,3])", R"("matrix":[1,0,0,0,0,1,0,0,0,0,1,0,0,0,0])", Error::InvalidDocument},
    {"matrix of 17", R"("translation":[1,2,3])", R"("matrix":[1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1,0])",
     Error::InvalidDocument},
    {"matrix beyond decomposition", R"("translation":[1,2,3])",
     R"("matrix":[3e38,0,0,0, 0,3e38,0,0, 0,0,3e38,0, 0,0,0,1])", Error::InvalidDocument},
    {"rotation of 3", R"("translation":[1,2,3])", R"("rotation":[0,0,0])", Error::InvalidDocument},
    {"translation of strings", R"("translation":[1,2,3])", R"("translation":["1","2","3"])", Error::InvalidDocument},
    {"translation beyond float range", R"("translation":[1,2,3])", R"("translation":[1e39,2,3])",
     Error::InvalidDocument},
    {"name is a number", R"("name":"hip")", R"("name":7)", Error::InvalidDocument},
    {"count is a string", R"("count":3,"type":"VEC4")", R"("count":"3","type":"VEC4")", Error::InvalidDocument},
    {"count is negative", R"("count":3,"type":"VEC4")", R"("count":-3,"type":"VEC4")", Error::InvalidDocument},
    {"index is fractional", R"("children":[1])", R"("children":[0.5])", Error::InvalidDocument},
    {"scenes is an object", R"("scenes":[{"nodes":[0]}])", R"("scenes":{"nodes":[0]})", Error::InvalidDocument},
    {"targets is an object", R"("targets":[{},{}])", R"("targets":{})", Error::InvalidDocument},
    {"unknown component type", R"("componentType":5126,"count":3,"type":"VEC4")",
     R"("componentType":5124,"count":3,"type":"VEC4")", Error::InvalidDocument},
    {"unknown element type", R"("type":"VEC4")", R"("type":"VEC5")", Error::InvalidDocument},
    {"normalized is a string", R"("type":"VEC4")", R"("type":"VEC4","normalized":"yes")", Error::InvalidDocument},
    {"accessor without count", R"("count":3,"type":"VEC4")", R"("type":"VEC4")", Error::InvalidDocument},
    {"channel without path", R"("node":1,"path":"rotation")", R"("node":1)", Error::InvalidDocument},
    {"path is a number", R"("path":"rotation")", R"("path":2)", Error::InvalidDocument},
    {"interpolation is a number", R"("interpolation":"STEP")", R"("interpolation":1)", Error::InvalidDocument},
    {"buffer without byteLength", R"({"byteLength":124,)", "{", Error::InvalidDocument},
    {"normalized unsigned int", R"("componentType":5126,"count":3,"type":"SCALAR")",
     R"("componentType":5125,"normalized":true,"count":3,"type":"SCALAR")", Error::InvalidNormalized, false},
    {"huge count with a view", R"("count":3,"type":"VEC4")", R"("count":4611686018427387904,"type":"VEC4")",
     Error::BufferOutOfRange},
    {"huge count without a view", R"("count":3,"type":"VEC3",)", R"("count":1000000000000000,"type":"VEC3",)",
     Error::BufferOutOfRange},
    {"huge byteLength for a data URI", R"({"byteLength":124,)", R"({"byteLength":1000000000000000000,)",
     Error::BufferOutOfRange},
    {"base64 with a foreign character", ";base64,", ";base64,AA*A", Error::InvalidDataUri},
    {"data URI that is not base64", ";base64,", ",", Error::InvalidDataUri},
    {"external buffer", "data:application/octet-stream;base64,", "small.bin?", Error::BufferNotInMemory, false},
    {"extras nested past the parser's depth", R"({"original_name":"Hip"})", kDeepArray, Error::InvalidJson},
};

// Runs each row through Parse alone and through LoadAll. The pair fixes which stage reports the
// error, not just which error it is.
TEST(GltfReader, RefusesMalformedDocumentsWithTheirError) {
  for (const BadText& c : kBadTexts) {
    SCOPED_TRACE(c.name);
    const std::string text =
        c.from.empty() ? SmallGltfText(SmallBin(c.sparseIndices)) : Replace(SmallGltfText(), c.from, c.to);
    // A row found on reading must parse with None. Comparing the names from ToString makes a
    // failure print readable errors.
    EXPECT_EQ(ToString(Parse(Bytes(text)).error), ToString(c.byParse ? c.expected : Error::None));
    EXPECT_EQ(ToString(LoadAll(Bytes(text))), ToString(c.expected));
  }
}

// The input is a function rather than a vector, so the bytes are built while the test runs and a
// table row can combine the builders freely.
struct BadBytes {
  const char* name;
  std::function<std::vector<uint8_t>()> make;
  Error expected;
};

// Overwrites four bytes in host order. There is no bounds check, so offset + 4 must not exceed the
// size. Taking the vector by value leaves the caller's fixture untouched.
std::vector<uint8_t> Patched(std::vector<uint8_t> bytes, size_t offset, uint32_t value) {
  std::memcpy(bytes.data() + offset, &value, 4);
  return bytes;
}

// Keeps the first `size` bytes. The callers pass a smaller size; a larger one would append zeros.
std::vector<uint8_t> Truncated(std::vector<uint8_t> bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

// Offset of the BIN chunk header in SmallGlb().
size_t SmallGlbBinHeader() {
  uint32_t jsonLength = 0;
  const std::vector<uint8_t> glb = SmallGlb();
  std::memcpy(&jsonLength, glb.data() + 12, 4);
  // 12 bytes of file header plus 8 bytes of JSON chunk header precede the JSON text. Its length,
  // stored at byte 12, already includes the padding.
  return 20 + jsonLength;
}

// The patch offsets address GLB header fields: 4 is the version, 8 the total length and 12 the
// JSON chunk length. A total of 8 is less than the 12-byte header, and a total of 16 leaves 4
// bytes where a chunk header needs 8. The BIN chunk holds 124 bytes, so a claimed 128 runs past
// the end, and a chunk of 120 is too short for the buffer. Root arrays differ by container: bare
// text gives UnknownFormat, the same array inside a GLB gives InvalidJson.
const BadBytes kBadBytes[] = {
    {"empty", [] { return std::vector<uint8_t>(); }, Error::UnknownFormat},
    {"not JSON", [] { return Bytes("hello"); }, Error::UnknownFormat},
    {"JSON array root", [] { return Bytes(R"([{"nodes":[]}])"); }, Error::UnknownFormat},
    {"BOM before an array", [] { return Bytes("\xEF\xBB\xBF [1]"); }, Error::UnknownFormat},
    {"broken JSON", [] { return Bytes(R"({"nodes":[)"); }, Error::InvalidJson},
    {"JSON with trailing content", [] { return Bytes(R"({"nodes":[]} x)"); }, Error::InvalidJson},
    {"magic only", [] { return Bytes("glTF"); }, Error::InvalidGlbHeader},
    {"truncated GLB header", [] { return Truncated(SmallGlb(), 10); }, Error::InvalidGlbHeader},
    {"GLB version 1", [] { return Patched(SmallGlb(), 4, 1); }, Error::UnsupportedGlbVersion},
    {"GLB length past the data", [] { return Patched(SmallGlb(), 8, uint32_t(SmallGlb().size() + 4)); },
     Error::InvalidGlbHeader},
    {"GLB length inside the header", [] { return Patched(SmallGlb(), 8, 8); }, Error::InvalidGlbHeader},
    {"no room for the JSON chunk header", [] { return Patched(SmallGlb(), 8, 16); }, Error::InvalidGlbChunk},
    {"JSON chunk past the end", [] { return Patched(SmallGlb(), 12, uint32_t(SmallGlb().size())); },
     Error::InvalidGlbChunk},
    {"JSON chunk not first", [] { return Glb(kSmallJson, SmallBin(), true, true); }, Error::InvalidGlbChunk},
    {"BIN chunk past the end", [] { return Patched(SmallGlb(), SmallGlbBinHeader(), 128); }, Error::InvalidGlbChunk},
    {"BIN chunk shorter than the buffer", [] { return Glb(kSmallJson, Truncated(SmallBin(), 120)); },
     Error::BufferOutOfRange},
    {"GLB without BIN chunk", [] { return Glb(kSmallJson, {}, false); }, Error::BufferNotInMemory},
    {"GLB JSON chunk holding an array", [] { return Glb("[]", {}); }, Error::InvalidJson},
    {"GLB JSON chunk holding text", [] { return Glb("glTF", {}); }, Error::InvalidJson},
};

// Uses LoadAll, so a row passes whether its error comes from parsing or from reading an accessor.
TEST(GltfReader, RefusesMalformedContainersWithTheirError) {
  for (const BadBytes& c : kBadBytes) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToString(LoadAll(c.make())), ToString(c.expected));
  }
}

// The counterpart of the malformed cases: input that looks unusual but must load without error,
// including all accessor reads.
TEST(GltfReader, AcceptsBomPaddingNestedExtrasAndUnknownKeys) {
  // The import appends 64 zero bytes past the GLB's declared length.
  std::vector<uint8_t> padded = SmallGlb();
  padded.resize(padded.size() + 64, 0);
  EXPECT_EQ(ToString(LoadAll(padded)), "None");

  EXPECT_EQ(ToString(LoadAll(Bytes("\xEF\xBB\xBF \r\n\t" + SmallGltfText()))), "None");
  // A JSON chunk padded with zeros instead of spaces.
  std::string zeroPadded = kSmallJson + '\0';
  while (zeroPadded.size() % 4) zeroPadded += '\0';
  // The text ends in at least one zero even when its length was already a multiple of four. It
  // reaches Glb with a length divisible by four, so Glb adds no spaces after the zeros.
  EXPECT_EQ(ToString(LoadAll(Glb(zeroPadded, SmallBin()))), "None");
  // Within the parser's depth, nesting in ignored extras is harmless.
  const std::string nested = std::string(900, '[') + std::string(900, ']');
  EXPECT_EQ(ToString(LoadAll(Bytes(Replace(SmallGltfText(), R"({"original_name":"Hip"})", nested)))), "None");
  // The unknown keys carry nested objects, arrays and null, so the reader has to skip whole values
  // and still find the keys that follow.
  const std::string unknown = Replace(SmallGltfText(), R"("name":"hip",)",
                                      R"("name":"hip","skin":{"x":[1,"2"]},"extensions":{"KHR_x":{"y":null}},)");
  EXPECT_EQ(ToString(LoadAll(Bytes(unknown))), "None");
}

// The JSON parser reads ahead in blocks; the input must be parsed in place only when enough of
// it follows the JSON text. Each input ends right before an inaccessible page.
// The shortest text of the largest float reads as a double just above it: it is still a float.
TEST(GltfReader, ReadsTheLargestFloatAndRefusesWhatOverflows) {
  const ParseResult largest = Parse(Bytes(R"({"nodes":[{"translation":[3.4028235e+38, -3.4028235e+38, 1]}]})"));
  ASSERT_EQ(ToString(largest.error), ToString(Error::None));
  EXPECT_EQ(largest.document.nodes[0].translation.x, FLT_MAX);
  EXPECT_EQ(largest.document.nodes[0].translation.y, -FLT_MAX);
  // 3.5e+38 lies well over half a float step above FLT_MAX, so it cannot round back to a finite
  // float. 3.4028235e+38 lies within half a step and does.
  EXPECT_EQ(ToString(Parse(Bytes(R"({"nodes":[{"translation":[3.5e+38, 0, 1]}]})")).error),
            ToString(Error::InvalidDocument));
}

// Copies each input so that its last byte sits directly before a page with no access rights;
// reading one byte further faults at once. The inputs vary what follows the JSON text: nothing, a
// BIN chunk of 4 or 124 bytes, full padding or 10 bytes of padding, which covers both enough and
// too little room for reading ahead.
TEST(GltfReader, NeverReadsPastTheEndOfItsInput) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  std::vector<uint8_t> noBin = Glb(kSmallJson, {}, false);
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> inputs = {
      {"gltf", Bytes(SmallGltfText())},
      {"glb", SmallGlb()},
      {"glb without BIN", noBin},
      {"json", Bytes("{}")},
      {"glb with a short BIN", Glb(R"({"buffers":[{"byteLength":4}],"x":"abcdefgh"})", {1, 2, 3, 4})},
      {"gltf and padding", Bytes(SmallGltfText() + std::string(kPaddingBytes, '\0'))},
      {"gltf and too little padding", Bytes(SmallGltfText() + std::string(10, '\0'))}};
  for (const auto& [name, bytes] : inputs) {
    SCOPED_TRACE(name);
    // Rounds the size up to whole pages and adds one for the guard. With 4096-byte pages, 5000
    // bytes need 2 + 1 pages: the guard starts at 8192 and the data at 3192.
    const size_t pages = (bytes.size() + page - 1) / page + 1;
    void* map = mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    uint8_t* guard = static_cast<uint8_t*>(map) + (pages - 1) * page;
    // Access is removed before the copy. The data lies wholly in the pages before the guard, so
    // the copy is unaffected.
    ASSERT_EQ(mprotect(guard, page, PROT_NONE), 0);
    std::memcpy(guard - bytes.size(), bytes.data(), bytes.size());
    // The span must be passed on directly. A vector made from these bytes would move them to the
    // heap, away from the guard page.
    const Error e = LoadAll(std::span<const uint8_t>(guard - bytes.size(), bytes.size()));
    // The string_view makes this a comparison of text; comparing the two char pointers would
    // depend on where the literals are stored.
    EXPECT_EQ(ToString(e), name == std::string_view("glb without BIN") ? "BufferNotInMemory" : "None");
    munmap(map, pages * page);
  }
}

// Truncations and mutations of a valid GLB: never a crash (the sanitizer build proves it), and
// every parsed result keeps its promises.
TEST(GltfReader, SurvivesTruncatedAndMutatedFiles) {
  const std::vector<uint8_t> glb = SmallGlb();
  for (size_t n = 0; n < glb.size(); ++n) {
    // Each prefix is copied into a vector of exactly its size, so an overread leaves the
    // allocation. Below 4 bytes the magic is incomplete and the format is unknown; from 4 bytes
    // on, either the 12-byte header is cut or its declared length exceeds the data.
    const std::vector<uint8_t> prefix(glb.begin(), glb.begin() + static_cast<ptrdiff_t>(n));
    EXPECT_EQ(ToString(Parse(prefix).error), n < 4 ? "UnknownFormat" : "InvalidGlbHeader") << n;
  }

  const std::vector<uint8_t> text = Bytes(SmallGltfText());
  // Values at the edges of 32-bit length arithmetic: zero, small and misaligned, the signed and
  // unsigned maxima, and the exact file size and one below it.
  const uint32_t kExtremes[] = {0, 1, 3, 0x7FFFFFFF, 0xFFFFFFFF, uint32_t(glb.size()), uint32_t(glb.size() - 1)};
  const char kJsonBytes[] = "{}[]\",:09-.e";
  // A fixed seed makes each run repeat the same mutations, so a failing iteration can be
  // reproduced.
  test::SplitMix64 rng(20240611);
  int parsed = 0, refused = 0;
  for (int iteration = 0; iteration < 20000; ++iteration) {
    // Three iterations in four mutate the GLB and the fourth mutates the text form, which has no
    // binary header.
    std::vector<uint8_t> bytes = (iteration % 4 == 3) ? text : glb;
    const size_t size = bytes.size();
    switch (rng.Next() % 5) {
      case 0:
        // Flips one to four single bits. The positions may coincide, so the result can have fewer
        // changes or none.
        for (int k = 1 + int(rng.Next() % 4); k > 0; --k) bytes[rng.Next() % size] ^= uint8_t(1u << (rng.Next() % 8));
        break;
      case 1: bytes[rng.Next() % size] = uint8_t(rng.Next()); break;
      // The new size is below the old one and may be 0.
      case 2: bytes.resize(rng.Next() % size); break;
      case 3: {
        // Version, total length, JSON chunk length and type, then BIN chunk length and type. In
        // the text form the same offsets just hit bytes of the file.
        const size_t headerFields[] = {4, 8, 12, 16, SmallGlbBinHeader(), SmallGlbBinHeader() + 4};
        const size_t at = headerFields[rng.Next() % std::size(headerFields)];
        // Keeps the four-byte write inside the vector whichever input was chosen.
        if (at + 4 <= size) {
          const uint32_t v = kExtremes[rng.Next() % std::size(kExtremes)];
          std::memcpy(bytes.data() + at, &v, 4);
        }
        break;
      }
      default:
        // Overwrites one to three bytes with JSON punctuation or number characters, which is more
        // likely to alter the structure than a random byte. The terminating zero of the literal is
        // left out of the choice.
        for (int k = 1 + int(rng.Next() % 3); k > 0; --k)
          bytes[rng.Next() % size] = uint8_t(kJsonBytes[rng.Next() % (sizeof(kJsonBytes) - 1)]);
        break;
    }
    const ParseResult result = Parse(std::span<const uint8_t>(bytes));
    // The rvalue overload gets its own copy, and both overloads must report the same error for the
    // same bytes.
    std::vector<uint8_t> handed = bytes;
    EXPECT_EQ(Parse(std::move(handed)).error, result.error);
    if (result.error != Error::None) {
      ++refused;
      // A refused input must not leave a half-filled document behind.
      EXPECT_TRUE(result.document.nodes.empty() && result.document.accessors.empty());
      continue;
    }
    ++parsed;
    const Document& doc = result.document;
    // A buffer in memory holds exactly its declared byteLength, without the chunk's padding; one
    // that is not in memory holds no bytes.
    for (const Buffer& buffer : doc.buffers) EXPECT_EQ(buffer.bytes.size(), buffer.inMemory ? buffer.byteLength : 0u);
    std::vector<float> values;
    for (size_t i = 0; i < doc.accessors.size(); ++i) {
      const Error e = ReadAccessorFloats(doc, i, doc.accessors[i].type, values);
      // A failed read must empty the vector even though it still holds the previous accessor's
      // values. A successful one gives exactly the count FloatCount computes.
      EXPECT_EQ(values.size(), e == Error::None ? FloatCount(doc.accessors[i]) : 0u);
    }
  }
  // Both outcomes must be common, or the loop is not reaching the reader.
  EXPECT_GT(parsed, 1000);
  EXPECT_GT(refused, 1000);
}

// ---------------------------------------------------------------------------------------------
// Element conversion, strides, matrices, extras

// One buffer holding `data`, one view over all of it, one accessor.
std::string OneAccessor(std::span<const uint8_t> data, int componentType, bool normalized, std::string_view type,
                        size_t count, size_t stride = 0, size_t byteOffset = 0) {
  // The buffer and the view both take the full size of the data, so a test controls the bounds
  // exactly through the bytes it passes. A stride of 0 leaves the byteStride key out, which means
  // tightly packed elements.
  return R"({"buffers":[{"byteLength":)" + std::to_string(data.size()) + R"(,"uri":")" + DataUri(data) +
         R"("}],"bufferViews":[{"buffer":0,"byteLength":)" + std::to_string(data.size()) +
         (stride ? R"(,"byteStride":)" + std::to_string(stride) : std::string()) +
         R"(}],"accessors":[{"bufferView":0,"byteOffset":)" + std::to_string(byteOffset) + R"(,"componentType":)" +
         std::to_string(componentType) + R"(,"normalized":)" + (normalized ? "true" : "false") + R"(,"count":)" +
         std::to_string(count) + R"(,"type":")" + std::string(type) + R"("}]})";
}

// Parses the text and reads accessor 0 in one step. On a parse error `out` keeps its old contents.
// The document ends with the call, so the floats have to be copied out.
Error ReadOnly(const std::string& json, ElementType type, std::vector<float>& out) {
  const ParseResult parsed = Parse(Bytes(json));
  if (parsed.error != Error::None) return parsed.error;
  return ReadAccessorFloats(parsed.document, 0, type, out);
}

// The size of `expected` also serves as the accessor's count, so data and expectation must
// describe the same number of scalars.
struct Conversion {
  const char* name;
  int componentType;
  bool normalized;
  std::vector<uint8_t> data;
  std::vector<float> expected;
};

// Names the component type at the call, so the bytes in a table row have the width its
// componentType code declares.
template <class T>
std::vector<uint8_t> Raw(std::initializer_list<T> values) {
  std::vector<uint8_t> out;
  Append<T>(out, values);
  return out;
}

TEST(GltfReader, ConvertsEveryComponentType) {
  // Normalised signed values are divided by the largest positive value and clamped: −128 / 127 is
  // about −1.008 and becomes −1, and 64 / 127 gives 0.503937. Unsigned ones are divided by their
  // maximum: 128 / 255 gives 0.501961. Without normalisation the integer becomes a float as it
  // stands; 4000000000 is a multiple of 256, the float step in that range, so it converts exactly.
  const Conversion kCases[] = {
      {"byte normalised", 5120, true, Raw<int8_t>({-128, -127, 0, 64, 127}), {-1.f, -1.f, 0.f, 0.503937f, 1.f}},
      {"ubyte normalised", 5121, true, Raw<uint8_t>({0, 1, 128, 255}), {0.f, 0.00392157f, 0.501961f, 1.f}},
      {"short normalised",
       5122,
       true,
       Raw<int16_t>({-32768, -32767, 0, 16384, 32767}),
       {-1.f, -1.f, 0.f, 0.500015f, 1.f}},
      {"ushort normalised", 5123, true, Raw<uint16_t>({0, 32768, 65535}), {0.f, 0.500008f, 1.f}},
      {"byte", 5120, false, Raw<int8_t>({-128, 5}), {-128.f, 5.f}},
      {"ubyte", 5121, false, Raw<uint8_t>({255, 0}), {255.f, 0.f}},
      {"short", 5122, false, Raw<int16_t>({-32768, 300}), {-32768.f, 300.f}},
      {"ushort", 5123, false, Raw<uint16_t>({65535}), {65535.f}},
      {"uint", 5125, false, Raw<uint32_t>({4000000000u, 7}), {4e9f, 7.f}},
      {"float", 5126, false, Raw<float>({1.5f, -2.25f}), {1.5f, -2.25f}},
  };
  for (const Conversion& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<float> out;
    ASSERT_EQ(ReadOnly(OneAccessor(c.data, c.componentType, c.normalized, "SCALAR", c.expected.size()),
                       ElementType::Scalar, out),
              Error::None);
    ASSERT_EQ(out.size(), c.expected.size());
    // The tolerance allows for the expected fractions being written with about six digits.
    for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], c.expected[i], 1e-6f) << i;
  }
}

TEST(GltfReader, HonoursByteStridesAndOffsets) {
  // VEC3 floats 16 bytes apart, a junk float between, the accessor starting 4 bytes in.
  std::vector<uint8_t> interleaved;
  // Elements start at bytes 4, 20 and 36, and the last ends at 36 + 12 = 48, the exact size of the
  // data. Picking up a −9 would reveal a wrong offset or stride.
  Append<float>(interleaved, {-9, 1, 2, 3, -9, 4, 5, 6, -9, 7, 8, 9});
  std::vector<float> out;
  ASSERT_EQ(ReadOnly(OneAccessor(interleaved, 5126, false, "VEC3", 3, 16, 4), ElementType::Vec3, out), Error::None);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9}));

  // Normalised ushort VEC2 at a stride of 8, the gaps filled with 0xFF.
  const std::vector<uint8_t> packed = Raw<uint16_t>({0, 65535, 0xFFFF, 0xFFFF, 65535, 0, 0xFFFF, 0xFFFF, 0, 0});
  // Elements start at bytes 0, 8 and 16 and the last ends at 20, where the data ends. A bounds
  // check of count times stride would ask for 24 bytes and wrongly refuse it, because nothing has
  // to follow the last element.
  ASSERT_EQ(ReadOnly(OneAccessor(packed, 5123, true, "VEC2", 3, 8), ElementType::Vec2, out), Error::None);
  EXPECT_EQ(out, (std::vector<float>{0, 1, 1, 0, 0, 0}));

  // MAT2 of bytes: each column padded to 4 bytes.
  const std::vector<uint8_t> mat = Raw<int8_t>({1, 2, 99, 99, 3, 4, 99, 99});
  // The columns start at bytes 0 and 4. The two 99s after each column are padding and must not
  // reach the output.
  ASSERT_EQ(ReadOnly(OneAccessor(mat, 5120, false, "MAT2", 1), ElementType::Mat2, out), Error::None);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4}));
}

TEST(GltfReader, AccessorWithoutBufferViewReadsZeros) {
  const std::string json = R"({"accessors":[{"componentType":5121,"normalized":true,"count":4,"type":"VEC2"}]})";
  // Begins with three sevens, so the result shows that the vector was both resized to 4 × 2 floats
  // and overwritten with zeros.
  std::vector<float> out(3, 7.f);
  ASSERT_EQ(ReadOnly(json, ElementType::Vec2, out), Error::None);
  EXPECT_EQ(out, std::vector<float>(8, 0.f));
}

// `node` is the complete JSON object of a single node; the remaining fields are the transform
// expected after parsing.
struct MatrixCase {
  const char* name;
  const char* node;
  Float3 translation;
  Quaternion rotation;
  Float3 scale;
};

TEST(GltfReader, DecomposesNodeMatrices) {
  // The sine and cosine of 45°, which are the quaternion terms of a 90° turn.
  constexpr float h = 0.70710678f;
  // Matrices are written column by column, with the translation in the last four numbers. In the
  // mirror-in-x case the columns have lengths 2, 3 and 4 and the determinant is −24, so one axis
  // must be negated. Negating y leaves (0,−1,0), (1,0,0), (0,0,1), a turn of −90° about z. With
  // two zero axes the rotation cannot be determined and the identity is expected, whereas a zero
  // scale given as TRS keeps its rotation as written.
  const MatrixCase kCases[] = {
      {"no transform", R"({})", {0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}},
      {"trs as written",
       R"({"translation":[1,2,3],"rotation":[0,0.6,0,0.8],"scale":[0,0,0]})",
       {1, 2, 3},
       {0, 0.6f, 0, 0.8f},
       {0, 0, 0}},
      {"mirror in y", R"({"matrix":[1,0,0,0, 0,-1,0,0, 0,0,1,0, 1,2,3,1]})", {1, 2, 3}, {0, 0, 0, 1}, {1, -1, 1}},
      // Rz(90°) · diag(−2, 3, 4): the mirror moves to Y and the rotation turns the other way.
      {"mirror in x with rotation",
       R"({"matrix":[0,-2,0,0, -3,0,0,0, 0,0,4,0, 5,6,7,1]})",
       {5, 6, 7},
       {0, 0, -h, h},
       {2, -3, 4}},
      {"zero scale",
       R"({"rotation":[0,0.6,0,0.8],"matrix":[0,0,0,0, 0,0,0,0, 0,0,0,0, 1,2,3,1]})",
       {1, 2, 3},
       {0, 0, 0, 1},
       {0, 0, 0}},
      {"one zero axis", R"({"matrix":[2,0,0,0, 0,0,0,0, 0,0,3,0, 0,0,0,1]})", {0, 0, 0}, {0, 0, 0, 1}, {2, 0, 3}},
      {"two zero axes", R"({"matrix":[0,2,0,0, 0,0,0,0, 0,0,0,0, 0,0,0,1]})", {0, 0, 0}, {0, 0, 0, 1}, {2, 0, 0}},
      {"matrix wins over trs",
       R"({"translation":[1,1,1],"scale":[9,9,9],"matrix":[1,0,0,0,0,1,0,0,0,0,1,0,5,6,7,1]})",
       {5, 6, 7},
       {0, 0, 0, 1},
       {1, 1, 1}},
  };
  for (const MatrixCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const ParseResult parsed = Parse(Bytes(std::string(R"({"nodes":[)") + c.node + "]}"));
    ASSERT_EQ(parsed.error, Error::None);
    const Node& node = parsed.document.nodes[0];
    ExpectFloat3Near(node.translation, c.translation, 1e-6f);
    ExpectSameRotation(node.rotation, c.rotation, 1e-6f);
    // Needed beside the dot-product test, since a longer quaternion at the wrong angle could also
    // give a dot product of 1.
    EXPECT_NEAR(Rig::Length(node.rotation), 1.f, 1e-6f);
    ExpectFloat3Near(node.scale, c.scale, 1e-6f);
  }
}

// The extras strings are spliced in after an earlier member, so each begins with a comma, and an
// empty string leaves the key out.
struct ExtrasCase {
  const char* name;
  const char* meshExtras;
  const char* nodeExtras;
  std::optional<std::vector<std::string>> targetNames;
  std::optional<std::string> originalName;
};

TEST(GltfReader, ReadsOnlyObjectExtrasWithTheRightTypes) {
  using Names = std::vector<std::string>;
  const ExtrasCase kCases[] = {
      {"absent", "", "", std::nullopt, std::nullopt},
      {"present", R"(,"extras":{"targetNames":["smile","blink"]})", R"(,"extras":{"original_name":"Bip01 Spine"})",
       Names{"smile", "blink"}, "Bip01 Spine"},
      {"escaped strings", R"(,"extras":{"targetNames":["a\"b","\u00e9"]})", R"(,"extras":{"original_name":"x\\y"})",
       Names{"a\"b", "\xC3\xA9"}, "x\\y"},
      {"empty list", R"(,"extras":{"other":1,"targetNames":[]})", R"(,"extras":{"other":"x"})", Names{}, std::nullopt},
      {"non-string element", R"(,"extras":{"targetNames":["smile",1]})", R"(,"extras":{"original_name":7})",
       std::nullopt, std::nullopt},
      {"wrong value types", R"(,"extras":{"targetNames":"smile"})", R"(,"extras":{"original_name":["a"]})",
       std::nullopt, std::nullopt},
      {"non-object extras", R"(,"extras":["smile"])", R"(,"extras":"Bip01")", std::nullopt, std::nullopt},
      {"nested keys do not count", R"(,"extras":{"x":{"targetNames":["a"]}})",
       R"(,"extras":{"x":[{"original_name":"a"}]})", std::nullopt, std::nullopt},
  };
  for (const ExtrasCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // The mesh and the node are completed separately, so each row tests its two extras
    // independently in a single document.
    const std::string json = std::string(R"({"meshes":[{"primitives":[{"attributes":{}}])") + c.meshExtras +
                             R"(}],"nodes":[{"mesh":0)" + c.nodeExtras + "}]}";
    const ParseResult parsed = Parse(Bytes(json));
    // Badly typed extras must not make the document invalid; they only leave the optional fields
    // empty.
    ASSERT_EQ(parsed.error, Error::None);
    EXPECT_EQ(parsed.document.meshes[0].targetNames, c.targetNames);
    EXPECT_EQ(parsed.document.nodes[0].originalName, c.originalName);
  }
}

// ---------------------------------------------------------------------------------------------
// Real files, against tinygltf

std::optional<fs::path> GltfTestData() {
  // An unset variable and a missing folder both give nullopt, which the callers turn into a
  // skipped test rather than a failure.
  const char* root = std::getenv("VYR_TESTDATA");
  if (!root) return std::nullopt;
  const fs::path dir = fs::path(root) / "gltf";
  std::error_code ec;
  // The error_code overload reports a failure by returning false instead of throwing.
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

// A file that cannot be opened yields an empty vector, with no separate error.
std::vector<uint8_t> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using test::LoadWithTinyGltf;

// Straightforward element decoding from tinygltf's buffers (which include external files).
std::vector<float> OracleFloats(const tinygltf::Model& model, const tinygltf::Accessor& accessor) {
  const size_t components = size_t(tinygltf::GetNumComponentsInType(uint32_t(accessor.type)));
  const size_t componentSize = size_t(tinygltf::GetComponentSizeInBytes(uint32_t(accessor.componentType)));
  // Starting from zeros gives the right base for a sparse accessor that has no buffer view.
  std::vector<float> out(accessor.count * components, 0.f);
  // Decodes one component. The bytes are copied with memcpy because their address need not be
  // aligned for the type. Signed normalised values are clamped at −1, since the most negative
  // integer would otherwise fall just below it.
  auto component = [&](const unsigned char* p) -> float {
    int8_t b;
    uint8_t ub;
    int16_t s;
    uint16_t us;
    uint32_t ui;
    float f;
    switch (accessor.componentType) {
      case TINYGLTF_COMPONENT_TYPE_BYTE:
        std::memcpy(&b, p, 1);
        return accessor.normalized ? std::max(b / 127.f, -1.f) : float(b);
      case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE:
        std::memcpy(&ub, p, 1);
        return accessor.normalized ? ub / 255.f : float(ub);
      case TINYGLTF_COMPONENT_TYPE_SHORT:
        std::memcpy(&s, p, 2);
        return accessor.normalized ? std::max(s / 32767.f, -1.f) : float(s);
      case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT:
        std::memcpy(&us, p, 2);
        return accessor.normalized ? us / 65535.f : float(us);
      case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT: std::memcpy(&ui, p, 4); return float(ui);
      default: std::memcpy(&f, p, 4); return f;
    }
  };
  if (accessor.bufferView >= 0) {
    const tinygltf::BufferView& view = model.bufferViews[size_t(accessor.bufferView)];
    // The view's own stride when it has one, otherwise the packed element size.
    const size_t stride = size_t(accessor.ByteStride(view));
    const unsigned char* base = model.buffers[size_t(view.buffer)].data.data() + view.byteOffset + accessor.byteOffset;
    for (size_t i = 0; i < accessor.count; ++i)
      for (size_t c = 0; c < components; ++c)
        out[i * components + c] = component(base + i * stride + c * componentSize);
  }
  // Has to come after the base values, because the sparse entries overwrite individual elements of
  // them.
  if (accessor.sparse.isSparse) {
    const auto& iv = model.bufferViews[size_t(accessor.sparse.indices.bufferView)];
    const auto& vv = model.bufferViews[size_t(accessor.sparse.values.bufferView)];
    const unsigned char* indices =
        model.buffers[size_t(iv.buffer)].data.data() + iv.byteOffset + size_t(accessor.sparse.indices.byteOffset);
    const unsigned char* values =
        model.buffers[size_t(vv.buffer)].data.data() + vv.byteOffset + size_t(accessor.sparse.values.byteOffset);
    const size_t indexSize = size_t(tinygltf::GetComponentSizeInBytes(uint32_t(accessor.sparse.indices.componentType)));
    for (size_t k = 0; k < size_t(accessor.sparse.count); ++k) {
      // Cleared first because an index may be 1, 2 or 4 bytes wide and the copy fills only that
      // many low bytes, which on a little-endian host gives the value itself.
      uint32_t index = 0;
      std::memcpy(&index, indices + k * indexSize, indexSize);
      // Sparse values are packed without a stride, so entry k starts at k × components ×
      // componentSize.
      for (size_t c = 0; c < components; ++c)
        out[index * components + c] = component(values + (k * components + c) * componentSize);
    }
  }
  return out;
}

// A buffer without a uri comes from the GLB's BIN chunk, and a uri starting with "data:" carries
// its data itself. Any other uri names an external file. Searching backwards from position 0 tests
// the prefix alone.
bool InMemory(const tinygltf::Buffer& buffer) { return buffer.uri.empty() || buffer.uri.rfind("data:", 0) == 0; }

// Counts what was really compared across the sample files, so the test can fail if a branch, such
// as sparse accessors or matrices, was never exercised.
struct Totals {
  size_t files = 0, accessorsCompared = 0, sparseCompared = 0, notInMemory = 0, matrices = 0;
};

// The ASSERT macros return from this function only, so a mismatch ends the comparison of one file
// and the caller goes on with the next.
void CompareWithTinyGltf(const fs::path& path, Totals& totals) {
  SCOPED_TRACE(path.string());
  std::vector<uint8_t> bytes = ReadFile(path);
  ASSERT_FALSE(bytes.empty());
  const ParseResult parsed = Parse(bytes);
  ASSERT_EQ(parsed.error, Error::None) << ToString(parsed.error);
  // The document must not refer to the file bytes.
  std::fill(bytes.begin(), bytes.end(), uint8_t(0xCD));
  bytes = {};
  tinygltf::Model model;
  ASSERT_TRUE(LoadWithTinyGltf(path, model));
  const Document& doc = parsed.document;
  // Counted only once both readers have loaded the file, so the caller's comparison with the
  // number of files shows that none dropped out earlier.
  ++totals.files;

  ASSERT_EQ(doc.buffers.size(), model.buffers.size());
  for (size_t i = 0; i < doc.buffers.size(); ++i) {
    EXPECT_EQ(doc.buffers[i].inMemory, InMemory(model.buffers[i])) << "buffer " << i;
    if (doc.buffers[i].inMemory) {
      // The four-iterator form also compares the lengths. Buffers that are not in memory are left
      // out, since tinygltf loads external files and this reader does not.
      EXPECT_TRUE(std::equal(doc.buffers[i].bytes.begin(), doc.buffers[i].bytes.end(), model.buffers[i].data.begin(),
                             model.buffers[i].data.end()));
    }
  }

  ASSERT_EQ(doc.nodes.size(), model.nodes.size());
  for (size_t i = 0; i < doc.nodes.size(); ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    const Node& ours = doc.nodes[i];
    const tinygltf::Node& theirs = model.nodes[i];
    EXPECT_EQ(ours.name, theirs.name);
    // tinygltf marks a missing mesh with −1, where this reader has an empty optional.
    EXPECT_EQ(ours.mesh, theirs.mesh < 0 ? std::nullopt : std::optional<uint32_t>(uint32_t(theirs.mesh)));
    EXPECT_EQ(std::vector<int>(ours.children.begin(), ours.children.end()), theirs.children);
    // These defaults stand for whatever the node leaves out, as tinygltf keeps an absent property
    // as an empty array.
    Float3 t = Float3::Zero(), s = Float3::One();
    Quaternion r = Quaternion::Identity();
    // A node with a matrix is decomposed through Rig::ToAffine before the comparison; otherwise
    // the separate properties are taken as they are.
    if (theirs.matrix.size() == 16) {
      ++totals.matrices;
      const auto& m = theirs.matrix;
      using Rig::simd::Load;
      // Each Load takes four consecutive numbers, which is one column of the glTF matrix.
      const Rig::Float4x4 matrix{{Load(float(m[0]), float(m[1]), float(m[2]), float(m[3])),
                                  Load(float(m[4]), float(m[5]), float(m[6]), float(m[7])),
                                  Load(float(m[8]), float(m[9]), float(m[10]), float(m[11])),
                                  Load(float(m[12]), float(m[13]), float(m[14]), float(m[15]))}};
      ASSERT_TRUE(Rig::ToAffine(matrix, &t, &r, &s));
    } else {
      if (theirs.translation.size() == 3)
        t = {float(theirs.translation[0]), float(theirs.translation[1]), float(theirs.translation[2])};
      if (theirs.rotation.size() == 4)
        r = {float(theirs.rotation[0]), float(theirs.rotation[1]), float(theirs.rotation[2]),
             float(theirs.rotation[3])};
      if (theirs.scale.size() == 3) s = {float(theirs.scale[0]), float(theirs.scale[1]), float(theirs.scale[2])};
    }
    ExpectFloat3Near(ours.translation, t, 1e-6f);
    // Compared component by component, so here the sign must match too and −q does not pass for q.
    EXPECT_NEAR(ours.rotation.x, r.x, 1e-6f);
    EXPECT_NEAR(ours.rotation.y, r.y, 1e-6f);
    EXPECT_NEAR(ours.rotation.z, r.z, 1e-6f);
    EXPECT_NEAR(ours.rotation.w, r.w, 1e-6f);
    ExpectFloat3Near(ours.scale, s, 1e-6f);
  }

  ASSERT_EQ(doc.meshes.size(), model.meshes.size());
  for (size_t i = 0; i < doc.meshes.size(); ++i) {
    EXPECT_EQ(doc.meshes[i].name, model.meshes[i].name);
    // The first primitive supplies the number of morph targets. A mesh without primitives has
    // none.
    EXPECT_EQ(doc.meshes[i].morphTargetCount,
              model.meshes[i].primitives.empty() ? 0u : model.meshes[i].primitives[0].targets.size());
    const tinygltf::Value& extras = model.meshes[i].extras;
    const bool hasNames = extras.IsObject() && extras.Has("targetNames") && extras.Get("targetNames").IsArray();
    // Only the presence of the list is compared here, not the names in it.
    EXPECT_EQ(doc.meshes[i].targetNames.has_value(), hasNames);
  }

  ASSERT_EQ(doc.animations.size(), model.animations.size());
  for (size_t a = 0; a < doc.animations.size(); ++a) {
    const Animation& ours = doc.animations[a];
    const tinygltf::Animation& theirs = model.animations[a];
    EXPECT_EQ(ours.name, theirs.name);
    ASSERT_EQ(ours.channels.size(), theirs.channels.size());
    for (size_t c = 0; c < ours.channels.size(); ++c) {
      EXPECT_EQ(int(ours.channels[c].sampler), theirs.channels[c].sampler);
      // An animation channel may have no target node, which tinygltf stores as −1.
      EXPECT_EQ(ours.channels[c].node ? int(*ours.channels[c].node) : -1, theirs.channels[c].target_node);
      const std::string& targetPath = theirs.channels[c].target_path;
      // A path outside the four named ones is not an error and must map to Other.
      const TargetPath expected = targetPath == "translation" ? TargetPath::Translation
                                  : targetPath == "rotation"  ? TargetPath::Rotation
                                  : targetPath == "scale"     ? TargetPath::Scale
                                  : targetPath == "weights"   ? TargetPath::Weights
                                                              : TargetPath::Other;
      EXPECT_EQ(ours.channels[c].path, expected) << targetPath;
    }
    ASSERT_EQ(ours.samplers.size(), theirs.samplers.size());
    for (size_t s = 0; s < ours.samplers.size(); ++s) {
      EXPECT_EQ(int(ours.samplers[s].input), theirs.samplers[s].input);
      EXPECT_EQ(int(ours.samplers[s].output), theirs.samplers[s].output);
      EXPECT_EQ(ours.samplers[s].interpolation, theirs.samplers[s].interpolation);
    }
  }

  // Both tables are indexed by the numeric value of ElementType, so their order must follow its
  // enumerators. A new or reordered enumerator has to be matched in both.
  const ElementType kTypes[] = {ElementType::Scalar, ElementType::Vec2, ElementType::Vec3, ElementType::Vec4,
                                ElementType::Mat2,   ElementType::Mat3, ElementType::Mat4};
  const int kTinyTypes[] = {TINYGLTF_TYPE_SCALAR, TINYGLTF_TYPE_VEC2, TINYGLTF_TYPE_VEC3, TINYGLTF_TYPE_VEC4,
                            TINYGLTF_TYPE_MAT2,   TINYGLTF_TYPE_MAT3, TINYGLTF_TYPE_MAT4};
  ASSERT_EQ(doc.accessors.size(), model.accessors.size());
  for (size_t i = 0; i < doc.accessors.size(); ++i) {
    SCOPED_TRACE("accessor " + std::to_string(i));
    const Accessor& ours = doc.accessors[i];
    const tinygltf::Accessor& theirs = model.accessors[i];
    EXPECT_EQ(ours.count, theirs.count);
    EXPECT_EQ(int(ours.componentType), theirs.componentType);
    EXPECT_EQ(ours.normalized, theirs.normalized);
    EXPECT_EQ(kTinyTypes[int(ours.type)], theirs.type);
    EXPECT_EQ(ours.min, theirs.minValues);
    EXPECT_EQ(ours.max, theirs.maxValues);
    EXPECT_EQ(ours.sparse.has_value(), theirs.sparse.isSparse);
    // Matrices of 1- and 2-byte components have padded columns the oracle does not model.
    if (int(ours.type) >= int(ElementType::Mat2) && theirs.componentType != TINYGLTF_COMPONENT_TYPE_FLOAT) continue;

    bool needsExternal = false;
    // A negative view index means that there is no view, so nothing external is needed for it.
    auto viewInMemory = [&](int view) {
      if (view >= 0 && !InMemory(model.buffers[size_t(model.bufferViews[size_t(view)].buffer)])) needsExternal = true;
    };
    // The base view and both sparse views are checked, because a single external buffer among them
    // is enough to make the read impossible.
    viewInMemory(theirs.bufferView);
    if (theirs.sparse.isSparse) {
      viewInMemory(theirs.sparse.indices.bufferView);
      viewInMemory(theirs.sparse.values.bufferView);
    }
    std::vector<float> values;
    const Error e = ReadAccessorFloats(doc, i, kTypes[int(ours.type)], values);
    // For these accessors the refusal is the expected result. They are counted separately and skip
    // the value comparison.
    if (needsExternal) {
      EXPECT_EQ(e, Error::BufferNotInMemory);
      ++totals.notInMemory;
      continue;
    }
    ASSERT_EQ(e, Error::None) << ToString(e);
    // Exact equality requires the reader to round as the oracle does, including for normalised
    // integers.
    EXPECT_EQ(values, OracleFloats(model, theirs));
    ++totals.accessorsCompared;
    if (ours.sparse) ++totals.sparseCompared;
  }
}

TEST(GltfReader, RealFilesMatchTinyGltf) {
  const std::optional<fs::path> dir = GltfTestData();
  if (!dir) GTEST_SKIP() << "VYR_TESTDATA unset or without gltf/: the sample files are not available";
  // Looks exactly one folder deep: files directly in the root and in nested subfolders are not
  // collected.
  std::vector<fs::path> files;
  for (const auto& folder : fs::directory_iterator(*dir)) {
    if (!folder.is_directory()) continue;
    for (const auto& entry : fs::directory_iterator(folder.path()))
      if (entry.path().extension() == ".gltf" || entry.path().extension() == ".glb") files.push_back(entry.path());
  }
  // Directory iteration has no defined order, so sorting keeps the sequence of files and failures
  // the same between runs.
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  Totals totals;
  for (const fs::path& file : files) CompareWithTinyGltf(file, totals);
  EXPECT_EQ(totals.files, files.size());
  // These lower bounds keep the test from passing on a sample set that has hardly any accessors,
  // sparse data, external buffers or matrices.
  EXPECT_GT(totals.accessorsCompared, 100u);
  EXPECT_GE(totals.sparseCompared, 1u);
  EXPECT_GT(totals.notInMemory, 0u);
  EXPECT_GT(totals.matrices, 0u);
}

// The same data in memory (GLB) and in an external file (.gltf + .bin): the second never loads.
TEST(GltfReader, ExternalBuffersAreNeverRead) {
  const std::optional<fs::path> dir = GltfTestData();
  if (!dir || !fs::exists(*dir / "Fox/Fox.glb") || !fs::exists(*dir / "Fox/Fox.gltf"))
    GTEST_SKIP() << "Fox sample files are not available";
  const ParseResult glb = Parse(ReadFile(*dir / "Fox/Fox.glb"));
  const ParseResult gltf = Parse(ReadFile(*dir / "Fox/Fox.gltf"));
  ASSERT_EQ(glb.error, Error::None);
  ASSERT_EQ(gltf.error, Error::None);
  ASSERT_EQ(gltf.document.buffers.size(), 1u);
  // Parsing succeeds although the buffer lies in another file. The buffer is merely marked as not
  // in memory, and the refusal comes when an accessor needs it.
  EXPECT_FALSE(gltf.document.buffers[0].inMemory);
  EXPECT_TRUE(gltf.document.buffers[0].bytes.empty());
  EXPECT_TRUE(glb.document.buffers[0].inMemory);
  ASSERT_FALSE(gltf.document.animations.empty());
  size_t checked = 0;
  for (const Animation& animation : gltf.document.animations) {
    for (const AnimationSampler& sampler : animation.samplers) {
      // The same accessor index is used in both documents, which relies on the two sample files
      // numbering their accessors alike.
      for (uint32_t accessor : {sampler.input, sampler.output}) {
        const ElementType type = gltf.document.accessors[accessor].type;
        std::vector<float> values;
        EXPECT_EQ(ReadAccessorFloats(gltf.document, accessor, type, values), Error::BufferNotInMemory);
        // Reads the counterpart from the GLB into the same vector, which shows that the refusal
        // above is due to where the data lies and not to the accessor.
        EXPECT_EQ(ReadAccessorFloats(glb.document, accessor, type, values), Error::None);
        EXPECT_EQ(values.size(), FloatCount(glb.document.accessors[accessor]));
        ++checked;
      }
    }
  }
  // Guards against a sample without samplers, for which the loops would check nothing.
  EXPECT_GT(checked, 0u);
}

}  // namespace
