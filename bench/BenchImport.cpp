// glTF import of a realistic character file, as the file manager's worker runs it: from a file
// to a runtime clip, plain and gzip-compressed, and split into its steps. The file (about 2 MB)
// holds the 67-joint humanoid as a node hierarchy with a skin and inverse bind matrices, the
// benchmark clip (10 s at 30 keys/s) with a time accessor per sampler, a 1,300-vertex skinned
// mesh with 50 position-delta morph targets and "targetNames", and a 50-weight channel.

#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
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

// The value must fit an unsigned byte, since the mesh stores its joint indices in that type. It is
// also the divisor behind ns/joint in every report.
constexpr int kJoints = 67;
// Sets both the number of targets in the mesh and the number of weights per key, which have to
// agree. GetFaceMorphNames must offer at least this many names.
constexpr size_t kMorphTargets = 50;

// Holds everything the benchmarks read: the target skeleton, both forms of the file in memory, and
// the same bytes on disk in a folder that lives as long as the object.
struct ImportWorkload {
  Animation::OzzSkeleton skeleton;
  std::vector<uint8_t> glb, gz;
  fs::path dir, glbPath, gzPath;

  ImportWorkload() {
    const Rig::RawSkeleton rawSkeleton = test::MakeHumanoidSkeleton(kJoints);
    skeleton.data = Rig::SkeletonBuilder::Build(rawSkeleton);
    skeleton.name = "bench";
    const Rig::RawAnimation clip = test::MakeBenchmarkClip(*skeleton.data, 42);

    // Joints as nodes in the skeleton's order (depth-first), with their rest poses; the rest
    // rotations are identity and the scales 1, so a joint's inverse bind matrix is the
    // translation by minus its rest position in model space.
    test::GlbBuilder b;
    // jointNodes[j] is the node of joint j. The clip's tracks are matched to nodes by this index
    // alone, so the walk below has to visit joints in the order of the skeleton's tracks.
    std::vector<int> jointNodes;
    std::vector<float> inverseBinds;
    // A lambda cannot name itself, so it is passed to itself as self. A node is added before its
    // children, which puts parents ahead of their descendants in jointNodes and inverseBinds
    // alike.
    const auto addJoint = [&](const auto& self, const Rig::RawSkeleton::Joint& joint, Rig::Float3 parentAt) -> int {
      const Rig::Transform& rest = joint.transform;
      const int node = b.AddNode({.name = joint.name, .translation = rest.translation, .rotation = rest.rotation,
                                  .scale = rest.scale});
      jointNodes.push_back(node);
      // Adding up translations gives the model-space position only because no rest rotation or
      // scale intervenes. A parent at y = 1 and a rest translation of y = 0.5 put the joint at y =
      // 1.5.
      const Rig::Float3 at{parentAt.x + rest.translation.x, parentAt.y + rest.translation.y,
                           parentAt.z + rest.translation.z};
      // glTF matrices are column-major, so the translation sits in the last four values. The joint
      // at y = 1.5 gets 0, -1.5, 0, 1 there.
      inverseBinds.insert(inverseBinds.end(), {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -at.x, -at.y, -at.z, 1});
      std::vector<int> children;
      for (const Rig::RawSkeleton::Joint& child : joint.children) children.push_back(self(self, child, at));
      // The child indices are known only once the recursion has returned, so the node is looked up
      // again and completed here.
      b.NodeAt(node).children = std::move(children);
      return node;
    };
    // Only the first root is walked, so the workload relies on the skeleton having a single one:
    // each track below needs its entry in jointNodes.
    const int rootNode = addJoint(addJoint, rawSkeleton.roots[0], Rig::Float3{0.f, 0.f, 0.f});
    // The skin's joint list and the matrices were filled in the same walk, so entry j of one
    // belongs to entry j of the other. A MAT4 takes 16 floats, 1,072 for 67 joints.
    const int skin = b.AddSkin({.joints = jointNodes,
                                .inverseBindMatrices = b.AddFloats(inverseBinds, "MAT4"),
                                .skeleton = rootNode});

    // Every sampler has its own time accessor, as exporters write them.
    test::GlbBuilder::Animation animation{"clip", {}, {}};
    // The sampler goes in first because the channel refers to it by index, the last one at that
    // moment. The output accessor must hold values for exactly the keys in times.
    const auto addSampler = [&](const std::vector<float>& times, int output, int node, const char* path) {
      animation.samplers.push_back({b.AddTimes(times), output, {}});
      animation.channels.push_back({int(animation.samplers.size() - 1), node, path});
    };
    // Keeps the translation key times of joint 0, which the morph weight channel reuses later.
    std::vector<float> times;
    for (size_t j = 0; j < clip.tracks.size(); ++j) {
      const Rig::RawAnimation::JointTrack& track = clip.tracks[j];
      const int node = jointNodes[j];
      // Each channel is flattened into plain floats, three per key for translations and scales and
      // four for rotations in glTF's x, y, z, w order, with the key times in a parallel list.
      std::vector<float> t, r, s, kt, rt, st;
      for (const auto& k : track.translations) t.insert(t.end(), {k.value.x, k.value.y, k.value.z}), kt.push_back(k.time);
      for (const auto& k : track.rotations)
        r.insert(r.end(), {k.value.x, k.value.y, k.value.z, k.value.w}), rt.push_back(k.time);
      for (const auto& k : track.scales) s.insert(s.end(), {k.value.x, k.value.y, k.value.z}), st.push_back(k.time);
      addSampler(kt, b.AddFloats(t, "VEC3"), node, "translation");
      addSampler(rt, b.AddFloats(r, "VEC4"), node, "rotation");
      addSampler(st, b.AddFloats(s, "VEC3"), node, "scale");
      if (j == 0) times = kt;
    }

    // The skinned mesh: a 26 x 50 grid, each vertex bound to four joints, and the morph targets
    // moving every vertex a little.
    constexpr int kColumns = 26, kRows = 50;
    std::vector<float> positions;
    // Whole numbers held as doubles; the component type given to AddComponents decides how they
    // are stored.
    std::vector<double> joints, indices;
    std::vector<float> jointWeights;
    for (int row = 0; row < kRows; ++row) {
      for (int col = 0; col < kColumns; ++col) {
        // The sheet is about 1 m wide and 1.7 m high: x runs from -0.5 to 0.04 * 25 - 0.5 = 0.5
        // and y from 0 to 0.035 * 49 = 1.715. The sine gives it some depth.
        positions.insert(positions.end(), {0.04f * float(col) - 0.5f, 0.035f * float(row), 0.1f * std::sin(0.25f * float(col))});
        // Spreads the joints over the height of the grid. Row 0 starts at joint 0, row 25 at 25 *
        // 67 / 50 = 33 and row 49 at 65, where the modulo wraps the four joints to 65, 66, 0 and
        // 1.
        const int first = row * kJoints / kRows;
        for (int k = 0; k < 4; ++k) joints.push_back((first + k) % kJoints);
        // The four weights add up to exactly 1, as a skinned vertex needs.
        jointWeights.insert(jointWeights.end(), {0.5f, 0.25f, 0.125f, 0.125f});
      }
    }
    // Stops one short in both directions, as each cell reaches to the next row and column. That
    // makes 49 * 25 = 1,225 cells and 7,350 indices, the largest being 1,299, which fits an
    // unsigned short.
    for (int row = 0; row + 1 < kRows; ++row) {
      for (int col = 0; col + 1 < kColumns; ++col) {
        const double v = row * kColumns + col;
        // Two triangles with the same winding. The first cell gives 0, 1, 26 and 1, 27, 26.
        indices.insert(indices.end(), {v, v + 1, v + kColumns, v + 1, v + kColumns + 1, v + kColumns});
      }
    }
    // A fixed seed gives the same file on every run. The targets draw from it first and the
    // weights continue the sequence, so another draw in between changes all later values.
    test::SplitMix64 rng(7);
    test::GlbBuilder::Mesh mesh;
    mesh.name = "body";
    mesh.attributes = {{"POSITION", b.AddFloats(positions, "VEC3", true)},
                       {"JOINTS_0", b.AddComponents(joints, "VEC4", test::GlbBuilder::kUnsignedByte, false)},
                       {"WEIGHTS_0", b.AddFloats(jointWeights, "VEC4")}};
    mesh.indices = b.AddComponents(indices, "SCALAR", test::GlbBuilder::kUnsignedShort, false);
    // A face target moves a patch of the mesh (smoothly, up to 1 cm) and leaves the rest at zero.
    std::vector<float> delta(positions.size());
    for (size_t t = 0; t < kMorphTargets; ++t) {
      // Picks a vertex and turns it into an index into the flat floats: a draw of 0.5 gives vertex
      // 650 and index 1,950. The draw must stay below 1 or the index would run past the end.
      const size_t center = static_cast<size_t>(rng.NextFloat() * float(kColumns * kRows)) * 3;
      const Rig::Float3 direction{rng.NextFloat() - 0.5f, rng.NextFloat() - 0.5f, rng.NextFloat() - 0.5f};
      for (size_t v = 0; v < positions.size(); v += 3) {
        const float dx = positions[v] - positions[center], dy = positions[v + 1] - positions[center + 1];
        // Falls from 1 at the center to 0 at 20 cm, measured in x and y only. At 10 cm it is 1 -
        // 0.01 / 0.04 = 0.75; the max keeps vertices further out from moving the opposite way.
        const float falloff = std::max(0.f, 1.f - (dx * dx + dy * dy) / (0.2f * 0.2f));
        // Direction components stay within 0.5 of zero, so an axis moves by at most 0.02 * 0.5 =
        // 0.01. All elements are overwritten on each pass, which lets one buffer serve every
        // target.
        delta[v] = 0.02f * falloff * direction.x;
        delta[v + 1] = 0.02f * falloff * direction.y;
        delta[v + 2] = 0.02f * falloff * direction.z;
      }
      mesh.targets.push_back({{"POSITION", b.AddFloats(delta, "VEC3", true)}});
    }
    // Both iterators must belong to one container, so this depends on GetFaceMorphNames returning
    // a reference to the same list on each call.
    mesh.targetNames.emplace(imp::GetFaceMorphNames().begin(), imp::GetFaceMorphNames().begin() + kMorphTargets);
    // Marks the buffer view behind each attribute as vertex data; the index view gets a different
    // target number below.
    const auto vertexData = [&](const test::GlbBuilder::Attributes& list) {
      for (const auto& attribute : list) b.SetViewTarget(*b.AccessorAt(attribute.second).bufferView, 34962);
    };
    // The views have to be marked while mesh still holds its accessor indices, because AddMesh
    // takes it over by move a few lines down.
    vertexData(mesh.attributes);
    for (const test::GlbBuilder::Attributes& target : mesh.targets) vertexData(target);
    b.SetViewTarget(*b.AccessorAt(*mesh.indices).bufferView, 34963);
    const int meshNode = b.AddNode({.name = "face", .mesh = b.AddMesh(std::move(mesh)), .skin = skin});
    // glTF stores the weights key by key, one scalar per target, so 300 key times would need
    // 15,000 values.
    std::vector<float> weights(times.size() * kMorphTargets);
    for (float& w : weights) w = rng.NextFloat();
    addSampler(times, b.AddFloats(weights, "SCALAR"), meshNode, "weights");
    // Added last, since the sampler lambda keeps appending to this object until the weights
    // channel is in.
    b.AddAnimation(std::move(animation));
    // The mesh node is not a child of any joint, so the scene has to list it next to the
    // skeleton's root.
    b.extraTopLevel = R"("scene":0,"scenes":[{"nodes":[)" + std::to_string(rootNode) + "," +
                      std::to_string(meshNode) + "]}]";
    glb = b.Glb();
    // On failure gz stays empty, and the two inflate benchmarks then end with an error instead of
    // timing nothing.
    if (!Serialization::Streams::GzipCompress(glb, gz, 6)) gz.clear();

    // The process id keeps parallel runs apart, so the destructor removes only the folder of its
    // own run.
    dir = fs::temp_directory_path() / ("vyr-bench-import-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    glbPath = dir / "clip.glb";
    gzPath = dir / "clip.glb.gz";
    // The stream is a temporary that flushes and closes at the end of the statement, so the file
    // is complete before a benchmark opens it.
    std::ofstream(glbPath, std::ios::binary).write(reinterpret_cast<const char*>(glb.data()), std::streamsize(glb.size()));
    std::ofstream(gzPath, std::ios::binary).write(reinterpret_cast<const char*>(gz.data()), std::streamsize(gz.size()));
  }
  ~ImportWorkload() {
    // The overload with an error code reports a failed removal there instead of throwing out of a
    // destructor.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

// Built on the first call and kept until the process exits, when its destructor clears the folder.
// All benchmarks share this one const object.
const ImportWorkload& Workload() {
  static const ImportWorkload workload;
  return workload;
}

// ms per call, MB/s of the file as stored, ns per joint.
void Report(benchmark::State& state, size_t fileBytes) {
  const double n = double(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fileBytes));
  // An inverted rate is elapsed time divided by the value, so dividing n by 1e3 yields
  // milliseconds per call. 100 iterations in 0.5 s give 0.5 / 0.1 = 5.
  state.counters["ms"] = benchmark::Counter(n / 1e3, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["MB/s"] = benchmark::Counter(n * double(fileBytes) / 1e6, benchmark::Counter::kIsRate);
  // The same inversion with 1e9 for nanoseconds: 5 ms per call over 67 joints shows as about
  // 74,600.
  state.counters["ns/joint"] =
      benchmark::Counter(n * kJoints / 1e9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Minor page faults of this thread so far: memory the system maps afresh, zeroed on first touch.
long MinorFaults() {
  // The kernel keeps a running total, so a caller has to subtract two readings. Faults taken on
  // other threads are not included.
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// Times the whole chain of load, select and convert, including the release of the results at the
// end of each iteration. A null at any step passes down the chain to the one check after it.
void ImportFile(benchmark::State& state, const fs::path& path, size_t fileBytes) {
  const ImportWorkload& w = Workload();
  // Read once the workload exists, so the faults of building it are not counted.
  const long faults = MinorFaults();
  for (auto _ : state) {
    const std::unique_ptr<imp::GltfAssetData> data = imp::LoadGltfAsset(path);
    const gltf::Animation* animation = data ? imp::SelectAnimation(*data, "") : nullptr;
    std::unique_ptr<Animation::OzzAnimation> clip = animation ? imp::ConvertAnimation(*data, *animation, w.skeleton) : nullptr;
    // A clip without face data also counts as a failure: it would mean the weights channel was
    // dropped and the timing covered less work.
    if (!clip || !clip->faceData) {
      state.SkipWithError("import failed");
      return;
    }
    benchmark::DoNotOptimize(clip.get());
  }
  // Averaged over the iterations: 3,000 faults in 10 iterations show as 300.
  state.counters["faults"] = benchmark::Counter(double(MinorFaults() - faults), benchmark::Counter::kAvgIterations);
  Report(state, fileBytes);
}

void BM_ImportGlb(benchmark::State& state) { ImportFile(state, Workload().glbPath, Workload().glb.size()); }
// The argument only puts the joint count into the benchmark's name; ImportFile does not read it.
BENCHMARK(BM_ImportGlb)->Arg(kJoints)->Unit(benchmark::kMillisecond);

// Passes the compressed size, so MB/s here counts gzip bytes and is not directly comparable with
// the plain import.
void BM_ImportGlbGz(benchmark::State& state) { ImportFile(state, Workload().gzPath, Workload().gz.size()); }
BENCHMARK(BM_ImportGlbGz)->Arg(kJoints)->Unit(benchmark::kMillisecond);

// The steps, one by one.

void BM_ImportSplitRead(benchmark::State& state) {
  // Declared outside the loop so that its memory can be reused from one iteration to the next.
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
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer, which is what gz
    // holds.
    inflateInit2(&z, 15 + 16);
    z.next_in = const_cast<Bytef*>(w.gz.data());
    z.avail_in = uInt(w.gz.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    // The output buffer has room for everything, so one call with Z_FINISH must reach
    // Z_STREAM_END; any other code is a failure. The state is released before the check, so both
    // paths free it.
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
  // Allocated once and reused for all iterations, whereas the zlib benchmark sets up its state
  // anew each time.
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  for (auto _ : state) {
    size_t produced = 0;
    // Passing &produced makes libdeflate accept output shorter than the buffer, so the size has to
    // be compared separately.
    if (libdeflate_gzip_decompress(d, w.gz.data(), w.gz.size(), out.data(), out.size(), &produced) !=
            LIBDEFLATE_SUCCESS ||
        produced != out.size()) {
      // Leaves the loop with break and not return, so the decompressor below is still freed.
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
    // With three samplers per joint and one for the weights there are 202, each with an input and
    // an output: 404 accessor reads per iteration into the same buffer.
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
  // Parsed once outside the loop, so only the building of raw keys is timed. The rate still uses
  // the file size, which keeps the steps comparable.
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
  // Loading and the raw conversion happen once up front; the loop repeats only the two builders on
  // the same raw data.
  const std::unique_ptr<imp::GltfAssetData> data = imp::LoadGltfAssetFromMemory(Workload().glb);
  const std::unique_ptr<Animation::RawOzzAnimation> raw =
      data ? imp::BuildRawAnimation(*data, data->asset.animations[0], Workload().skeleton) : nullptr;
  if (!raw || !raw->faceData) return state.SkipWithError("raw");
  for (auto _ : state) {
    std::unique_ptr<Rig::Animation> animation = Rig::AnimationBuilder::Build(*raw->animation);
    // Summing the key counts gives the track builds a result that is used, so they cannot be
    // optimized away.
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
