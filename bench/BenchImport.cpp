// glTF import of the benchmark clip (67 joints, 301 keys of translation, rotation and scale each,
// plus a mesh of 50 face morph targets with one weights channel), as the file manager's worker
// runs it: from a file to a runtime clip, plain and gzip-compressed, and split into its steps.

#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Rig/AnimationBuilder.h"
#include "Rig/SkeletonBuilder.h"
#include "Serialization/GLTFImport.h"
#include "Serialization/Streams.h"
#include "support/GlbBuilder.h"
#include "support/Workload.h"

namespace {

namespace fs = std::filesystem;
namespace imp = Serialization::GLTFImport;
namespace gltf = Serialization::Gltf;

constexpr int kJoints = 67;
constexpr size_t kMorphTargets = 50;

struct ImportWorkload {
  Animation::OzzSkeleton skeleton;
  std::vector<uint8_t> glb, gz;
  fs::path dir, glbPath, gzPath;

  ImportWorkload() {
    skeleton.data = Rig::SkeletonBuilder::Build(test::MakeHumanoidSkeleton(kJoints));
    skeleton.name = "bench";
    const Rig::RawAnimation clip = test::MakeBenchmarkClip(*skeleton.data, 42);

    // One time accessor for every sampler, as exporters write shared key times.
    test::GlbBuilder b;
    std::vector<float> times;
    for (const Rig::TranslationKey& key : clip.tracks[0].translations) times.push_back(key.time);
    const int input = b.AddTimes(times);
    test::GlbBuilder::Animation animation{"clip", {}, {}};
    const auto names = skeleton.data->JointNames();
    for (size_t j = 0; j < clip.tracks.size(); ++j) {
      const int node = b.AddNode({.name = names[j]});
      const Rig::RawAnimation::JointTrack& track = clip.tracks[j];
      std::vector<float> t, r, s;
      for (const auto& k : track.translations) t.insert(t.end(), {k.value.x, k.value.y, k.value.z});
      for (const auto& k : track.rotations) r.insert(r.end(), {k.value.x, k.value.y, k.value.z, k.value.w});
      for (const auto& k : track.scales) s.insert(s.end(), {k.value.x, k.value.y, k.value.z});
      const std::pair<const char*, int> channels[] = {{"translation", b.AddFloats(t, "VEC3")},
                                                      {"rotation", b.AddFloats(r, "VEC4")},
                                                      {"scale", b.AddFloats(s, "VEC3")}};
      for (const auto& [path, output] : channels) {
        animation.samplers.push_back({input, output, {}});
        animation.channels.push_back({int(animation.samplers.size() - 1), node, path});
      }
    }
    std::vector<std::string> targetNames(imp::GetFaceMorphNames().begin(),
                                         imp::GetFaceMorphNames().begin() + kMorphTargets);
    const int mesh = b.AddMesh({.morphTargets = int(kMorphTargets), .targetNames = targetNames});
    const int face = b.AddNode({.name = "face", .mesh = mesh});
    test::SplitMix64 rng(7);
    std::vector<float> weights(times.size() * kMorphTargets);
    for (float& w : weights) w = rng.NextFloat();
    animation.samplers.push_back({input, b.AddFloats(weights, "SCALAR"), {}});
    animation.channels.push_back({int(animation.samplers.size() - 1), face, "weights"});
    b.AddAnimation(std::move(animation));
    glb = b.Glb();
    if (!Serialization::Streams::GzipCompress(glb, gz, 6)) gz.clear();

    dir = fs::temp_directory_path() / ("vyr-bench-import-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    glbPath = dir / "clip.glb";
    gzPath = dir / "clip.glb.gz";
    std::ofstream(glbPath, std::ios::binary).write(reinterpret_cast<const char*>(glb.data()), std::streamsize(glb.size()));
    std::ofstream(gzPath, std::ios::binary).write(reinterpret_cast<const char*>(gz.data()), std::streamsize(gz.size()));
  }
  ~ImportWorkload() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

const ImportWorkload& Workload() {
  static const ImportWorkload workload;
  return workload;
}

// ms per call, MB/s of the file as stored, ns per joint.
void Report(benchmark::State& state, size_t fileBytes) {
  const double n = double(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fileBytes));
  state.counters["ms"] = benchmark::Counter(n / 1e3, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["MB/s"] = benchmark::Counter(n * double(fileBytes) / 1e6, benchmark::Counter::kIsRate);
  state.counters["ns/joint"] =
      benchmark::Counter(n * kJoints / 1e9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void ImportFile(benchmark::State& state, const fs::path& path, size_t fileBytes) {
  const ImportWorkload& w = Workload();
  for (auto _ : state) {
    const std::unique_ptr<imp::GltfAssetData> data = imp::LoadGltfAsset(path);
    const gltf::Animation* animation = data ? imp::SelectAnimation(*data, "") : nullptr;
    std::unique_ptr<Animation::OzzAnimation> clip = animation ? imp::ConvertAnimation(*data, *animation, w.skeleton) : nullptr;
    if (!clip || !clip->faceData) {
      state.SkipWithError("import failed");
      return;
    }
    benchmark::DoNotOptimize(clip.get());
  }
  Report(state, fileBytes);
}

void BM_ImportGlb(benchmark::State& state) { ImportFile(state, Workload().glbPath, Workload().glb.size()); }
BENCHMARK(BM_ImportGlb)->Arg(kJoints)->Unit(benchmark::kMillisecond);

void BM_ImportGlbGz(benchmark::State& state) { ImportFile(state, Workload().gzPath, Workload().gz.size()); }
BENCHMARK(BM_ImportGlbGz)->Arg(kJoints)->Unit(benchmark::kMillisecond);

// The steps, one by one.

void BM_ImportSplitRead(benchmark::State& state) {
  std::vector<uint8_t> bytes;
  for (auto _ : state) {
    if (!Serialization::Streams::ReadFileDecompressed(Workload().glbPath, bytes)) return state.SkipWithError("read");
    benchmark::DoNotOptimize(bytes.data());
  }
  Report(state, Workload().glb.size());
}
BENCHMARK(BM_ImportSplitRead)->Name("BM_ImportSplit/read")->Unit(benchmark::kMicrosecond);

void BM_ImportSplitReadGz(benchmark::State& state) {
  std::vector<uint8_t> bytes;
  for (auto _ : state) {
    if (!Serialization::Streams::ReadFileDecompressed(Workload().gzPath, bytes)) return state.SkipWithError("read");
    benchmark::DoNotOptimize(bytes.data());
  }
  Report(state, Workload().gz.size());
}
BENCHMARK(BM_ImportSplitReadGz)->Name("BM_ImportSplit/read_gz")->Unit(benchmark::kMicrosecond);

// zlib alone, from memory into a buffer of the known size.
void BM_ImportSplitInflateFloor(benchmark::State& state) {
  const ImportWorkload& w = Workload();
  std::vector<uint8_t> out(w.glb.size());
  for (auto _ : state) {
    z_stream z{};
    inflateInit2(&z, 15 + 16);
    z.next_in = const_cast<Bytef*>(w.gz.data());
    z.avail_in = uInt(w.gz.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    const int rc = inflate(&z, Z_FINISH);
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return state.SkipWithError("inflate");
    benchmark::DoNotOptimize(out.data());
  }
  Report(state, w.gz.size());
}
BENCHMARK(BM_ImportSplitInflateFloor)->Name("BM_ImportSplit/inflate_floor")->Unit(benchmark::kMicrosecond);

// libdeflate alone, from memory into a buffer of the trailer's size: the floor the import's
// inflate works against. BM_ImportGlbGz / (this + BM_ImportGlb) is the cost of compression.
void BM_ImportSplitLibdeflateFloor(benchmark::State& state) {
  const ImportWorkload& w = Workload();
  std::vector<uint8_t> out(w.glb.size());
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  for (auto _ : state) {
    size_t produced = 0;
    if (libdeflate_gzip_decompress(d, w.gz.data(), w.gz.size(), out.data(), out.size(), &produced) !=
            LIBDEFLATE_SUCCESS ||
        produced != out.size()) {
      state.SkipWithError("inflate");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  libdeflate_free_decompressor(d);
  Report(state, w.gz.size());
}
BENCHMARK(BM_ImportSplitLibdeflateFloor)->Name("BM_ImportSplit/libdeflate_floor")->Unit(benchmark::kMicrosecond);

// Parse from memory: one copy of the file (a load from disk hands its buffer over instead).
void BM_ImportSplitParse(benchmark::State& state) {
  for (auto _ : state) {
    std::unique_ptr<imp::GltfAssetData> data = imp::LoadGltfAssetFromMemory(Workload().glb);
    if (!data) return state.SkipWithError("parse");
    benchmark::DoNotOptimize(data.get());
  }
  Report(state, Workload().glb.size());
}
BENCHMARK(BM_ImportSplitParse)->Name("BM_ImportSplit/parse")->Unit(benchmark::kMicrosecond);

// Parse and read every animation accessor as floats (no keys built).
void BM_ImportSplitParseRead(benchmark::State& state) {
  std::vector<float> values;
  for (auto _ : state) {
    const gltf::ParseResult parsed = gltf::Parse(std::span<const uint8_t>(Workload().glb));
    for (const gltf::AnimationSampler& sampler : parsed.document.animations.at(0).samplers)
      for (const uint32_t accessor : {sampler.input, sampler.output})
        if (gltf::ReadAccessorFloats(parsed.document, accessor, parsed.document.accessors[accessor].type, values) !=
            gltf::Error::None)
          return state.SkipWithError("read accessor");
    benchmark::DoNotOptimize(values.data());
  }
  Report(state, Workload().glb.size());
}
BENCHMARK(BM_ImportSplitParseRead)->Name("BM_ImportSplit/parse_read")->Unit(benchmark::kMicrosecond);

void BM_ImportSplitRaw(benchmark::State& state) {
  const std::unique_ptr<imp::GltfAssetData> data = imp::LoadGltfAssetFromMemory(Workload().glb);
  if (!data) return state.SkipWithError("parse");
  for (auto _ : state) {
    std::unique_ptr<Animation::RawOzzAnimation> raw =
        imp::BuildRawAnimation(*data, data->asset.animations[0], Workload().skeleton);
    if (!raw) return state.SkipWithError("raw");
    benchmark::DoNotOptimize(raw.get());
  }
  Report(state, Workload().glb.size());
}
BENCHMARK(BM_ImportSplitRaw)->Name("BM_ImportSplit/raw")->Unit(benchmark::kMicrosecond);

// What ConvertAnimation adds to the raw animation: the Rig animation and 104 float tracks.
void BM_ImportSplitRuntime(benchmark::State& state) {
  const std::unique_ptr<imp::GltfAssetData> data = imp::LoadGltfAssetFromMemory(Workload().glb);
  const std::unique_ptr<Animation::RawOzzAnimation> raw =
      data ? imp::BuildRawAnimation(*data, data->asset.animations[0], Workload().skeleton) : nullptr;
  if (!raw || !raw->faceData) return state.SkipWithError("raw");
  for (auto _ : state) {
    std::unique_ptr<Rig::Animation> animation = Rig::AnimationBuilder::Build(*raw->animation);
    size_t faceKeys = 0;
    for (const Rig::RawFloatTrack& track : raw->faceData->faceTracks)
      faceKeys += Rig::FloatTrackBuilder::Build(track)->NumKeys();
    if (!animation) return state.SkipWithError("build");
    benchmark::DoNotOptimize(animation.get());
    benchmark::DoNotOptimize(faceKeys);
  }
  Report(state, Workload().glb.size());
}
BENCHMARK(BM_ImportSplitRuntime)->Name("BM_ImportSplit/runtime")->Unit(benchmark::kMicrosecond);

}  // namespace
