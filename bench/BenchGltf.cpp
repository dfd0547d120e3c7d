// glTF reading: parse a whole GLB held in memory, then read every animation accessor as the import
// does (times and values as floats into one reused vector).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Serialization/Gltf.h"

namespace {

namespace fs = std::filesystem;
namespace gltf = Serialization::Gltf;

// $VYR_TESTDATA, else the shared test data beside the source tree (where CTest points it).
fs::path TestData() {
  // The variable replaces the whole root, so it must name the directory that contains the gltf
  // folder.
  if (const char* root = std::getenv("VYR_TESTDATA")) return root;
  return fs::path(VYR_SOURCE_DIR) / ".." / "shared" / "testdata";
}

// Parsing is repeated inside the timed loop, so the result covers both the parse and the accessor
// reads. Any error marks the run as skipped and returns at once, leaving no throughput figures.
void ParseAndReadAll(benchmark::State& state, const std::vector<uint8_t>& bytes) {
  std::vector<float> values;
  size_t floats = 0;
  for (auto _ : state) {
    const gltf::ParseResult parsed = gltf::Parse(std::span<const uint8_t>(bytes));
    if (parsed.error != gltf::Error::None) {
      state.SkipWithError("parse failed");
      return;
    }
    const gltf::Document& doc = parsed.document;
    // Reset on each pass so that the counter reports the floats of one pass, not a total that
    // grows with the iteration count.
    floats = 0;
    for (const gltf::Animation& animation : doc.animations) {
      for (const gltf::AnimationSampler& sampler : animation.samplers) {
        // Input holds the key times and output the key values. Passing the accessor's own type
        // asks for the layout it is stored in, whether scalar, vector or quaternion.
        for (const uint32_t accessor : {sampler.input, sampler.output}) {
          if (gltf::ReadAccessorFloats(doc, accessor, doc.accessors[accessor].type, values) != gltf::Error::None) {
            state.SkipWithError("accessor read failed");
            return;
          }
          floats += values.size();
          benchmark::DoNotOptimize(values.data());
        }
      }
    }
  }
  // Throughput counts the whole file, JSON included, not just the animation data that was read.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
  state.counters["floats"] = double(floats);
}

void BM_ParseGlb(benchmark::State& state, const char* file) {
  std::ifstream in(TestData() / file, std::ios::binary);
  // The file is read once, before timing. A file that cannot be opened yields an empty vector,
  // which the check below turns into a skipped benchmark.
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (bytes.empty()) {
    state.SkipWithError("sample file not found (set VYR_TESTDATA)");
    return;
  }
  ParseAndReadAll(state, bytes);
}
BENCHMARK_CAPTURE(BM_ParseGlb, Fox, "gltf/Fox/Fox.glb")->Unit(benchmark::kMicrosecond);

// Writes the low byte first, as GLB requires, whatever the host's byte order: 0x46546C67 becomes
// 67 6C 54 46, the letters glTF.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  out.insert(out.end(), b, b + 4);
}

// A GLB shaped like an exported clip: `joints` nodes, each with translation, rotation and scale
// channels of 301 keys at 30 Hz, every sampler with its own time accessor (60k keys at 67 joints).
std::vector<uint8_t> MakeClipGlb(int joints) {
  constexpr size_t kKeys = 301;
  std::vector<float> bin;
  std::string nodes, views, accessors, samplers, channels;
  size_t numAccessors = 0;
  // Adds one buffer view and one accessor together, so both share an index and the accessor can
  // name its view by its own number. The byte offset is taken before the data is appended: the
  // first time track fills 301 * 4 bytes, so the next view starts at 1204.
  auto addAccessor = [&](const std::vector<float>& data, const char* type) {
    const std::string sep = numAccessors ? "," : "";
    views += sep + R"({"buffer":0,"byteOffset":)" + std::to_string(bin.size() * 4) + R"(,"byteLength":)" +
             std::to_string(data.size() * 4) + "}";
    // Only the SCALAR time accessors get min and max, which glTF requires for animation input. The
    // bounds match the keys, as the last one is 300 / 30 = 10 s.
    accessors += sep + R"({"bufferView":)" + std::to_string(numAccessors) + R"(,"componentType":5126,"count":)" +
                 std::to_string(kKeys) + R"(,"type":")" + type + "\"" +
                 (type[0] == 'S' ? R"(,"min":[0],"max":[10])" : "") + "}";
    bin.insert(bin.end(), data.begin(), data.end());
    return numAccessors++;
  };
  std::vector<float> times(kKeys);
  for (size_t k = 0; k < kKeys; ++k) times[k] = float(k) / 30.f;
  const char* kPaths[3] = {"translation", "rotation", "scale"};
  for (int j = 0; j < joints; ++j) {
    nodes += std::string(j ? "," : "") + R"({"name":"joint)" + std::to_string(j) + "\"}";
    for (int p = 0; p < 3; ++p) {
      // Rotation, path 1, has four floats per key and the other two have three. With three time
      // tracks that is 13 * 301 = 3913 floats per joint, or 262171 for 67 joints.
      std::vector<float> values(kKeys * (p == 1 ? 4 : 3));
      for (size_t i = 0; i < values.size(); ++i) values[i] = std::sin(float(i) * 0.01f + float(j));
      const size_t input = addAccessor(times, "SCALAR");
      const size_t output = addAccessor(values, p == 1 ? "VEC4" : "VEC3");
      const std::string sep = (j || p) ? "," : "";
      samplers += sep + R"({"input":)" + std::to_string(input) + R"(,"output":)" + std::to_string(output) + "}";
      // Samplers are appended in the same joint and path order, so the index can be computed: the
      // scale of joint 2 uses sampler 2 * 3 + 2 = 8.
      channels += sep + R"({"sampler":)" + std::to_string(j * 3 + p) + R"(,"target":{"node":)" + std::to_string(j) +
                  R"(,"path":")" + kPaths[p] + "\"}}";
    }
  }
  std::string json = R"({"asset":{"version":"2.0"},"nodes":[)" + nodes + R"(],"buffers":[{"byteLength":)" +
                     std::to_string(bin.size() * 4) + R"(}],"bufferViews":[)" + views + R"(],"accessors":[)" +
                     accessors + R"(],"animations":[{"name":"clip","samplers":[)" + samplers + R"(],"channels":[)" +
                     channels + "]}]}";
  while (json.size() % 4) json += ' ';
  // The JSON has been padded with spaces to a multiple of four by now, as GLB chunks must be, so
  // the lengths below include the padding. The binary chunk is made of 4-byte floats and needs
  // none.
  std::vector<uint8_t> out;
  PutU32(out, 0x46546C67);  // "glTF"
  PutU32(out, 2);
  // Total file size: the 12-byte header, then an 8-byte chunk header in front of the JSON and
  // another in front of the binary data.
  PutU32(out, uint32_t(12 + 8 + json.size() + 8 + bin.size() * 4));
  PutU32(out, uint32_t(json.size()));
  PutU32(out, 0x4E4F534A);  // JSON
  out.insert(out.end(), json.begin(), json.end());
  PutU32(out, uint32_t(bin.size() * 4));
  PutU32(out, 0x004E4942);  // BIN
  const auto* raw = reinterpret_cast<const uint8_t*>(bin.data());
  out.insert(out.end(), raw, raw + bin.size() * 4);
  return out;
}

// The clip is built while the argument is evaluated, before the timed loop starts, so its cost is
// not measured.
void BM_ParseGlbClip(benchmark::State& state) { ParseAndReadAll(state, MakeClipGlb(int(state.range(0)))); }
// Registered under the other benchmark's name, so the results are listed together as
// BM_ParseGlb/Fox and BM_ParseGlb/67.
BENCHMARK(BM_ParseGlbClip)->Name("BM_ParseGlb")->Arg(67)->Unit(benchmark::kMicrosecond);

}  // namespace
