// The optimized export: keyframe optimization at a level plus building and writing the GLB in
// memory (no gzip, no disk), on the benchmark clip.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "Rig/SkeletonBuilder.h"
#include "Serialization/GLTFExport.h"
#include "support/Workload.h"

namespace {

size_t ExportedKeys(const Rig::RawAnimation& clip) {
  size_t n = 0;
  for (const Rig::RawAnimation::JointTrack& t : clip.tracks) n += t.rotations.size() + t.translations.size();
  return n;
}

void BM_OptimizeExport(benchmark::State& state) {
  const int joints = static_cast<int>(state.range(0));
  const auto level = static_cast<uint8_t>(state.range(1));
  Animation::OzzSkeleton skeleton;
  skeleton.data = Rig::SkeletonBuilder::Build(test::MakeHumanoidSkeleton(joints));
  skeleton.name = "Bench";
  Animation::RawOzzAnimation raw;
  raw.animation = std::make_unique<Rig::RawAnimation>(test::MakeBenchmarkClip(*skeleton.data, 42));
  const std::vector<std::string> faceNames(104);

  Rig::RawAnimation exported;
  size_t bytes = 0;
  for (auto _ : state) {
    const std::vector<uint8_t> glb = Serialization::GLTFExport::CreateOptimizedAsset(raw, skeleton, level, faceNames);
    if (glb.empty()) {
      state.SkipWithError("export failed");
      return;
    }
    bytes = glb.size();
    benchmark::DoNotOptimize(glb.data());
  }
  // Counted outside the timed loop: the keys that reach the file (scale is not exported).
  Serialization::GLTFExport::CreateOptimizedAsset(raw, skeleton, level, faceNames, &exported);
  state.counters["keys_in"] = static_cast<double>(ExportedKeys(*raw.animation));
  state.counters["keys_kept"] = static_cast<double>(ExportedKeys(exported));
  state.counters["glb_bytes"] = static_cast<double>(bytes);
  state.counters["per_joint"] = benchmark::Counter(
      static_cast<double>(joints), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OptimizeExport)
    ->Args({67, 0})
    ->Args({67, 1})
    ->Args({67, 2})
    ->Args({67, 3})
    ->Args({67, 4})
    ->Unit(benchmark::kMillisecond);

}  // namespace
